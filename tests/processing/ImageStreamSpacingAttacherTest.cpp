/*
 * Runs frames through a spacing attacher's output stream and checks the spacing, metric flag,
 * flips, time stamps, states and log lines that result. A source emits queued frames on its worker
 * thread; the output stream handles each inside that emission and passes it to a collector, so the
 * source's emit count tells a test when a frame has been dealt with. The remaining tests cover
 * ownership of the output, deletion of the input, configuration keys, input compatibility and
 * setting changes during a running stream. Output streams are taken from the attacher before use,
 * except where a test needs them left there.
 */
#include "processing/ImageStreamSpacingAttacher.h"

#include "ExecutorTestSupport.h"

#include "host/core/Properties.h"
#include "host/image/TypedImage.h"
#include "processing/SpacingAttachedImageStream.h"
#include "support/LogCapture.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace Quellmar;
using Quellmar::Test::LogCapture;
using Quellmar::Test::waitFor;

namespace SpacingAttacherTest
{
	using Images = std::vector<std::shared_ptr<SharedImage>>;
	const char* const kAttacherCategory = "ImageStreamSpacingAttacher";
	const char* const kNo2D = "Input stream-data has no 2D image";
	const char* const kNoFlip = "Flipping is only supported for 2D 8-bit images";

	/// An 8-bit image whose bytes count up from `seed` (so every byte position is told apart).
	template <typename T = std::uint8_t>
	std::shared_ptr<SharedImage> rampImage(int width, int height, int channels = 1, int slices = 1, int seed = 0)
	{
		// The creation call takes slices before channels, the reverse of this function's own
		// parameter order.
		auto mem = TypedImage<T>::create(width, height, slices, channels, nullptr);
		T* p = static_cast<T*>(mem->data());
		// Widening the first factor makes the whole product a size_t. A width of 0 gives n = 0, so
		// nothing is written for the empty images of the drop tests.
		const std::size_t n = static_cast<std::size_t>(width) * height * slices * channels;
		// With seed 0 the values run 0, 7, 14, 22, 29, 36, 44. The i / 3 term makes the step
		// uneven, and the cast wraps larger values to T. A different seed shifts the whole ramp,
		// which lets a test tell equally sized images apart.
		for (std::size_t i = 0; i < n; ++i)
			p[i] = static_cast<T>(seed + static_cast<int>(i) * 7 + static_cast<int>(i / 3));
		return std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(mem)));
	}

	// Copies the raw memory whatever the pixel type, so 16-bit images can be compared the same way
	// as 8-bit ones. An image without a MemImage yields an empty vector.
	std::vector<unsigned char> bytesOf(const SharedImage& image)
	{
		const MemImage* mem = image.mem();
		if (!mem)
			return {};
		const auto* p = static_cast<const unsigned char*>(mem->data());
		return std::vector<unsigned char>(p, p + mem->byteSize());
	}

	/// An image stream whose worker emits the frames handed to it, one per pass, while running.
	class WorkerSource : public ImageStream
	{
	public:
		WorkerSource()
			: ImageStream("Worker source")
		{
		}
		// Closing belongs in this destructor's body, because the overrides below and the queue
		// with its mutex still exist here; they are gone by the time the base destructor runs.
		~WorkerSource() override { closeForDestruction(); }

		bool workerThreadRequiresOpenGl() const override { return false; }

		/// Queues a frame of these images with the given time stamps.
		void push(Images images, unsigned long long device = 0, unsigned long long arrival = 0)
		{
			// setImages is handed pointers to const images, so the vector is rebuilt with that
			// element type.
			std::vector<std::shared_ptr<const SharedImage>> frameImages(images.begin(), images.end());
			auto frame = std::make_shared<ImageStreamData>(this);
			frame->setImages(frameImages);
			frame->setTimestampDevice(device);
			frame->setTimestampArrival(arrival);
			pushData(frame);
		}
		// Takes any StreamData, not just image frames, so a test can also send a record the
		// attacher cannot use. The queue is filled on the test thread and emptied by the worker,
		// hence the lock.
		void pushData(std::shared_ptr<const StreamData> data)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_pending.push_back(std::move(data));
		}
		/// Emits on every pass a new frame of `image` (until stopped), for the load tests.
		void repeat(std::shared_ptr<SharedImage> image)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_repeat = std::move(image);
		}
		bool drained() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_pending.empty();
		}
		// Counts finished emissions, including frames that the receiver dropped. The worker writes
		// it while test threads poll it.
		std::atomic<int> emitted{0};

	protected:
		bool openImpl() override { return true; }
		bool closeImpl() override { return true; }
		bool startImpl() override { return true; }
		bool stopImpl() override { return true; }
		WorkResult doWork() override
		{
			std::shared_ptr<const StreamData> next;
			{
				// The lock covers only the choice of the next frame. Emitting under it would block
				// push() for the whole processing time and deadlock a receiver that calls back
				// into this source, as std::mutex is not recursive.
				std::lock_guard<std::mutex> lock(m_mutex);
				// Queued frames go first; the repeated image is used only on passes that find the
				// queue empty.
				if (!m_pending.empty())
				{
					next = m_pending.front();
					m_pending.pop_front();
				}
				else if (m_repeat)
				{
					auto frame = std::make_shared<ImageStreamData>(this, std::shared_ptr<const SharedImage>(m_repeat));
					frame->setTimestampDevice(static_cast<unsigned long long>(emitted.load()));
					next = frame;
				}
			}
			if (next)
			{
				// The count must rise after the emission, not before. through() reads the
				// collector as soon as the count has grown, so with the order swapped it could
				// miss a frame still being processed and report it as dropped.
				signalNewData.emitSignal(next);
				++emitted;
			}
			WorkResult result;
			result.keepWorking = true;
			// After a frame the next pass is due at once; an idle pass waits 1 ms so that an empty
			// queue does not spin the thread.
			result.nextCall = std::chrono::system_clock::now() + std::chrono::milliseconds(next ? 0 : 1);
			return result;
		}

	private:
		mutable std::mutex m_mutex;
		std::deque<std::shared_ptr<const StreamData>> m_pending;
		std::shared_ptr<SharedImage> m_repeat;
	};

	/// A record that is no image frame.
	class OtherData : public StreamData
	{
	public:
		using StreamData::StreamData;
		std::unique_ptr<StreamData> clone() const override { return std::make_unique<OtherData>(stream()); }
	};

	/// The attacher's output stream, taken from it.
	std::unique_ptr<SpacingAttachedImageStream> takeStream(ImageStreamSpacingAttacher& attacher)
	{
		// The list owns what takeOutput() handed over, and extractAll moves the matching streams
		// out of it. If the output was taken before, the list is empty and the result is null.
		OwningDataList list = attacher.takeOutput();
		auto all = list.extractAll<SpacingAttachedImageStream>();
		return all.empty() ? nullptr : std::move(all.front());
	}

	/// A running source with an attacher behind it whose output stream (taken) is running too.
	class AttachedFixture : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			// A failed ASSERT here returns early and googletest then skips the test body, but
			// TearDown still runs. That is why TearDown checks for null before closing anything.
			source = std::make_unique<WorkerSource>();
			attacher = std::make_unique<ImageStreamSpacingAttacher>(source.get());
			output = takeStream(*attacher);
			ASSERT_TRUE(output);
			// The collector is attached before the start so that it sees the very first frame.
			collector = std::make_unique<ExecutorTest::Collector>(*output);
			ASSERT_TRUE(output->openAsync().get());
			ASSERT_TRUE(output->startAsync().get());
			ASSERT_EQ(source->currentState(), Stream::Running) << "starting the output starts the input";
		}
		void TearDown() override
		{
			// Takes things down in the reverse order of SetUp: the collector refers to the output,
			// and both the output and the attacher were built on the source, which therefore goes
			// last.
			collector.reset();
			if (output)
				output->closeAsync().get();
			output.reset();
			attacher.reset();
			if (source)
				source->closeAsync().get();
		}

		/// Sends one frame through and returns what came out (null when nothing did).
		std::shared_ptr<const ImageStreamData> through(Images images, unsigned long long device = 0, unsigned long long arrival = 0)
		{
			// Both counts are read before the push, since the worker may emit the frame at any
			// moment after it.
			const std::size_t before = collector->count();
			const int emittedBefore = source->emitted.load();
			source->push(std::move(images), device, arrival);
			EXPECT_TRUE(waitFor([&] { return source->emitted.load() > emittedBefore; }, std::chrono::seconds(10)));
			// The output forwards within the source's emission, so once the emit count has risen
			// the collector has the frame or never will. An unchanged count therefore means it was
			// dropped, and no extra waiting is needed to prove that.
			if (collector->count() == before)
				return nullptr;
			return collector->frames().back();
		}

		// Starts from an empty block each time. The attacher reads only the keys present, so a
		// setting that `fill` leaves out keeps its value from the previous call within the same
		// test.
		void configure(const std::function<void(Properties&)>& fill)
		{
			Properties block;
			fill(block);
			attacher->configure(&block);
		}

		// Members are destroyed in reverse order of declaration, which matches the order in
		// TearDown; keep the source first.
		std::unique_ptr<WorkerSource> source;
		std::unique_ptr<ImageStreamSpacingAttacher> attacher;
		std::unique_ptr<SpacingAttachedImageStream> output;
		std::unique_ptr<ExecutorTest::Collector> collector;
	};

