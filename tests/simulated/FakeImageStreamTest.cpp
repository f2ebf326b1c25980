// The simulated image stream: configuration, setters and their checks, the kind, and the frames
// it makes (pattern, representation, time stamps, ECG, period).
#include "host/core/Properties.h"
#include "host/core/VitalsDataComponent.h"
#include "host/gl/TextureLimits.h"
#include "host/image/GlImage.h"
#include "stream/ImageStreamData.h"

#include "SimulatedTestUtils.h"
#include "support/LogCapture.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

using namespace Quellmar;
using Quellmar::Test::contentOf;
using Quellmar::Test::cpuPattern;
using Quellmar::Test::ProbeFakeImageStream;
using Representation = FakeImageStream::EmittedImageRepresentation;

namespace FakeImageStreamTests
{
	/// Collects the frames a stream emits.
	struct FrameSink
	{
		explicit FrameSink(Stream& stream)
		{
			connection = stream.signalNewData.connect([this](std::shared_ptr<const StreamData> data) {
				std::lock_guard<std::mutex> lock(mutex);
				frames.push_back(std::dynamic_pointer_cast<const ImageStreamData>(data));
			});
		}
		~FrameSink() { connection->disconnect(); }

		std::size_t count()
		{
			std::lock_guard<std::mutex> lock(mutex);
			return frames.size();
		}
		std::shared_ptr<const ImageStreamData> last()
		{
			std::lock_guard<std::mutex> lock(mutex);
			return frames.empty() ? nullptr : frames.back();
		}

		std::mutex mutex;
		std::vector<std::shared_ptr<const ImageStreamData>> frames;
		std::shared_ptr<SignalConnection> connection;
	};

	class FakeImageStreamGl : public Quellmar::Test::GlTest
	{
	};

	bool sameDescriptor(const ImageDescriptor& a, const ImageDescriptor& b)
	{
		return a.pixelType == b.pixelType && a.width == b.width && a.height == b.height && a.slices == b.slices && a.channels == b.channels;
	}
}
using namespace FakeImageStreamTests;

