/*
 * Checks the algorithm that copies a range of frames from a video file stream into an image set. A
 * test sets first frame, last frame and skip, calls compute, reads the status and collects the set
 * with takeOutput, which hands it over once. The coded videos carry a frame's index in its pixels,
 * so the tests can tell which frames arrived. The memory estimate instead depends on the image
 * that the stream cache shows for the stream. The algorithm refers to the stream, so the fixtures
 * release it before the stream is closed.
 */
#include "VideoFileTestSupport.h"

#include "host/core/DataList.h"
#include "host/core/Progress.h"
#include "host/core/Properties.h"
#include "host/image/MemImage.h"
#include "host/image/Selection.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TypedImage.h"
#include "processing/ImageStreamCache.h"
#include "stream/ImageStreamData.h"
#include "support/LogCapture.h"
#include "support/TestWait.h"
#include "video/VideoFileStream.h"
#include "video/VideoStreamExtractionAlgorithm.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace Quellmar::VideoFileTest
{
	namespace ExtractionTests
	{
		// Matched against the captured log, so rewording the message in the algorithm needs the
		// same change here.
		const char* const kEmptyBuffer = "VideoStreamExtractionAlgorithm: Cannot estimate memory requirement, stream buffer is empty";
		const char* const kNotPaused = "A VideoFileStream needs to be paused to safely extract frames";

		/// The decoded frame indices of an extracted image set.
		std::vector<int> indicesOf(const SharedImageSet& set)
		{
			std::vector<int> result;
			for (int i = 0; i < set.size(); ++i)
			{
				const MemImage* mem = set.mem(i);
				// An image without pixels in memory becomes -1, which no expected list contains,
				// so it shows as a mismatch instead of a null access.
				result.push_back(mem ? decodeFrameIndex(static_cast<const std::uint8_t*>(mem->data()), mem->width(), mem->height()) : -1);
			}
			return result;
		}

		// Moves the set out of the algorithm to the caller, so a second call for the same run
		// finds nothing. The cast gives null when the first entry is not a SharedImageSet, hence
		// the check after each call.
		std::unique_ptr<SharedImageSet> outputOf(VideoStreamExtractionAlgorithm& algorithm)
		{
			OwningDataList list = algorithm.takeOutput();
			return std::unique_ptr<SharedImageSet>(dynamic_cast<SharedImageSet*>(list.extractFirst().release()));
		}

		/// Emits one frame of its own on a stream (as a view would see it through the cache).
		void emitFrame(VideoFileStream& stream, int width, int height, int channels)
		{
			// The pixels are not filled in: only the size and channel count matter to the callers.
			auto image = TypedImage<std::uint8_t>::create(width, height, 1, channels);
			auto data = std::make_shared<ImageStreamData>(&stream, std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(image))));
			stream.signalNewData.emitSignal(data);
		}

		/// Waits until the stream's display set in the cache shows an image of that size.
		bool waitForShownSize(const StreamSharedImageSet& shown, int width, int height)
		{
			// Polls because the cache may take up an image some time after it was emitted. Until a
			// display set with an image exists, the condition is simply false.
			return Quellmar::Test::waitFor([&] {
				const SharedImage* image = shown.imageSet ? shown.imageSet->img(-1) : nullptr;
				return image && image->width() == width && image->height() == height;
			});
		}

		/// A stream whose stop can be made to fail (its capture thread then stays).
		class StubbornVideoFileStream : public VideoFileStream
		{
		public:
			// ImageStream is a virtual base: the most derived class constructs it.
			StubbornVideoFileStream()
				: ImageStream("Video File Stream")
			{
			}
			// failStop is cleared first, since closing could otherwise run into a stopImpl that
			// still refuses.
			~StubbornVideoFileStream() override
			{
				failStop = false;
				closeForDestruction();
			}

		public:
			// Atomic because the test sets it while the stream's own thread may be running.
			std::atomic<bool> failStop{false};

		protected:
			// When refusing, the base class is not called at all, so the capture really keeps
			// running and the reported failure is true.
			bool stopImpl() override { return failStop ? false : VideoFileStream::stopImpl(); }
		};
	}
	using namespace ExtractionTests;

	TEST(VideoStreamExtractionAlgorithm, IsOfferedForExactlyOneVideoFileStream)
	{
		ensureApplication();
		VideoFileStream a, b;
		DataList one;
		one.add(&a);
		DataList two;
		two.add(&a);
		two.add(&b);
		SharedImageSet notAStream;
		DataList other;
		other.add(&notAStream);
		// With a null second argument the call only answers whether the data fit; nothing is
		// created.
		EXPECT_TRUE(VideoStreamExtractionAlgorithm::createCompatible(one, nullptr));
		EXPECT_FALSE(VideoStreamExtractionAlgorithm::createCompatible(two, nullptr));
		EXPECT_FALSE(VideoStreamExtractionAlgorithm::createCompatible(other, nullptr));
		EXPECT_FALSE(VideoStreamExtractionAlgorithm::createCompatible(DataList(), nullptr));

		Algorithm* created = nullptr;
		ASSERT_TRUE(VideoStreamExtractionAlgorithm::createCompatible(one, &created));
		// The created algorithm belongs to the caller, so it is wrapped before any assertion can
		// leave the test.
		std::unique_ptr<Algorithm> owned(created);
		auto* algorithm = dynamic_cast<VideoStreamExtractionAlgorithm*>(owned.get());
		ASSERT_TRUE(algorithm);
		// The algorithm refers to the very stream that was passed in, which therefore has to
		// outlive it.
		EXPECT_EQ(&algorithm->stream(), &a);
		// Nothing computed yet: nothing to hand over.
		EXPECT_EQ(algorithm->takeOutput().size(), 0u);
	}

	TEST(VideoStreamExtractionAlgorithm, ParametersStartFromTheSelectionAndTravelInTheConfiguration)
	{
		ensureApplication();
		VideoFileStream stream;
		stream.setSelection(Selection::fromFirstLastSkip(5, 20, 2));
		VideoStreamExtractionAlgorithm algorithm(stream);
		EXPECT_EQ(algorithm.m_startFrame.value(), 5);
		EXPECT_EQ(algorithm.m_endFrame.value(), 20);
		EXPECT_EQ(algorithm.m_skip.value(), 2);

		// Counts signals of the skip parameter only. The new selection moves the end from 20 to 30
		// and leaves skip at 2, so the counter has to stay at 0.
		int changes = 0;
		auto connection = algorithm.m_skip.signalValueChanged.connect([&] { ++changes; });
		algorithm.setSelection(Selection::fromFirstLastSkip(5, 30, 2));
		EXPECT_EQ(algorithm.m_endFrame.value(), 30);
		EXPECT_EQ(changes, 0) << "an unchanged parameter announces nothing";
		connection->disconnect();

		Properties block;
		algorithm.configuration(&block);
		std::vector<std::string> names;
		for (auto* parameter : algorithm.parameters())
			names.push_back(parameter->name());
		// Pins both the names and their order. The names identify the parameters in a stored
		// configuration, so renaming one would affect existing configurations.
		EXPECT_EQ(names, (std::vector<std::string>{"startFrame", "endFrame", "skip"}));
		// The stream was given 20 as its last frame, so the 30 expected below has to arrive
		// through the block.
		VideoStreamExtractionAlgorithm copy(stream);
		copy.configure(&block);
		EXPECT_EQ(copy.m_startFrame.value(), 5);
		EXPECT_EQ(copy.m_endFrame.value(), 30);
		EXPECT_EQ(copy.m_skip.value(), 2);
	}

	class VideoStreamExtractionEstimate : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			ensureApplication();
			// The fixture opens the stream but shows no frame, so the display set starts without
			// an image and each test decides what the cache holds.
			stream = openStream(videoFile(codedVideo("avi", mpeg4(), 100)));
			ASSERT_TRUE(stream);
			// A view showing the stream holds its display set.
			shown = ImageStreamCache::ref().image(stream.get());
			algorithm = std::make_unique<VideoStreamExtractionAlgorithm>(*stream);
		}
		void TearDown() override
		{
			// The algorithm goes first because it refers to the stream. Waiting on closeAsync then
			// ensures the close has finished before the stream is destroyed.
			algorithm.reset();
			shown.reset();
			if (stream)
				stream->closeAsync().get();
		}
		// Leaves the three parameters set after returning, so a later compute() works on the range
		// of the last estimate.
		std::uint64_t estimate(int first, int last, int skip)
		{
			algorithm->m_startFrame.setValue(first);
			algorithm->m_endFrame.setValue(last);
			algorithm->m_skip.setValue(skip);
			return algorithm->estimateMemoryRequirement();
		}

		std::unique_ptr<VideoFileStream> stream;
		StreamSharedImageSet shown;
		std::unique_ptr<VideoStreamExtractionAlgorithm> algorithm;
	};

	TEST_F(VideoStreamExtractionEstimate, IsZeroWithAnErrorWhileTheCacheHoldsNoFrameOfTheStream)
	{
		Quellmar::Test::LogCapture log;
		EXPECT_EQ(estimate(0, 9, 0), 0u);
		EXPECT_EQ(log.count(Log::Error, "", kEmptyBuffer), 1);
	}

	TEST_F(VideoStreamExtractionEstimate, CountsFramesTimesTheBytesOfTheShownImage)
	{
		// Makes the open stream show one frame, which gives the estimate an image to measure.
		// Without the wait the cache could still be empty and the estimate 0.
		stream->setNextFrame(0);
		ASSERT_TRUE(waitForShownSize(shown, 128, 16));
		const std::uint64_t frameBytes = 128 * 16 * 3;
		struct Case
		{
			int first, last, skip;
			std::uint64_t frames;
		};
		// The frame count is (last - first + 1) / (skip + 1) in whole numbers: 0 to 9 with skip 1
		// gives 10 / 2 = 5, with skip 2 it gives 10 / 3 = 3, and with skip 20 it gives 10 / 21 =
		// 0.
		for (const Case& c : {Case{0, 9, 1, 5}, Case{0, 9, 2, 3}, Case{0, 9, 0, 10}, Case{4, 4, 0, 1}, Case{0, 9, 20, 0}})
			EXPECT_EQ(estimate(c.first, c.last, c.skip), c.frames * frameBytes) << c.first << " " << c.last << " " << c.skip;

		// Refused parameters: no division by zero, no negative estimate.
		Quellmar::Test::LogCapture log;
		// A skip of -1 would make the divisor skip + 1 zero.
		EXPECT_EQ(estimate(0, 9, -1), 0u);
		EXPECT_EQ(estimate(9, 0, 0), 0u);
		// One message for each of the two refused calls.
		EXPECT_EQ(log.atLeast(Log::Warning).size(), 2u) << log.dump();
		// From 0 to the largest int are 2^31 frames, one more than an int can hold, so the count
		// has to be widened before the 1 is added.
		EXPECT_EQ(estimate(0, std::numeric_limits<int>::max(), 0), (static_cast<std::uint64_t>(std::numeric_limits<int>::max()) + 1) * frameBytes);
	}

	// The warning threshold is strictly above 2 GiB: exactly 2^31 bytes warns nothing.
	TEST_F(VideoStreamExtractionEstimate, WarnsOnlyAboveTwoGibibytes)
	{
		// A 4-channel frame of the stream's size makes the image bytes a power of two (8192).
		emitFrame(*stream, 128, 16, 4);
		ASSERT_TRUE(waitForShownSize(shown, 128, 16));
		// Frames 0 to 262143 are 2^18, times 8192 = 2^13 bytes each, which is exactly 2^31.
		EXPECT_EQ(estimate(0, 262143, 0), 1ull << 31);
		{
			// Scoped to this block so that the warnings of the second run are counted by a capture
			// of their own.
			Quellmar::Test::LogCapture log;
			// Runs on the range set by the estimate just made. The range reaches far beyond the
			// file, so the extraction ends with the file's last frame and stays small.
			algorithm->compute();
			EXPECT_EQ(algorithm->status(), Algorithm::StatusSuccess);
			EXPECT_TRUE(log.atLeast(Log::Warning).empty()) << log.dump();
		}
		// One more frame adds 8192 bytes, the smallest step above the threshold with this image
		// size.
		EXPECT_EQ(estimate(0, 262144, 0), (1ull << 31) + 8192);
		Quellmar::Test::LogCapture log;
		algorithm->compute();
		EXPECT_EQ(log.count(Log::Warning, "", "Stream extraction will consume up to 5.00002GB of memory"), 1) << log.dump();
		EXPECT_EQ(log.count(Log::Warning, "", "If you want to stop extraction prematurely, press cancel below the progress bar."), 1);
		// The warnings only inform: the file's 100 frames were extracted.
		auto set = outputOf(*algorithm);
		ASSERT_TRUE(set);
		EXPECT_EQ(set->size(), 100);
	}

	class VideoStreamExtraction : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			ensureApplication();
			// Long enough for ranges around frame 600 that playback, which starts at frame 0, does
			// not reach by itself during the short tests.
			stream = openStream(videoFile(codedVideo("mp4", h264(), 1500)));
			ASSERT_TRUE(stream);
			algorithm = std::make_unique<VideoStreamExtractionAlgorithm>(*stream);
		}
		void TearDown() override
		{
			// Same order as in the other fixture: the algorithm is released while its stream still
			// exists.
			algorithm.reset();
			if (stream)
				stream->closeAsync().get();
		}
		// Both ends are inclusive, and skip is the number of frames left out between two that are
		// taken.
		void setRange(int first, int last, int skip)
		{
			algorithm->m_startFrame.setValue(first);
			algorithm->m_endFrame.setValue(last);
			algorithm->m_skip.setValue(skip);
		}
		std::unique_ptr<VideoFileStream> stream;
		std::unique_ptr<VideoStreamExtractionAlgorithm> algorithm;
	};

	TEST_F(VideoStreamExtraction, CopiesTheSelectedFramesWithTheirTimeInTheFile)
	{
		FrameRecorder recorder(*stream, true);
		stream->setNextFrame(42);
		// Moving to frame 42 may itself publish an image. Clearing the recorder here makes the
		// later count of 0 speak for the extraction alone.
		recorder.clear();
		setRange(250, 262, 3);
		algorithm->compute();
		EXPECT_EQ(algorithm->status(), Algorithm::StatusSuccess);
		auto set = outputOf(*algorithm);
		ASSERT_TRUE(set);
		// A skip of 3 means a step of 4: 250, 254, 258, 262, where the last index is just inside
		// the range.
		EXPECT_EQ(indicesOf(*set), (std::vector<int>{250, 254, 258, 262}));
		// The times correspond to 25 frames per second: 250 / 25 = 10.0 and 262 / 25 = 10.48.
		EXPECT_DOUBLE_EQ(set->timestamp(0), 10.0);
		EXPECT_DOUBLE_EQ(set->timestamp(3), 10.48);
		const SharedImage* image = set->img(0);
		ASSERT_TRUE(image);
		EXPECT_EQ(image->width(), 128);
		EXPECT_EQ(image->height(), 16);
		EXPECT_EQ(image->channels(), 3);
		EXPECT_EQ(image->pixelType(), 5121);
		// Own copies: the frames differ from each other.
		EXPECT_NE(set->mem(0)->data(), set->mem(1)->data());

		// Nothing was published, the stream plays on where it was, the output goes once.
		EXPECT_EQ(recorder.count(), 0u);
		// Frame 42 had been shown, so 43 is due next, and the extraction has to put that position
		// back. lastFrame in contrast keeps the last index that was extracted.
		EXPECT_EQ(stream->nextFrame(), 43);
		EXPECT_EQ(stream->lastFrame(), 262);
		EXPECT_EQ(stream->currentState(), Stream::Open);
		EXPECT_EQ(algorithm->takeOutput().size(), 0u);
	}

	TEST_F(VideoStreamExtraction, ARunningStreamIsStoppedAndRestartedAndShowsTheFrameItWouldHaveShown)
	{
		FrameRecorder recorder(*stream, true);
		ASSERT_TRUE(stream->startAsync().get());
		// Waiting for a few frames makes sure that playback is under way when compute interrupts
		// it.
		ASSERT_TRUE(recorder.waitForCount(3));
		setRange(600, 609, 0);
		algorithm->compute();
		EXPECT_EQ(algorithm->status(), Algorithm::StatusSuccess);
		EXPECT_EQ(stream->currentState(), Stream::Running);
		// Taken after compute has returned, so two further frames prove that the stream really
		// delivers again and does not merely report Running.
		const std::size_t before = recorder.count();
		ASSERT_TRUE(recorder.waitForCount(before + 2));
		// Stopped before the recorder is read, so that the list of indices no longer grows during
		// the check.
		ASSERT_TRUE(stream->stopAsync().get());
		auto set = outputOf(*algorithm);
		ASSERT_TRUE(set);
		EXPECT_EQ(set->size(), 10);

		// The frames run on without a gap or a jump to the extracted stretch.
		const std::vector<int> indices = recorder.indices();
		// Playback began at frame 0, so entry k must be frame k. A frame lost or repeated around
		// the interruption, or one from 600 to 609, would break the row.
		for (std::size_t k = 0; k < indices.size(); ++k)
			EXPECT_EQ(indices[k], static_cast<int>(k)) << k;
	}

	TEST_F(VideoStreamExtraction, WithLoopingAnIndexBeyondTheEndYieldsFrameZero)
	{
		// The file holds frames 0 to 1499, so the range asks for two frames that do not exist.
		setRange(1498, 1501, 0);
		stream->setLooping(true);
		algorithm->compute();
		auto set = outputOf(*algorithm);
		ASSERT_TRUE(set);
		// Beyond the end a looping stream gives frame 0 each time; the index does not wrap, or
		// 1501 would give frame 1. The timestamp is that of frame 0 as well.
		EXPECT_EQ(indicesOf(*set), (std::vector<int>{1498, 1499, 0, 0}));
		EXPECT_DOUBLE_EQ(set->timestamp(2), 0.0);

		stream->setLooping(false);
		// The same algorithm runs a second time with unchanged parameters and must produce a new
		// output. Without looping, the two indices beyond the end are left out.
		algorithm->compute();
		set = outputOf(*algorithm);
		ASSERT_TRUE(set);
		EXPECT_EQ(indicesOf(*set), (std::vector<int>{1498, 1499}));
		EXPECT_EQ(stream->numFrames(), 1500);
	}

	TEST_F(VideoStreamExtraction, ACancelledTaskEndsAfterTheCurrentFrame)
	{
		Progress progress;
		std::vector<Progress::TaskState> seen;
		auto connection = progress.signalChanged.connect([&] {
			const auto tasks = progress.tasks();
			if (!tasks.empty())
			{
				seen.push_back(tasks.front());
				// The check on cancelled keeps the handler from cancelling again if cancel()
				// itself signals a change.
				if (tasks.front().currentStep == 3 && !tasks.front().cancelled)
					progress.cancel();
			}
		});
		algorithm->setProgress(&progress);
		setRange(10, 19, 0);
		algorithm->compute();
		// Disconnected before the results are read, so the handler cannot touch seen any more.
		connection->disconnect();
		// Cancelling is not an error: the frames copied so far are kept, here 10, 11 and 12
		// because the cancel came at step 3.
		EXPECT_EQ(algorithm->status(), Algorithm::StatusSuccess);
		auto set = outputOf(*algorithm);
		ASSERT_TRUE(set);
		EXPECT_EQ(indicesOf(*set), (std::vector<int>{10, 11, 12}));
		ASSERT_FALSE(seen.empty());
		EXPECT_EQ(seen.front().text, "Extracting Frames...");
		// One step for each frame of the range 10 to 19, announced before the first frame is
		// copied.
		EXPECT_EQ(seen.front().steps, 10);
		EXPECT_TRUE(progress.tasks().empty()) << "the task ended with the extraction";
	}

	TEST_F(VideoStreamExtraction, RefusesANegativeSkipAndAnEndBeforeTheStart)
	{
		for (auto [first, last, skip] : {std::tuple{0, 9, -1}, std::tuple{9, 0, 0}})
		{
			// Created anew in each pass, so the single message is counted for each refused range
			// separately.
			Quellmar::Test::LogCapture log;
			setRange(first, last, skip);
			algorithm->compute();
			EXPECT_EQ(algorithm->status(), Algorithm::StatusError);
			EXPECT_EQ(log.atLeast(Log::Warning).size(), 1u) << log.dump();
			EXPECT_EQ(algorithm->takeOutput().size(), 0u);
		}
	}

	TEST(VideoStreamExtractionFailure, AStreamThatIsNotOpenGivesStatusErrorAndNoOutput)
	{
		ensureApplication();
		VideoFileStream stream;
		// Only the file name is set and the stream is never opened, so there is nothing to read
		// from.
		stream.setFilename(videoFile(codedVideo("avi", mpeg4(), 30)));
		VideoStreamExtractionAlgorithm algorithm(stream);
		algorithm.m_endFrame.setValue(5);
		Quellmar::Test::LogCapture log;
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::StatusError);
		EXPECT_EQ(algorithm.takeOutput().size(), 0u);
		EXPECT_EQ(log.count(Log::Error, "", kNotPaused), 1);
	}

	// A stream whose stop fails cannot be stopped for the extraction: the extraction is refused with
	// that reason before any frame is read, and the stream goes on running.
	TEST(VideoStreamExtractionFailure, AStreamWhoseStopFailedIsRefusedWithTheReasonAndRunsOn)
	{
		ensureApplication();
		StubbornVideoFileStream stream;
		stream.setFilename(videoFile(codedVideo("avi", mpeg4(), 30)));
		// Looping keeps the 30-frame video from reaching its end, and so from leaving Running by
		// itself, while the test goes on.
		stream.setLooping(true);
		ASSERT_TRUE(stream.startAsync().get());
		// Set only after the start has succeeded, so that the stream is Running when the
		// extraction asks it to stop.
		stream.failStop = true;
		VideoStreamExtractionAlgorithm algorithm(stream);
		algorithm.m_endFrame.setValue(5);
		Quellmar::Test::LogCapture log;
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::StatusError);
		EXPECT_EQ(algorithm.takeOutput().size(), 0u);
		EXPECT_EQ(log.count(Log::Error, "", "VideoStreamExtractionAlgorithm: the video could not be stopped for the extraction; it is Running. "
											"Stop it, then extract again."), 1) << log.dump();
		// This message belongs to an extraction that was attempted on an unsuitable stream. Its
		// absence shows that the refusal came earlier.
		EXPECT_EQ(log.count(Log::Error, "", kNotPaused), 0) << "no extraction was tried";
		EXPECT_EQ(stream.currentState(), Stream::Running);
		// Allowed to stop again, otherwise the close expected to succeed here could fail.
		stream.failStop = false;
		EXPECT_TRUE(stream.closeAsync().get());
	}

	// A paused stream is read as it is (a stop is taken only from Running): the frames come, and the
	// stream stays paused.
	TEST_F(VideoStreamExtraction, APausedStreamIsReadAsItIsAndStaysPaused)
	{
		ASSERT_TRUE(stream->startAsync().get());
		ASSERT_TRUE(stream->pauseAsync().get());
		// Both ends count, so 600 to 605 are six frames.
		setRange(600, 605, 0);
		algorithm->compute();
		EXPECT_EQ(algorithm->status(), Algorithm::StatusSuccess);
		auto set = outputOf(*algorithm);
		ASSERT_TRUE(set);
		EXPECT_EQ(set->size(), 6);
		// The stream must not be restarted: only one that was Running before goes back to Running.
		EXPECT_EQ(stream->currentState(), Stream::Paused);
	}

	TEST(VideoStreamExtractionFailure, AFrameWhoseReadFailsIsLeftOut)
	{
		ensureApplication();
		// 128 rows: half of the file then lies well past the AVI header (about 6 KB).
		const std::string complete = videoFile(codedVideo("avi", mpeg4(), 100, 128));
		// Cutting at half the size keeps the beginning of the file with its header, so the stream
		// still opens, but the later frames have no data.
		auto stream = openStream(truncatedCopy(complete, "cut_half_coded_128x128_100.avi", fileSize(complete) / 2));
		ASSERT_TRUE(stream);
		VideoStreamExtractionAlgorithm algorithm(*stream);
		algorithm.m_endFrame.setValue(99);
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::StatusSuccess);
		auto set = outputOf(algorithm);
		ASSERT_TRUE(set);
		// How many frames survive depends on how the encoder spread the bytes, so only the bounds
		// are fixed: at least one, but fewer than the 100 asked for.
		ASSERT_GT(set->size(), 0);
		EXPECT_LT(set->size(), 100);
		// The stream's own frame count must agree with the number of frames that could be read.
		EXPECT_EQ(stream->numFrames(), set->size());
	}
}