TEST_F(AttachedFixture, SpacingIsSetOrDerivedFromTheDimensions)
{
	struct Case
	{
		bool useDepth;
		Eigen::Vector2d spacing;
		Eigen::Vector2d dimensions;
		bool metric;
		int width;
		int height;
		Eigen::Vector3d expected;
	};
	// With useDepth on, spacing is dimension over pixel count: 50 / 200 = 0.25 and 40 / 100 = 0.4
	// in the first row, 10 / 4 = 2.5 and 30 / 3 = 10 in the last. With it off, the set spacing is
	// used and image size and dimensions play no part. The z value is 1 in every row.
	const Case cases[] = {
		{true, {1, 1}, {50, 40}, true, 200, 100, {0.25, 0.4, 1.0}},
		{false, {0.3, 0.3}, {50, 40}, true, 200, 100, {0.3, 0.3, 1.0}},
		{false, {0.3, 0.3}, {50, 40}, false, 7, 3, {0.3, 0.3, 1.0}},
		{true, {0.3, 0.3}, {10, 30}, false, 4, 3, {2.5, 10.0, 1.0}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(testing::Message() << "useDepth " << c.useDepth << ", metric " << c.metric << ", " << c.width << " x " << c.height);
		configure([&](Properties& p) {
			p.setParam("useDepth", c.useDepth);
			p.setParam("spacing", c.spacing);
			p.setParam("dimensions", c.dimensions);
			p.setParam("isMetric", c.metric);
		});
		std::shared_ptr<SharedImage> input = rampImage(c.width, c.height);
		// The input gets a spacing and a metric flag that differ from what is expected, so a
		// result merely carried over from the input would fail.
		input->setSpacing(Eigen::Vector3d(9, 9, 9), !c.metric);
		auto frame = through({input});
		ASSERT_TRUE(frame);
		ASSERT_EQ(frame->size(), 1);
		const auto image = frame->images().front();
		EXPECT_TRUE(image->spacing().isApprox(c.expected)) << image->spacing().transpose();
		EXPECT_EQ(image->descriptor().isMetric, c.metric);
		EXPECT_EQ(bytesOf(*image), bytesOf(*input));
		EXPECT_EQ(input->spacing(), Eigen::Vector3d(9, 9, 9)) << "the input image keeps its own spacing";
	}
}

TEST_F(AttachedFixture, FlipsMoveWholePixels)
{
	struct Case
	{
		bool flipX;
		bool flipY;
		int channels;
	};
	// One to four channels are covered, because a flip that reversed bytes instead of pixels would
	// look right only with a single channel.
	const Case cases[] = {{true, false, 3}, {false, true, 3}, {true, true, 3}, {true, false, 1}, {true, true, 4}, {false, true, 2}};
	// The odd width has a middle column that maps to itself (x = 2 gives 5 - 1 - 2 = 2), while the
	// even height has no middle row.
	const int w = 5;
	const int h = 4;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(testing::Message() << "flipX " << c.flipX << ", flipY " << c.flipY << ", " << c.channels << " channels");
		configure([&](Properties& p) {
			p.setParam("flipX", c.flipX);
			p.setParam("flipY", c.flipY);
		});
		std::shared_ptr<SharedImage> input = rampImage(w, h, c.channels);
		auto frame = through({input});
		ASSERT_TRUE(frame);
		const std::vector<unsigned char> in = bytesOf(*input);
		const std::vector<unsigned char> out = bytesOf(*frame->images().front());
		// Must be fatal: the loops below index both vectors by position.
		ASSERT_EQ(out.size(), in.size());
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
				for (int ch = 0; ch < c.channels; ++ch)
				{
					// Finds the source pixel for each output pixel; the channel index stays as it
					// is. With flipX and 3 channels, pixel (0,0) comes from column 4, so output
					// bytes 0 to 2 must equal input bytes 12 to 14.
					const int sx = c.flipX ? w - 1 - x : x;
					const int sy = c.flipY ? h - 1 - y : y;
					ASSERT_EQ(out[(y * w + x) * c.channels + ch], in[(sy * w + sx) * c.channels + ch]) << x << "," << y << "," << ch;
				}
	}
}