TEST(FakeImageStream, PeriodInMicroseconds)
{
	EXPECT_EQ(FakeImageStream::periodMicroseconds(30.0), 33333);
	EXPECT_EQ(FakeImageStream::periodMicroseconds(1000.0), 1000);
	EXPECT_EQ(FakeImageStream::periodMicroseconds(0.5), 2000000);
	// 64-bit: a rate far below one frame per half hour does not overflow; at most a day.
	EXPECT_EQ(FakeImageStream::periodMicroseconds(1e-4), 10'000'000'000LL > 86'400'000'000LL ? 86'400'000'000LL : 10'000'000'000LL);
	EXPECT_EQ(FakeImageStream::periodMicroseconds(1e-300), 86'400'000'000LL);
	EXPECT_EQ(FakeImageStream::periodMicroseconds(0.0), 0);
	EXPECT_EQ(FakeImageStream::periodMicroseconds(-5.0), 0);
}

TEST_F(FakeImageStreamGl, DefaultsAndConfigurationRoundTrip)
{
	FakeImageStream stream(100, 100, 1, 1);
	EXPECT_EQ(stream.name(), "Fake Image Stream");
	EXPECT_EQ(stream.fps.value(), 30.0);
	EXPECT_TRUE(sameDescriptor(stream.descriptor(), ImageDescriptor(PixelTypes::UByte, 100, 100, 1, 1)));
	EXPECT_EQ(stream.numImages(), 1);
	EXPECT_EQ(stream.size(), 1);
	EXPECT_EQ(stream.emittedImageRepresentation(), Representation::GlImage);
	EXPECT_FALSE(stream.getEmitVitalsData());
	EXPECT_TRUE(stream.supportsPausing());
	EXPECT_TRUE(stream.workerThreadRequiresOpenGl());
	EXPECT_EQ(stream.kind(), Data::Kind::ImageStream);

	Properties defaults;
	stream.configuration(&defaults);
	double fps = 0;
	EXPECT_TRUE(defaults.param("fps", fps));
	EXPECT_EQ(fps, 30.0);
	EXPECT_NE(defaults.subProperties("descriptor"), nullptr);
	EXPECT_FALSE(defaults.hasParam("width"));
	int representation = -1;
	EXPECT_TRUE(defaults.param("emittedImageRepresentation", representation));
	EXPECT_EQ(representation, 1);

	Properties block;
	block.setParam("fps", 60.0);
	ImageDescriptor volume(PixelTypes::UShort, 64, 32, 8, 3);
	volume.setSpacing(0.5, 0.25, 2.0, true);
	volume.configuration(block.addSubProperties("descriptor"));
	block.setParam("numImages", 3);
	block.setParam("emittedImageRepresentation", 2);
	block.setParam("emitVitalsData", true);
	stream.configure(&block);
	EXPECT_EQ(stream.fps.value(), 60.0);
	EXPECT_TRUE(sameDescriptor(stream.descriptor(), volume));
	EXPECT_EQ(stream.descriptor().spacing, volume.spacing);
	EXPECT_EQ(stream.numImages(), 3);
	EXPECT_EQ(stream.emittedImageRepresentation(), Representation::MemAndGlImage);
	EXPECT_TRUE(stream.getEmitVitalsData());
	EXPECT_EQ(stream.kind(), Data::Kind::VolumeStream);

	// The configuration reproduces the stream on a fresh one.
	Properties saved;
	stream.configuration(&saved);
	FakeImageStream copy(10, 10, 1, 1);
	copy.configure(&saved);
	EXPECT_EQ(copy.fps.value(), 60.0);
	EXPECT_EQ(copy.descriptor(), stream.descriptor());
	EXPECT_EQ(copy.numImages(), 3);
	EXPECT_EQ(copy.emittedImageRepresentation(), Representation::MemAndGlImage);
	EXPECT_TRUE(copy.getEmitVitalsData());

	// Missing keys keep their values; a block without any size key keeps the descriptor.
	Properties partial;
	partial.setParam("emitVitalsData", false);
	copy.configure(&partial);
	EXPECT_FALSE(copy.getEmitVitalsData());
	EXPECT_EQ(copy.descriptor(), stream.descriptor());
	EXPECT_EQ(copy.numImages(), 3);
	EXPECT_EQ(copy.emittedImageRepresentation(), Representation::MemAndGlImage);

	// Legacy keys describe the whole size: "width" alone gives 64 x 1 x 1, one channel, bytes.
	Properties legacy;
	legacy.setParam("width", 64);
	copy.configure(&legacy);
	EXPECT_TRUE(sameDescriptor(copy.descriptor(), ImageDescriptor(PixelTypes::UByte, 64, 1, 1, 1)));
	EXPECT_EQ(copy.kind(), Data::Kind::ImageStream);
}

TEST_F(FakeImageStreamGl, InvalidValuesAreRefused)
{
	Quellmar::Test::LogCapture log;
	FakeImageStream stream(20, 10, 1, 2);
	const ImageDescriptor before = stream.descriptor();

	Properties channels;
	channels.setParam("width", 8);
	channels.setParam("channels", 5);
	stream.configure(&channels);
	EXPECT_EQ(stream.descriptor(), before);

	Properties count;
	count.setParam("numImages", -1);
	stream.configure(&count);
	EXPECT_EQ(stream.numImages(), 1);

	stream.setImageSize(0, 10, 1, 1);
	stream.setImageSize(10, 10, 1, 0);
	stream.setDescriptor(ImageDescriptor(PixelTypes::UByte, 10, -3, 1, 1));
	stream.setNumImages(-2);
	EXPECT_EQ(stream.descriptor(), before);
	EXPECT_EQ(stream.numImages(), 1);
	EXPECT_TRUE(log.containsFragment("channels outside 1 to 4")) << log.dump();
	EXPECT_TRUE(log.containsFragment("extents below 1")) << log.dump();
	EXPECT_TRUE(log.containsFragment("Refusing -1 images per frame")) << log.dump();

	// A frame rate that is not positive is refused and the old one kept, by configure and directly.
	Properties rate;
	rate.setParam("fps", 0.0);
	stream.configure(&rate);
	EXPECT_EQ(stream.fps.value(), 30.0);
	stream.fps = 12.5;
	stream.fps = -4.0;
	EXPECT_EQ(stream.fps.value(), 12.5);
	EXPECT_TRUE(log.containsFragment("Refusing the frame rate")) << log.dump();

	// Every working image is allocated at once: a thousand images of the largest size (a
	// configuration text of 200 bytes asking for 1 TiB) are refused, by configure and the setters.
	// Each value is judged on its own: the thousand images are taken, at the size kept.
	Properties huge;
	huge.setParam("numImages", 1000);
	huge.setParam("width", 16384);
	huge.setParam("height", 16384);
	huge.setParam("channels", 4);
	stream.configure(&huge);
	EXPECT_EQ(stream.descriptor(), before);
	EXPECT_EQ(stream.numImages(), 1000);
	EXPECT_TRUE(log.containsFragment("more than 1024 MiB for 1000 images")) << log.dump();
	stream.setImageSize(1024, 1024, 1, 4);   // a thousand images of 4 MiB
	stream.setDescriptor(ImageDescriptor(PixelTypes::UByte, 1024, 1024, 1, 4));
	EXPECT_EQ(stream.descriptor(), before);
	stream.setNumImages(1);
	stream.setImageSize(1024, 1024, 1, 4);   // one of them is fine; 256 fit, 257 do not
	EXPECT_EQ(stream.width(), 1024);
	stream.setNumImages(257);
	EXPECT_EQ(stream.numImages(), 1);
	stream.setNumImages(256);
	EXPECT_EQ(stream.numImages(), 256);
	stream.setNumImages(1);
}

// A size within the memory limit that the OpenGL driver cannot hold as a texture (100 MB in one
// row, a volume deeper than the driver's volumes) is refused with the driver's limit named, by
// configure, the setters and the constructor; the stream keeps its size and goes on making frames.
TEST_F(FakeImageStreamGl, SizesBeyondTheDriverAreRefused)
{
	const GL::TextureLimits limits = GL::textureLimits();
	ASSERT_GT(limits.size2d, 0);
	ASSERT_GT(limits.size3d, 0);
	ASSERT_LT(limits.size2d, 99999999);

	Quellmar::Test::LogCapture log;
	FakeImageStream stream(20, 10, 1, 1);
	const ImageDescriptor before = stream.descriptor();
	Properties wide;
	wide.setParam("width", 99999999);
	wide.setParam("height", 1);
	stream.configure(&wide);
	EXPECT_EQ(stream.descriptor(), before);
	EXPECT_TRUE(log.containsFragment("at most " + std::to_string(limits.size2d) + " texels per axis")) << log.dump();
	stream.setImageSize(limits.size2d + 1, 1, 1, 1);
	stream.setDescriptor(ImageDescriptor(PixelTypes::Double, limits.size2d / 2 + 1, 1, 1, 1));    // two texels per double
	stream.setImageSize(4, 4, limits.size3d + 1, 1);
	EXPECT_EQ(stream.descriptor(), before);
	EXPECT_TRUE(log.containsFragment("at most " + std::to_string(limits.size3d) + " texels per axis in a volume")) << log.dump();
	stream.setImageSize(limits.size2d, 1, 1, 1);    // the largest is taken
	EXPECT_EQ(stream.width(), limits.size2d);
	stream.setImageSize(20, 10, 1, 1);

	FakeImageStream tooWide(99999999, 1, 1, 1);
	EXPECT_EQ(tooWide.width(), 1);

	stream.fps = 200.0;
	stream.setEmittedImageRepresentation(Representation::MemImage);
	FrameSink sink(stream);
	ASSERT_TRUE(stream.start());
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return sink.count() >= 3; }));
	ASSERT_TRUE(stream.stopAsync().get());
	const auto frame = sink.last();
	ASSERT_TRUE(frame);
	EXPECT_TRUE(sameDescriptor(frame->images()[0]->descriptor(), before));
}