TEST(SpacingAttacher, TwoAttachersFlippingBothWaysRestoreTheInput)
{
	for (const bool signedBytes : {false, true})
	{
		SCOPED_TRACE(signedBytes ? "signed 8-bit" : "unsigned 8-bit");
		WorkerSource source;
		ImageStreamSpacingAttacher first(&source);
		auto firstOut = takeStream(first);
		SpacingAttachedImageStream* middle = firstOut.get();
		// The second attacher takes the first one's output as its input, giving the chain source,
		// middle, last.
		ImageStreamSpacingAttacher second(middle);
		auto secondOut = takeStream(second);
		SpacingAttachedImageStream* last = secondOut.get();
		ASSERT_TRUE(middle && last);
		for (SpacingAttachedImageStream* s : {middle, last})
		{
			// Each stream mirrors both axes, so passing through two of them must give back the
			// original bytes.
			s->setFlipX(true);
			s->setFlipY(true);
		}
		ExecutorTest::Collector collector(*last);
		// Only the last stream is started; the start has to travel up through the middle one to
		// the source, as the two state checks confirm.
		ASSERT_TRUE(last->startAsync().get());
		ASSERT_EQ(middle->currentState(), Stream::Running);
		ASSERT_EQ(source.currentState(), Stream::Running);

		std::shared_ptr<SharedImage> input = signedBytes ? rampImage<std::int8_t>(9, 7, 3) : rampImage(9, 7, 3);
		source.push({input});
		ASSERT_TRUE(collector.waitForCount(1, std::chrono::seconds(30)));
		const auto out = collector.frames().front()->images().front();
		EXPECT_EQ(out->pixelType(), input->pixelType());
		EXPECT_EQ(bytesOf(*out), bytesOf(*input));
		EXPECT_TRUE(last->closeAsync().get());
		EXPECT_EQ(source.currentState(), Stream::Open) << "closing the last stream stopped the chain";
		// Closing the end of the chain leaves the source open, so it is closed separately.
		source.closeAsync().get();
	}
}

TEST_F(AttachedFixture, SixteenBitImagesPassOnlyUnflipped)
{
	std::shared_ptr<SharedImage> input = rampImage<std::uint16_t>(6, 4);
	auto frame = through({input});
	ASSERT_TRUE(frame);
	EXPECT_EQ(frame->images().front()->pixelType(), PixelTypes::UShort);
	EXPECT_EQ(bytesOf(*frame->images().front()), bytesOf(*input));

	for (const auto& flips : std::vector<std::pair<bool, bool>>{{true, false}, {false, true}, {true, true}})
	{
		// Set directly on the stream rather than through a configuration block; both ways reach
		// the same settings.
		output->setFlipX(flips.first);
		output->setFlipY(flips.second);
		LogCapture log(Log::Warning);
		// Three frames per combination show that the error is logged for each frame and not just
		// for the first.
		for (int i = 0; i < 3; ++i)
			EXPECT_FALSE(through({input})) << "dropped";
		EXPECT_EQ(log.count(Log::Error, kAttacherCategory, kNoFlip), 3) << "once per frame\n" << log.dump();
	}
	// A flipped 8-bit frame still passes afterwards.
	EXPECT_TRUE(through({rampImage(6, 4)}));
}

TEST_F(AttachedFixture, FramesWithoutATwoDimensionalFirstImageAreDropped)
{
	struct Case
	{
		const char* what;
		std::function<void()> push;
	};
	// Each case is a function because the cases differ in more than the image: one switches on
	// derived spacing first, where a width of 0 would become a divisor, and one sends a record
	// that is no image frame.
	const Case cases[] = {
		{"volume", [&] { source->push({rampImage(8, 8, 1, 3)}); }},
		{"height 1", [&] { source->push({rampImage(8, 1)}); }},
		{"width 0", [&] { source->push({rampImage(0, 8)}); }},
		{"width 0 with dimensions", [&] {
			 output->setUseDimensions(true);
			 source->push({rampImage(0, 8)});
		 }},
		{"no images", [&] { source->push({}); }},
		{"not an image frame", [&] { source->pushData(std::make_shared<OtherData>(source.get())); }},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		LogCapture log(Log::Warning);
		const int before = source->emitted.load();
		const std::size_t collected = collector->count();
		c.push();
		// Dropped frames count as emitted too, so this wait ends even though nothing reaches the
		// collector.
		ASSERT_TRUE(waitFor([&] { return source->emitted.load() > before; }, std::chrono::seconds(10)));
		EXPECT_EQ(collector->count(), collected);
		EXPECT_EQ(log.count(Log::Warning, kAttacherCategory, kNo2D), 1) << log.dump();
		// Together with the line before, this demands exactly one warning and nothing else at
		// warning level or above.
		EXPECT_EQ(log.atLeast(Log::Warning).size(), 1u) << log.dump();
		// The stream goes on.
		output->setUseDimensions(false);
		EXPECT_TRUE(through({rampImage(4, 4)}));
	}
}