TEST_F(FakeImageStreamGl, KindIsAnnouncedWithoutTheStreamLock)
{
	FakeImageStream stream(16, 16, 8, 1);
	EXPECT_EQ(stream.kind(), Data::Kind::ImageStream);    // the constructor does not set it

	std::vector<Data::Kind> kinds;
	std::vector<bool> readable;
	auto connection = stream.signalKindChanged.connect([&](Data::Kind kind) {
		kinds.push_back(kind);
		// Another thread can read the stream while the slot runs: the lock is not held.
		auto reading = std::async(std::launch::async, [&] { return stream.width(); });
		readable.push_back(reading.wait_for(std::chrono::seconds(5)) == std::future_status::ready);
	});
	stream.setImageSize(16, 16, 4, 1);
	stream.setNumImages(2);
	stream.setImageSize(16, 16, 1, 1);
	Properties volume;
	volume.setParam("width", 8);
	volume.setParam("height", 8);
	volume.setParam("slices", 3);
	stream.configure(&volume);
	connection->disconnect();
	EXPECT_EQ(kinds, (std::vector<Data::Kind>{Data::Kind::VolumeStream, Data::Kind::ImageStream, Data::Kind::VolumeStream}));
	EXPECT_EQ(readable, (std::vector<bool>{true, true, true}));
}