TEST_F(AttachedFixture, OnlyTheFirstImageLeavesWithTheInputTimeStamps)
{
	// Seeds 1, 2 and 3 give the images different bytes, so the comparison shows which of them was
	// passed on.
	std::shared_ptr<SharedImage> first = rampImage(6, 5, 1, 1, 1);
	auto frame = through({first, rampImage(6, 5, 1, 1, 2), rampImage(3, 3, 1, 1, 3)}, 123456789012ULL, 987654321098ULL);
	ASSERT_TRUE(frame);
	ASSERT_EQ(frame->size(), 1);
	EXPECT_EQ(bytesOf(*frame->images().front()), bytesOf(*first));
	EXPECT_EQ(frame->timestampDevice(), 123456789012ULL);
	EXPECT_EQ(frame->timestampArrival(), 987654321098ULL);
	// The outgoing frame names the attacher's stream as its origin, not the source that produced
	// the input.
	EXPECT_EQ(frame->stream(), output.get());
}

TEST_F(AttachedFixture, FramesLeaveOnlyWhileRunning)
{
	EXPECT_TRUE(through({rampImage(4, 4)}));
	// Stopping the output stops the input: feed the output from the test thread meanwhile.
	ASSERT_TRUE(output->stopAsync().get());
	// Open rather than Closed: a stop passed to the input does not close it.
	EXPECT_EQ(source->currentState(), Stream::Open);
	auto frame = std::make_shared<ImageStreamData>(source.get(), std::shared_ptr<const SharedImage>(rampImage(4, 4)));
	const std::size_t before = collector->count();
	LogCapture log(Log::Warning);
	output->onStreamData(frame);
	EXPECT_EQ(collector->count(), before);
	EXPECT_TRUE(log.entries().empty()) << "dropped silently";
	ASSERT_TRUE(output->startAsync().get());
	// Called on this thread, so the result can be checked right after without waiting. The source
	// has nothing queued, which keeps the count exact.
	output->onStreamData(frame);
	EXPECT_EQ(collector->count(), before + 1);
}

TEST(SpacingAttacher, OutputIsTakenOnceAndForgottenWhenDeleted)
{
	ExecutorTest::FrameSource source;
	ImageStreamSpacingAttacher attacher(&source);
	OwningDataList first = attacher.takeOutput();
	ASSERT_EQ(first.size(), 1u);
	// The attacher still points at the stream after giving up ownership, which is how it can go on
	// configuring it.
	EXPECT_EQ(first.dataListView()[0], attacher.outputStream());
	EXPECT_EQ(attacher.takeOutput().size(), 0u);

	first.clear();   // the owner deletes the stream
	EXPECT_EQ(attacher.outputStream(), nullptr);
	EXPECT_EQ(attacher.takeOutput().size(), 0u);
	Properties block;
	// Without a stream there are no settings to write, so the block stays empty.
	attacher.configuration(&block);
	EXPECT_TRUE(block.isEmpty());
	block.setParam("flipX", true);
	attacher.configure(&block);   // ignored
	// Success depends on the input being there, not on the output still existing.
	attacher.compute();
	EXPECT_EQ(attacher.status(), Algorithm::StatusSuccess);
}