TEST_F(FakeImageStreamGl, FramesCarryThePatternOfEachCounter)
{
	// The CPU draws here, so the frames can be compared with the CPU pattern exactly.
	ImageMath::GpuEvaluator::setEnabled(false);
	ProbeFakeImageStream stream(40, 30, 1, 1);
	FrameSink sink(stream);
	const ImageDescriptor d = stream.descriptor();

	for (unsigned counter = 0; counter < 3; ++counter)
	{
		const auto before = std::chrono::system_clock::now();
		const Stream::WorkResult result = stream.work();
		const auto after = std::chrono::system_clock::now();
		EXPECT_TRUE(result.keepWorking);
		ASSERT_TRUE(result.nextCall);
		EXPECT_GE(*result.nextCall, before + std::chrono::microseconds(33333));
		EXPECT_LE(*result.nextCall, after + std::chrono::microseconds(33333));
		const auto frame = sink.last();
		ASSERT_TRUE(frame);
		ASSERT_EQ(frame->size(), 1);
		EXPECT_EQ(contentOf(*frame->images()[0]), cpuPattern(d, counter)) << counter;
		EXPECT_EQ(frame->timestampDevice(), frame->timestampArrival());
		const auto arrival = std::chrono::milliseconds(frame->timestampArrival());
		EXPECT_GE(arrival, std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()));
		EXPECT_LE(arrival, std::chrono::duration_cast<std::chrono::milliseconds>(after.time_since_epoch()));
		EXPECT_EQ(frame->components().get<VitalsDataComponent>(), nullptr);
	}

	// New images from a setter are drawn before the next frame, with that frame's counter.
	stream.setImageSize(20, 24, 1, 2);
	stream.work();
	const ImageDescriptor resized = stream.descriptor();
	EXPECT_EQ(contentOf(*sink.last()->images()[0]), cpuPattern(resized, 3));
	stream.setNumImages(2);
	stream.work();
	ASSERT_EQ(sink.last()->size(), 2);
	EXPECT_EQ(contentOf(*sink.last()->images()[0]), cpuPattern(resized, 4, 0, 2));
	EXPECT_EQ(contentOf(*sink.last()->images()[1]), cpuPattern(resized, 4, 1, 2));
	EXPECT_NE(contentOf(*sink.last()->images()[0]), contentOf(*sink.last()->images()[1]));
	Properties block;
	block.setParam("width", 12);
	block.setParam("height", 12);
	stream.configure(&block);
	stream.work();
	EXPECT_EQ(contentOf(*sink.last()->images()[1]), cpuPattern(stream.descriptor(), 5, 1, 2));

	// Spacing of the working images lasts until they are recreated.
	stream.setSpacing(Eigen::Vector3d(2, 3, 4));
	stream.work();
	EXPECT_EQ(sink.last()->images()[0]->spacing(), Eigen::Vector3d(2, 3, 4));
	stream.setNumImages(0);
	stream.work();
	EXPECT_EQ(sink.last()->size(), 0);
	stream.setNumImages(1);
	stream.work();
	EXPECT_EQ(sink.last()->images()[0]->spacing(), Eigen::Vector3d(1, 1, 1));
}

TEST_F(FakeImageStreamGl, RepresentationsOfTheEmittedImages)
{
	ProbeFakeImageStream stream(32, 16, 1, 3);
	FrameSink sink(stream);
	const std::vector<double> expected = contentOf(*[&] {
		stream.work();
		return sink.last()->images()[0];
	}());

	struct Expectation
	{
		Representation representation;
		bool memory;
		bool gl;
	};
	for (const Expectation& e : {Expectation{Representation::GlImage, false, true}, Expectation{Representation::MemImage, true, false},
			 Expectation{Representation::MemAndGlImage, true, true}})
	{
		stream.setEmittedImageRepresentation(e.representation);
		stream.work();
		const std::shared_ptr<const SharedImage> image = sink.last()->images()[0];
		EXPECT_EQ(image->hasMem(), e.memory) << static_cast<int>(e.representation);
		EXPECT_EQ(image->hasGl(), e.gl) << static_cast<int>(e.representation);
		if (e.memory)
		{
			EXPECT_FALSE(image->isMemOutOfDate());
		}
		EXPECT_EQ(contentOf(*image).size(), expected.size());
	}
	// Frames are copies: drawing the next frame leaves an emitted one alone.
	const auto kept = sink.last();
	const std::vector<double> content = contentOf(*kept->images()[0]);
	stream.work();
	EXPECT_EQ(contentOf(*kept->images()[0]), content);
}

// On the GPU the stream hands out the textures it drew and draws on into others: a frame held
// by the consumer, here or in another thread's context, keeps the pattern of its counter while
// the stream draws later frames (into new textures while all are held, into returned ones after).
TEST_F(FakeImageStreamGl, EmittedFramesStayAsDrawnWhileHeldOnTheGpu)
{
	ProbeFakeImageStream stream(64, 48, 1, 1);
	const ImageDescriptor d = stream.descriptor();
	const auto gpuPattern = [&](unsigned counter) {
		const std::vector<std::shared_ptr<SharedImage>> images{std::make_shared<SharedImage>(GlImage(d))};
		TestFramePattern::draw(images, d, counter);
		EXPECT_FALSE(images[0]->hasMem()) << "not drawn on the GPU";
		return contentOf(*images[0]);
	};
	std::vector<std::vector<double>> expected;
	for (unsigned counter = 0; counter < 12; ++counter)
		expected.push_back(gpuPattern(counter));

	std::vector<std::shared_ptr<const ImageStreamData>> held;
	{
		FrameSink sink(stream);
		for (int i = 0; i < 6; ++i)
			stream.work();
		held = sink.frames;
	}
	ASSERT_EQ(held.size(), 6u);
	for (std::size_t i = 0; i < held.size(); ++i)
	{
		ASSERT_EQ(held[i]->size(), 1);
		EXPECT_FALSE(held[i]->images()[0]->hasMem()) << i;
		EXPECT_EQ(contentOf(*held[i]->images()[0]), expected[i]) << i;
	}

	// The textures come back; a frame read in another thread's context while the stream draws
	// two more keeps its pattern too.
	held.clear();
	std::vector<std::shared_ptr<const ImageStreamData>> frames;
	auto connection = stream.signalNewData.connect([&](std::shared_ptr<const StreamData> data) {
		frames.push_back(std::dynamic_pointer_cast<const ImageStreamData>(data));
	});
	for (unsigned counter = 6; counter < 12; counter += 3)
	{
		stream.work();
		const std::shared_ptr<const ImageStreamData> frame = frames.back();
		frames.clear();
		std::promise<void> drawnOn;
		std::promise<std::vector<double>> content;
		std::thread reader([&] {
			const std::unique_ptr<GL::Context> context = GL::ContextManager::get().createContext();
			drawnOn.get_future().wait();
			const GlImage* texture = frame->images()[0]->gl();
			content.set_value(context && texture ? Quellmar::Test::elements(*texture->toMemImage()) : std::vector<double>());
		});
		stream.work();
		stream.work();
		frames.clear();
		drawnOn.set_value();
		EXPECT_EQ(content.get_future().get(), expected[counter]) << counter;
		reader.join();
	}
	connection->disconnect();
}

TEST_F(FakeImageStreamGl, VitalsWhileSwitchedOn)
{
	ProbeFakeImageStream stream(8, 8, 1, 1);
	FrameSink sink(stream);
	stream.setEmitVitalsData(true);

	const auto ecg = [&]() -> const VitalsDataComponent::TimeSeries* {
		const VitalsDataComponent* vitals = sink.last()->components().get<VitalsDataComponent>();
		if (!vitals || vitals->numTimeSeries(VitalsDataComponent::Kind::Ecg) != 1)
			return nullptr;
		return &vitals->timeSeries(VitalsDataComponent::Kind::Ecg)[0];
	};
	stream.work();
	ASSERT_TRUE(ecg());
	ASSERT_EQ(ecg()->size(), 1u);
	const std::int64_t firstArrival = static_cast<std::int64_t>(sink.last()->timestampArrival()) * 1'000'000;
	EXPECT_EQ(ecg()->front().first.time_since_epoch().count(), firstArrival);

	// About 25 ms later: the samples since the first one, 300 per second.
	const auto resume = std::chrono::system_clock::now() + std::chrono::milliseconds(25);
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return std::chrono::system_clock::now() >= resume; }));
	stream.work();
	ASSERT_TRUE(ecg());
	const std::int64_t arrival = static_cast<std::int64_t>(sink.last()->timestampArrival()) * 1'000'000;
	const double expectedCount = static_cast<double>(arrival - firstArrival) / 3'333'333.3;
	// Arrival stamps have millisecond resolution and a sample exactly at the arrival is not yet due.
	EXPECT_NEAR(static_cast<double>(ecg()->size()), expectedCount, 1.5);
	EXPECT_GT(ecg()->front().first.time_since_epoch().count(), firstArrival);
	EXPECT_LT(ecg()->back().first.time_since_epoch().count(), arrival);

	// Off: no vitals; on again: a new series with a single sample.
	stream.setEmitVitalsData(false);
	stream.work();
	EXPECT_EQ(sink.last()->components().get<VitalsDataComponent>(), nullptr);
	stream.setEmitVitalsData(true);
	stream.work();
	ASSERT_TRUE(ecg());
	EXPECT_EQ(ecg()->size(), 1u);
}