TEST(SpacingAttacher, AnOutputNeverTakenIsDeletedWithAWarning)
{
	ExecutorTest::FrameSource source;
	auto attacher = std::make_unique<ImageStreamSpacingAttacher>(&source);
	bool deleted = false;
	auto watch = attacher->outputStream()->signalDeleted.connect([&](const Data*) { deleted = true; });
	// Opened on purpose, so that the deletion below has an open stream to deal with.
	ASSERT_TRUE(attacher->outputStream()->openAsync().get());
	LogCapture log(Log::Warning);
	attacher.reset();
	EXPECT_TRUE(deleted);
	EXPECT_EQ(log.count(Log::Warning, kAttacherCategory, "Deleting the output stream, since ownership was not taken; this is unexpected"), 1) << log.dump();
	EXPECT_EQ(log.atLeast(Log::Error).size(), 0u) << "closed before its deletion\n" << log.dump();
}

TEST(SpacingAttacher, ADeletedInputLeavesNoPath)
{
	auto source = std::make_unique<WorkerSource>();
	ImageStreamSpacingAttacher attacher(source.get());
	auto taken = takeStream(attacher);
	// The plain pointer is for convenience; `taken` keeps the stream alive to the end of the test.
	SpacingAttachedImageStream* output = taken.get();
	ASSERT_TRUE(output);
	attacher.compute();
	EXPECT_EQ(attacher.status(), Algorithm::StatusSuccess);
	ASSERT_TRUE(output->startAsync().get());

	source->closeAsync().get();
	source.reset();
	// Both the stream and the attacher must drop their pointer when the source is deleted;
	// otherwise the calls below would reach freed memory.
	EXPECT_EQ(output->inputStream(), nullptr);
	EXPECT_EQ(attacher.inputStream(), nullptr);
	{
		LogCapture log(Log::Warning);
		attacher.compute();
		EXPECT_EQ(attacher.status(), Algorithm::StatusMissingInput);
		EXPECT_EQ(log.count(Log::Error, kAttacherCategory, "Input stream is not available"), 1) << log.dump();
	}
	EXPECT_TRUE(output->stopAsync().get()) << "nothing is left to stop";
	// Starting and opening need an input and fail without one, while stopping and closing succeed,
	// so the stream can always be brought to Closed.
	EXPECT_FALSE(output->startAsync().get());
	EXPECT_TRUE(output->closeAsync().get());
	EXPECT_FALSE(output->openAsync().get());
	EXPECT_EQ(output->currentState(), Stream::Closed);

	// Without any input from the start.
	ImageStreamSpacingAttacher none(nullptr);
	LogCapture log(Log::Warning);
	none.compute();
	EXPECT_EQ(none.status(), Algorithm::StatusMissingInput);
	EXPECT_EQ(log.count(Log::Error, kAttacherCategory, "Input stream is not available"), 1);
	// A null input is accepted at construction and an output stream exists all the same; only
	// opening it fails.
	EXPECT_FALSE(none.outputStream()->openAsync().get());
}

// An output running when its input is deleted has nothing left to stop: stopping it succeeds, so
// the user can still stop, close and delete it. Were the stop to fail, the stream would stay
// Running for good (closing stops first) and its deletion would report it as not closed.
TEST(SpacingAttacher, AnOutputWhoseInputWasDeletedStillStopsAndCloses)
{
	enum class Then
	{
		Stop,
		Close,
		Delete
	};
	struct Case
	{
		const char* what;
		Then then;
	};
	const Case cases[] = {{"stop, then close", Then::Stop}, {"close at once", Then::Close}, {"delete at once", Then::Delete}};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		auto source = std::make_unique<WorkerSource>();
		ImageStreamSpacingAttacher attacher(source.get());
		auto output = takeStream(attacher);
		ASSERT_TRUE(output);
		ASSERT_TRUE(output->startAsync().get());
		// The source goes away while the output is running. The output keeps its Running state,
		// which is the situation each of the three cases starts from.
		source.reset();
		ASSERT_EQ(output->inputStream(), nullptr);
		ASSERT_EQ(output->currentState(), Stream::Running);

		LogCapture log(Log::Warning);
		if (c.then == Then::Stop)
		{
			EXPECT_TRUE(output->stopAsync().get());
			EXPECT_EQ(output->currentState(), Stream::Open);
		}
		if (c.then != Then::Delete)
		{
			EXPECT_TRUE(output->closeAsync().get());
			EXPECT_EQ(output->currentState(), Stream::Closed);
		}
		// In the delete case the stream is still Running here, so its destruction alone must cope
		// without logging an error.
		output.reset();
		EXPECT_TRUE(log.atLeast(Log::Error).empty()) << log.dump();
	}
}

TEST(SpacingAttacher, ConfigurationWritesAllSixKeysWithTheirDefaults)
{
	ExecutorTest::FrameSource source;
	ImageStreamSpacingAttacher attacher(&source);
	SpacingAttachedImageStream* stream = attacher.outputStream();
	// A new stream starts with the construction values (metric off), while the default written
	// for "isMetric" is true.
	EXPECT_FALSE(stream->isMetric());
	Properties block;
	attacher.configuration(&block);
	EXPECT_EQ(block.paramNames(), (std::vector<std::string>{"isMetric", "useDepth", "spacing", "dimensions", "flipX", "flipY"}));
	bool flag = false;
	EXPECT_TRUE(block.paramDefault("isMetric", flag) && flag);
	// The previous line left the flag true, so seeing false here shows that the current value was
	// really read and differs from the default.
	EXPECT_TRUE(block.param("isMetric", flag) && !flag);
	Eigen::Vector2d v;
	EXPECT_TRUE(block.paramDefault("dimensions", v) && v == Eigen::Vector2d(50, 50));
	EXPECT_TRUE(block.param("spacing", v) && v == Eigen::Vector2d(1, 1));
	for (const std::string& key : block.paramNames())
		EXPECT_TRUE(block.paramAttributes(key).empty()) << key;

	// Only the keys present are read.
	Properties partial;
	partial.setParam("flipY", true);
	partial.setParam("dimensions", Eigen::Vector2d(20, 30));
	attacher.configure(&partial);
	EXPECT_TRUE(stream->flipY());
	EXPECT_FALSE(stream->flipX());
	EXPECT_EQ(stream->dimensions(), Eigen::Vector2d(20, 30));
	EXPECT_EQ(stream->spacing(), Eigen::Vector2d(1, 1));
	// Both calls must accept a null block.
	attacher.configure(nullptr);
	attacher.configuration(nullptr);
}

TEST(SpacingAttacher, NonFiniteSpacingAndDimensionsAreRefused)
{
	ExecutorTest::FrameSource source;
	ImageStreamSpacingAttacher attacher(&source);
	SpacingAttachedImageStream* stream = attacher.outputStream();
	stream->setSpacing(Eigen::Vector2d(0.5, 0.6));
	stream->setDimensions(Eigen::Vector2d(60, 70));
	const double inf = std::numeric_limits<double>::infinity();
	const double nan = std::numeric_limits<double>::quiet_NaN();
	// One non-finite component is enough to refuse the pair: (nan, 1) leaves the spacing at (0.5,
	// 0.6), and the valid 1 is not taken over by itself.
	for (const Eigen::Vector2d& bad : {Eigen::Vector2d(nan, 1), Eigen::Vector2d(1, inf), Eigen::Vector2d(-inf, nan)})
	{
		LogCapture log(Log::Warning);
		Properties block;
		block.setParam("spacing", bad);
		block.setParam("dimensions", bad);
		block.setParam("flipX", true);
		attacher.configure(&block);
		stream->setSpacing(bad);
		stream->setDimensions(bad);
		EXPECT_EQ(stream->spacing(), Eigen::Vector2d(0.5, 0.6));
		EXPECT_EQ(stream->dimensions(), Eigen::Vector2d(60, 70));
		EXPECT_TRUE(stream->flipX()) << "the valid keys of the block still apply";
		// Four warnings per round: two for the keys in the block and two for the direct setter
		// calls.
		EXPECT_EQ(log.atLeast(Log::Warning).size(), 4u) << log.dump();
	}
}