TEST_F(FakeImageStreamGl, RunsOnItsWorkerThread)
{
	FakeImageStream stream(64, 48, 1, 1);
	stream.fps = 200.0;
	stream.setEmittedImageRepresentation(Representation::MemImage);
	FrameSink sink(stream);
	ASSERT_TRUE(stream.start());
	EXPECT_EQ(stream.currentState(), Stream::Running);
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return sink.count() >= 10; }));

	// Pausing stops the frames; resuming brings them back.
	ASSERT_TRUE(stream.pauseAsync().get());
	const std::size_t paused = sink.count();
	ASSERT_TRUE(stream.resumeAsync().get());
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return sink.count() >= paused + 5; }));
	ASSERT_TRUE(stream.stopAsync().get());
	ASSERT_TRUE(stream.closeAsync().get());

	const auto frame = sink.last();
	ASSERT_TRUE(frame);
	ASSERT_EQ(frame->size(), 1);
	EXPECT_TRUE(frame->images()[0]->hasMem());
	EXPECT_TRUE(sameDescriptor(frame->images()[0]->descriptor(), ImageDescriptor(PixelTypes::UByte, 64, 48, 1, 1)));
	// Counters run on: consecutive frames differ.
	std::lock_guard<std::mutex> lock(sink.mutex);
	const std::size_t n = sink.frames.size();
	EXPECT_NE(contentOf(*sink.frames[n - 1]->images()[0]), contentOf(*sink.frames[n - 2]->images()[0]));
}

// Deleted while it makes frames, many times over: the stream closes and ends its worker before
// any of its parts go (nothing reported; under ThreadSanitizer, no worker call meets a
// half-destroyed stream). Its subclasses do the same.
TEST(FakeImageStreamTeardownGl, DeletingARunningStreamEndsItsWorkerFirst)
{
	Quellmar::Test::LogCapture log(Log::Warning);
	for (int round = 0; round < 10; ++round)
	{
		std::unique_ptr<FakeImageStream> stream = round % 2 ? std::make_unique<FakeImageStream>(32, 24, 1, 1)
															: std::make_unique<ProbeFakeImageStream>(32, 24, 1, 1);
		stream->fps = 500.0;
		auto sink = std::make_unique<FrameSink>(*stream);
		ASSERT_TRUE(stream->start());
		ASSERT_TRUE(Quellmar::Test::waitFor([&] { return sink->count() >= 1 + static_cast<std::size_t>(round % 3); }));
		sink.reset();
		stream.reset();
	}
	EXPECT_TRUE(log.atLeast(Log::Error).empty()) << log.dump();
}

TEST_F(FakeImageStreamGl, MemoryImageConstructor)
{
	const ImageDescriptor d(PixelTypes::UByte, 6, 5, 1, 1);
	std::unique_ptr<MemImage> source = MemImage::create(d);
	std::memset(source->data(), 7, d.byteSize());
	ProbeFakeImageStream stream(*source);
	FrameSink sink(stream);
	EXPECT_EQ(stream.descriptor(), d);
	stream.work();
	EXPECT_EQ(contentOf(*sink.last()->images()[0]), std::vector<double>(30, 7.0));
	stream.work();
	EXPECT_EQ(contentOf(*sink.last()->images()[0]), cpuPattern(d, 1));
}