TEST(SpacingAttacher, CompatibleWithExactlyOneTwoDimensionalImageStream)
{
	ExecutorTest::FrameSource image;
	ExecutorTest::FrameSource volume;
	// Makes this source report itself as a volume stream, so it differs from the others only in
	// kind.
	volume.forcedKind = Data::Kind::VolumeStream;
	ExecutorTest::FrameSource other;
	struct Case
	{
		const char* what;
		DataList data;
		bool compatible;
	};
	const Case cases[] = {
		{"one image stream", DataList{&image}, true},
		{"two image streams", DataList{&image, &other}, false},
		{"a volume stream", DataList{&volume}, false},
		{"nothing", DataList{}, false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		// With a null result pointer the call only answers whether the data fits; the second call
		// must give the same answer and also create the algorithm.
		EXPECT_EQ(ImageStreamSpacingAttacher::createCompatible(c.data, nullptr), c.compatible);
		Algorithm* created = nullptr;
		EXPECT_EQ(ImageStreamSpacingAttacher::createCompatible(c.data, &created), c.compatible);
		// The caller owns the created algorithm. It is wrapped at once so that it is freed in
		// every case, and a null result is harmless.
		std::unique_ptr<Algorithm> owned(created);
		EXPECT_EQ(created != nullptr, c.compatible);
		if (auto* attacher = dynamic_cast<ImageStreamSpacingAttacher*>(created))
		{
			EXPECT_EQ(attacher->inputStream(), &image);
		}
	}
}

// Settings change on this thread while the source's worker pushes frames through: every frame
// shows one of the two settings as a whole.
TEST(SpacingAttacher, SettingsChangedWhileFramesFlowAreNeverMixed)
{
	const int w = 16;
	const int h = 8;
	WorkerSource source;
	std::shared_ptr<SharedImage> input = rampImage(w, h);
	const std::vector<unsigned char> plain = bytesOf(*input);
	source.repeat(input);
	ImageStreamSpacingAttacher attacher(&source);
	auto taken = takeStream(attacher);
	SpacingAttachedImageStream* output = taken.get();
	ASSERT_TRUE(output);

	// The two settings differ in flip, metric flag and spacing, so a frame that combines parts of
	// both matches neither. For b the spacing comes out as 2.0 * 16 / 16 = 2 against 0.5 for a.
	SpacingAttachedImageStream::Settings a;
	a.spacing = Eigen::Vector2d(0.5, 0.5);
	SpacingAttachedImageStream::Settings b;
	b.metric = true;
	b.useDimensions = true;
	b.dimensions = Eigen::Vector2d(2.0 * w, 2.0 * h);
	b.flipX = true;
	// Set before the start, because a frame made with the initial settings would be counted as
	// mixed.
	output->setSettings(a);

	std::atomic<int> good{0};
	std::atomic<int> mixed{0};
	// Runs on the source's worker thread, which is why the counters are atomic.
	auto check = output->signalNewData.connect([&](std::shared_ptr<const StreamData> data) {
		auto frame = std::dynamic_pointer_cast<const ImageStreamData>(data);
		const auto image = frame->images().front();
		// The ramp is not symmetric, so a mirrored image always differs: the first byte becomes 7
		// * 15 + 15 / 3 = 110 instead of 0.
		const bool flipped = bytesOf(*image) != plain;
		const bool metric = image->descriptor().isMetric;
		const double sx = image->spacing().x();
		// Exact comparison is fine here, since 0.5 and 2.0 are represented exactly in a double.
		const bool isA = !flipped && !metric && sx == 0.5;
		const bool isB = flipped && metric && sx == 2.0;
		++(isA || isB ? good : mixed);
	});
	ASSERT_TRUE(output->startAsync().get());
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	int switches = 0;
	// Runs until there are at least 400 good frames and 400 switches, so that neither thread
	// finishes before the other has had its share. The 60 second limit ends a stalled run, and the
	// check on the good count then fails.
	while ((good.load() < 400 || switches < 400) && std::chrono::steady_clock::now() < deadline)
	{
		// Even rounds apply b and odd rounds a. Every third round then writes the other one
		// through modifySettings, so two full changes follow each other closely.
		output->setSettings(switches % 2 ? a : b);
		if (switches % 3 == 0)
		{
			// Several single writes in a row, as the panel's edits make them.
			output->modifySettings([&](SpacingAttachedImageStream::Settings& s) { s = switches % 2 ? b : a; });
		}
		++switches;
		std::this_thread::yield();
	}
	// Closing first ends the flow of frames, so the counters are final when they are checked.
	ASSERT_TRUE(output->closeAsync().get());
	check->disconnect();
	EXPECT_GE(good.load(), 400);
	EXPECT_EQ(mixed.load(), 0);
	source.closeAsync().get();
}
}
