#include "VideoFileTestSupport.h"

#include "host/core/ByteSize.h"
#include "host/core/CallbackGate.h"
#include "host/core/Log.h"
#include "host/core/StringUtils.h"
#include "host/image/Selection.h"
#include "support/LogCapture.h"
#include "support/TestWait.h"
#include "video/VideoFileStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <numeric>

namespace Quellmar::VideoFileTest
{
	namespace PlaybackTests
	{
		/// Plays `stream` from its current position and waits until it has stopped by itself.
		bool playToTheEnd(VideoFileStream& stream, std::chrono::milliseconds timeout = std::chrono::seconds(60))
		{
			bool started = false;
			if (!resultWithin(stream.startAsync(), started) || !started)
				return false;
			return waitForState(stream, Stream::Open, timeout);
		}

		std::vector<int> range(int first, int last)
		{
			std::vector<int> r(static_cast<std::size_t>(last - first + 1));
			std::iota(r.begin(), r.end(), first);
			return r;
		}
	}
	using namespace PlaybackTests;

	// A 50-frame 320x240 file at 25 fps plays every frame once, paced 40 ms apart, and ends in
	// Open showing its last frame.
	TEST(VideoFileStream, PlaysEveryFramePacedAtTheFileRateAndStopsInOpenAtTheEnd)
	{
		const std::string path = videoFile({"testsrc2_320x240_25_50.avi", "testsrc2=s=320x240:r=25", 50, mpeg4()});
		auto stream = openStream(path);
		ASSERT_TRUE(stream);
		EXPECT_EQ(stream->numFrames(), 50);
		EXPECT_EQ(stream->size(), 50);
		EXPECT_EQ(stream->frameWidth(), 320);
		EXPECT_EQ(stream->frameHeight(), 240);
		EXPECT_DOUBLE_EQ(stream->nominalFps(), 25.0);

		FrameRecorder recorder(*stream, false);
		const auto requested = static_cast<std::uint64_t>(
			std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
		ASSERT_TRUE(playToTheEnd(*stream));
		const auto frames = recorder.frames();
		ASSERT_EQ(frames.size(), 50u);
		for (std::size_t k = 0; k < frames.size(); ++k)
		{
			EXPECT_EQ(frames[k].deviceTimestamp, k * 40) << k;
			EXPECT_EQ(frames[k].width, 320);
			EXPECT_EQ(frames[k].height, 240);
			EXPECT_EQ(frames[k].channels, 3);
			EXPECT_EQ(frames[k].pixelType, 5121);
			EXPECT_NE(frames[k].thread, std::this_thread::get_id());
		}
		// Absolute deadlines counted from the first read, which follows the start request: frame
		// k is never read before k periods of 40 ms have passed since the request. A late frame
		// (a busy machine) is followed by frames back to back until the reader has caught up, so
		// the file takes its 49 periods from the first frame on and little more (starting the
		// reader, its GL context among it, is not counted: it may take long on a loaded machine).
		for (std::size_t k = 0; k < frames.size(); ++k)
			EXPECT_GE(frames[k].arrivalTimestamp + 1, requested + k * 40) << k;
#ifndef __SANITIZE_THREAD__   // instrumented decoding can be slower than the file's rate: no catching up there
		EXPECT_LE(frames.back().arrivalTimestamp - frames.front().arrivalTimestamp, 49u * 40u + 2000u);
#endif

		EXPECT_EQ(stream->currentState(), Stream::Open);
		EXPECT_EQ(stream->lastFrame(), 49);
		EXPECT_EQ(stream->focus(), 49);
		EXPECT_EQ(stream->numFrames(), 50);
		EXPECT_TRUE(stream->closeAsync().get());
	}

	TEST(VideoFileStreamPeer, FrameCountAgreesWithFfprobe)
	{
		const std::string path = videoFile({"testsrc2_320x240_25_50.avi", "testsrc2=s=320x240:r=25", 50, mpeg4()});
		const ProgramResult probe = runProgram({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
			"stream=nb_read_frames,width,height,r_frame_rate", "-of", "default=noprint_wrappers=1", path});
		ASSERT_EQ(probe.exitCode, 0) << probe.err;
		EXPECT_NE(probe.out.find("nb_read_frames=50"), std::string::npos) << probe.out;
		EXPECT_NE(probe.out.find("width=320"), std::string::npos) << probe.out;
		EXPECT_NE(probe.out.find("r_frame_rate=25/1"), std::string::npos) << probe.out;

		auto stream = openStream(path);
		ASSERT_TRUE(stream);
		FrameRecorder recorder(*stream, false);
		ASSERT_TRUE(playToTheEnd(*stream));
		EXPECT_EQ(recorder.count(), 50u);
		EXPECT_EQ(stream->numFrames(), 50);
	}

	TEST(VideoFileStream, ConvertsToRgb)
	{
		const std::string path = videoFile({"red_64x48_25_5.mp4", "color=c=red:s=64x48:r=25", 5, h264()});
		auto stream = openStream(path);
		ASSERT_TRUE(stream);
		FrameRecorder recorder(*stream, false);
		stream->setNextFrame(2);
		ASSERT_EQ(recorder.count(), 1u);
		const Frame frame = recorder.frames().front();
		EXPECT_GE(frame.centre[0], 240);
		EXPECT_LE(frame.centre[1], 15);
		EXPECT_LE(frame.centre[2], 15);
		EXPECT_EQ(frame.thread, std::this_thread::get_id());
	}

	// Every codec and container of the table plays its frames in order, each the right frame.
	TEST(VideoFileStream, PlaysMpeg4AndH264InAviMkvAndMp4FrameExactly)
	{
		const std::vector<TestVideoDescription> videos = {codedVideo("avi", mpeg4(), 30), codedVideo("mkv", mpeg4(), 30),
			codedVideo("mp4", mpeg4(), 30), codedVideo("avi", h264(), 30), codedVideo("mkv", h264(), 30), codedVideo("mp4", h264(), 30)};
		for (const TestVideoDescription& video : videos)
		{
			SCOPED_TRACE(video.name);
			auto stream = std::make_unique<UnpacedVideoFileStream>();
			stream->setFilename(videoFile(video));
			ASSERT_TRUE(stream->openAsync().get());
			EXPECT_EQ(stream->numFrames(), 30);
			FrameRecorder recorder(*stream, true);
			ASSERT_TRUE(playToTheEnd(*stream));
			EXPECT_EQ(recorder.indices(), range(0, 29));
			EXPECT_EQ(stream->numFrames(), 30);
			// Seeks land on the frame asked for, key frame or not.
			recorder.clear();
			for (int frame : {17, 5, 29, 0, 13})
				stream->setNextFrame(frame);
			EXPECT_EQ(recorder.indices(), (std::vector<int>{17, 5, 29, 0, 13}));
		}
	}

	TEST(VideoFileStream, LoopingContinuesWithFrameZeroAndAStartAfterTheEndPlaysFromZero)
	{
		auto stream = openStream(videoFile(codedVideo("avi", mpeg4(), 25)));
		ASSERT_TRUE(stream);
		FrameRecorder recorder(*stream, true);

		ASSERT_TRUE(playToTheEnd(*stream));
		EXPECT_EQ(recorder.indices(), range(0, 24));
		EXPECT_EQ(stream->nextFrame(), 25);

		// A start after the end plays from 0 again; with looping frame 0 follows frame 24.
		recorder.clear();
		stream->setLooping(true);
		ASSERT_TRUE(stream->startAsync().get());
		ASSERT_TRUE(recorder.waitForCount(30));
		ASSERT_TRUE(stream->stopAsync().get());
		const auto frames = recorder.frames();
		for (std::size_t k = 0; k < 30; ++k)
		{
			EXPECT_EQ(frames[k].index, static_cast<int>(k % 25)) << k;
			EXPECT_EQ(frames[k].deviceTimestamp, (k % 25) * 40) << k;
		}
		EXPECT_EQ(stream->currentState(), Stream::Open);
	}

	class VideoFileStreamSeeks : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			stream = openStream(videoFile(codedVideo("mp4", h264(), 1500)));
			ASSERT_TRUE(stream);
			ASSERT_EQ(stream->numFrames(), 1500);
			recorder = std::make_unique<FrameRecorder>(*stream, true);
		}
		void TearDown() override
		{
			recorder.reset();
			if (stream)
			{
				EXPECT_TRUE(stream->closeAsync().get());
			}
		}
		std::unique_ptr<VideoFileStream> stream;
		std::unique_ptr<FrameRecorder> recorder;
	};

	TEST_F(VideoFileStreamSeeks, WhilePausedASeekReadsAndPublishesTheClampedFrameAtOnce)
	{
		ASSERT_TRUE(stream->startAsync().get());
		ASSERT_TRUE(stream->pauseAsync().get());
		ASSERT_EQ(stream->currentState(), Stream::Paused);
		recorder->clear();

		stream->setNextFrame(1505);
		EXPECT_EQ(recorder->count(), 0u);
		EXPECT_EQ(stream->nextFrame(), 1499);

		stream->setNextFrame(1500);
		ASSERT_EQ(recorder->count(), 1u);
		EXPECT_EQ(recorder->frames()[0].index, 1499);
		EXPECT_EQ(recorder->frames()[0].deviceTimestamp, 1499u * 40u);
		EXPECT_EQ(recorder->frames()[0].thread, std::this_thread::get_id());
		EXPECT_EQ(stream->lastFrame(), 1499);
		EXPECT_EQ(stream->focus(), 1499);

		stream->setNextFrame(-3);
		ASSERT_EQ(recorder->count(), 2u);
		EXPECT_EQ(recorder->frames()[1].index, 0);
		EXPECT_EQ(stream->focus(), 0);

		EXPECT_TRUE(stream->reset());
		EXPECT_EQ(recorder->count(), 3u);

		// Resuming plays on from the frame after the one shown.
		recorder->clear();
		stream->setNextFrame(700);
		recorder->clear();
		ASSERT_TRUE(stream->resumeAsync().get());
		ASSERT_TRUE(recorder->waitForCount(3));
		ASSERT_TRUE(stream->stopAsync().get());
		EXPECT_EQ(recorder->indices()[0], 701);
		EXPECT_EQ(recorder->indices()[1], 702);
	}

	TEST_F(VideoFileStreamSeeks, FocusSeeksOnlyWhenItMovesAwayFromTheFrameShown)
	{
		stream->setFocus(300);
		ASSERT_EQ(recorder->count(), 1u);
		EXPECT_EQ(recorder->frames()[0].index, 300);
		EXPECT_EQ(stream->focus(), 300);

		// The current focus again: nothing happens.
		stream->setFocus(300);
		EXPECT_EQ(recorder->count(), 1u);

		// Beyond the end: clamped to the last frame.
		stream->setFocus(4000);
		ASSERT_EQ(recorder->count(), 2u);
		EXPECT_EQ(recorder->frames()[1].index, 1499);
		EXPECT_EQ(stream->focus(), 1499);

		// A focus that lands on the frame read last reads nothing.
		stream->Selectable::setFocus(12);
		stream->setFocus(1499);
		EXPECT_EQ(recorder->count(), 2u);
		EXPECT_EQ(stream->focus(), 1499);
	}

	TEST_F(VideoFileStreamSeeks, OfTwoSeeksDuringOneReadTheLaterWins)
	{
		// The read logs "read frame N" at trace level before it advances to the next frame; the
		// log sink holds the capture thread right there while this thread seeks twice.
		const Log::Level previousLevel = Log::globalLevel();
		Log::setGlobalLevel(Log::Trace);
		std::mutex mutex;
		std::condition_variable changed;
		bool reading = false;
		bool sought = false;
		Log::Sink previousSink = Log::setSink([&](const Log::Record& record) {
			if (record.message != "read frame 10")
				return;
			std::unique_lock<std::mutex> lock(mutex);
			reading = true;
			changed.notify_all();
			changed.wait_for(lock, std::chrono::seconds(20), [&] { return sought; });
		});
		stream->setNextFrame(5);
		recorder->clear();
		ASSERT_TRUE(stream->startAsync().get());
		bool held = false;
		{
			std::unique_lock<std::mutex> lock(mutex);
			held = changed.wait_for(lock, std::chrono::seconds(20), [&] { return reading; });
		}
		if (held)
		{
			stream->setNextFrame(40);
			stream->setNextFrame(60);
		}
		{
			std::lock_guard<std::mutex> lock(mutex);
			sought = true;
		}
		changed.notify_all();
		const bool enough = held && recorder->waitForCount(9);
		stream->stopAsync().get();
		Log::setSink(previousSink);
		Log::setGlobalLevel(previousLevel);
		ASSERT_TRUE(held);
		ASSERT_TRUE(enough);
		const std::vector<int> indices = recorder->indices();
		EXPECT_EQ(std::vector<int>(indices.begin(), indices.begin() + 9), (std::vector<int>{6, 7, 8, 9, 10, 60, 61, 62, 63}));
	}

	TEST_F(VideoFileStreamSeeks, SeeksFromAnotherThreadWhilePlayingAreTakenAtTheNextRead)
	{
		ASSERT_TRUE(stream->startAsync().get());
		ASSERT_TRUE(recorder->waitForCount(2));
		std::thread seeker([&] { stream->setNextFrame(1000); });
		seeker.join();
		const std::size_t before = recorder->count();
		ASSERT_TRUE(recorder->waitForCount(before + 3));
		ASSERT_TRUE(stream->stopAsync().get());
		const auto indices = recorder->indices();
		const auto it = std::find(indices.begin(), indices.end(), 1000);
		ASSERT_NE(it, indices.end());
		ASSERT_LT(it + 1, indices.end());
		EXPECT_EQ(*(it + 1), 1001);
		// Before the seek the frames ran in order from 0.
		EXPECT_EQ(std::vector<int>(indices.begin(), indices.begin() + 2), (std::vector<int>{0, 1}));
	}

	TEST(VideoFileStream, PlaySelectedPlaysTheSelectionWithAndWithoutLooping)
	{
		auto stream = openStream(videoFile(codedVideo("mkv", h264(), 40)));
		ASSERT_TRUE(stream);
		FrameRecorder recorder(*stream, true);
		stream->setPlaySelected(true);
		stream->setSelection(Selection::fromFirstLastSkip(10, 20));

		// From frame 0: 10 to 20, then the stream stops itself.
		ASSERT_TRUE(playToTheEnd(*stream));
		EXPECT_EQ(recorder.indices(), range(10, 20));
		EXPECT_EQ(stream->nextFrame(), 21);

		// A new start stops at once: the next frame lies after the selection.
		recorder.clear();
		ASSERT_TRUE(playToTheEnd(*stream));
		EXPECT_EQ(recorder.count(), 0u);

		// Moved back before the selection, with looping: 10 .. 20, then 10 again.
		stream->setPlaySelected(false);
		stream->setNextFrame(3);
		stream->setPlaySelected(true);
		stream->setLooping(true);
		recorder.clear();
		ASSERT_TRUE(stream->startAsync().get());
		ASSERT_TRUE(recorder.waitForCount(14));
		ASSERT_TRUE(stream->stopAsync().get());
		std::vector<int> expected = range(10, 20);
		expected.insert(expected.end(), {10, 11, 12});
		const auto indices = recorder.indices();
		EXPECT_EQ(std::vector<int>(indices.begin(), indices.begin() + 14), expected);
	}

	TEST(VideoFileStream, PlaySelectedWithAGappedSelectionSeeksToEachFrame)
	{
		auto stream = openStream(videoFile(codedVideo("mp4", h264(), 40)));
		ASSERT_TRUE(stream);
		FrameRecorder recorder(*stream, true);
		stream->setPlaySelected(true);
		stream->setSelection(Selection::fromIndices({3, 7, 9}));
		stream->setNextFrame(0);
		recorder.clear();
		ASSERT_TRUE(playToTheEnd(*stream));
		EXPECT_EQ(recorder.indices(), (std::vector<int>{3, 7, 9}));

		stream->setNextFrame(0);
		recorder.clear();
		stream->setLooping(true);
		ASSERT_TRUE(stream->startAsync().get());
		ASSERT_TRUE(recorder.waitForCount(7));
		ASSERT_TRUE(stream->stopAsync().get());
		const auto indices = recorder.indices();
		EXPECT_EQ(std::vector<int>(indices.begin(), indices.begin() + 7), (std::vector<int>{3, 7, 9, 3, 7, 9, 3}));
	}

	TEST(VideoFileStream, PlaySelectedWithAnEmptySelectionStopsAtOnce)
	{
		auto stream = openStream(videoFile(codedVideo("mp4", h264(), 40)));
		ASSERT_TRUE(stream);
		FrameRecorder recorder(*stream, true);
		stream->setPlaySelected(true);
		stream->setSelection(Selection());
		ASSERT_TRUE(playToTheEnd(*stream));
		EXPECT_EQ(recorder.count(), 0u);
		EXPECT_EQ(stream->currentState(), Stream::Open);
	}

	TEST(VideoFileStream, DescribesPositionRateAndSelection)
	{
		// 30000/1001 frames per second print as "30".
		auto ntsc = openStream(videoFile({"testsrc2_64x48_ntsc_10.avi", "testsrc2=s=64x48:r=30000/1001", 10, mpeg4()}));
		ASSERT_TRUE(ntsc);
		EXPECT_EQ(ntsc->describe(), "Position 0:00.000, frame 1/10, resolution 64x48, 30 nominal FPS");

		// A paused stream with one frame selected: the position text.
		auto hd = openStream(videoFile({"color_1920x1080_25_12.mp4", "color=c=blue:s=1920x1080:r=25", 12, h264()}));
		ASSERT_TRUE(hd);
		hd->setNextFrame(5);
		hd->setSelection(Selection::fromIndices({5}));
		EXPECT_EQ(hd->describe(), "Position 0:00.200, frame 6/12, resolution 1920x1080, 25 nominal FPS");
		// Ten selected frames: the selection's duration and RGB memory.
		hd->setSelection(Selection::fromFirstLastSkip(0, 9));
		EXPECT_EQ(hd->describe(), "Selection 0:00.400, 10 frames, " + ByteSize::toString(10ull * 1920 * 1080 * 3));
		EXPECT_EQ(hd->describe(), "Selection 0:00.400, 10 frames, 59.3 MiB");
		EXPECT_EQ(hd->describeSegment(10), hd->describe());
	}

	TEST(VideoFileStream, DescribesARunningStreamWithItsMeasuredRate)
	{
		auto stream = openStream(videoFile(codedVideo("avi", mpeg4(), 25)));
		ASSERT_TRUE(stream);
		stream->setLooping(true);
		ASSERT_TRUE(stream->startAsync().get());
		// Until the rate is measured the text names both rates.
		EXPECT_TRUE(String::contains(stream->describe(), "nominal FPS , ")) << stream->describe();
		const bool measured = Quellmar::Test::waitFor([&] { return String::endsWith(stream->describe(), ", 25 FPS"); }, std::chrono::seconds(20));
		EXPECT_TRUE(measured) << stream->describe();
		EXPECT_TRUE(String::startsWith(stream->describe(), "Position ")) << stream->describe();
		ASSERT_TRUE(stream->stopAsync().get());
		EXPECT_TRUE(String::endsWith(stream->describe(), ", 25 nominal FPS")) << stream->describe();
	}

	// A start straight from Closed opens the file first: the capture thread must wait for that
	// start's outcome, not end because the stream is not yet Starting when it looks.
	TEST(VideoFileStream, AStartFromClosedOpensAndPlays)
	{
		const std::string path = videoFile(codedVideo("mkv", mpeg4(), 30));
		for (int round = 0; round < 8; ++round)
		{
			SCOPED_TRACE(round);
			auto stream = std::make_unique<UnpacedVideoFileStream>();
			stream->setFilename(path);
			FrameRecorder recorder(*stream, true);
			ASSERT_TRUE(stream->startAsync().get());
			EXPECT_TRUE(recorder.waitForCount(3));
			EXPECT_TRUE(stream->stopAsync().get());
		}
	}

	// A file that reports no frame rate plays unpaced; its stamps are the decoder's positions and
	// its texts show an unknown duration (no division by zero).
	TEST(VideoFileStream, AFileWithoutRatePlaysUnpacedStampedWithTheDecoderPosition)
	{
		auto stream = std::make_unique<UnpacedVideoFileStream>();
		stream->setFilename(videoFile(codedVideo("mkv", h264(), 40)));
		ASSERT_TRUE(stream->openAsync().get());
		EXPECT_EQ(stream->nominalFps(), 0.0);
		FrameRecorder recorder(*stream, true);
		ASSERT_TRUE(playToTheEnd(*stream));
		const auto frames = recorder.frames();
		ASSERT_EQ(frames.size(), 40u);
		for (std::size_t k = 1; k < frames.size(); ++k)
			EXPECT_GE(frames[k].deviceTimestamp, frames[k - 1].deviceTimestamp) << k;
		// The positions of the file's 25 fps frames where the decoder knows them.
		EXPECT_EQ(frames[0].deviceTimestamp, 0u);
		EXPECT_EQ(frames[10].deviceTimestamp, 400u);
		// Unpaced: frames follow each other as fast as they decode, not 40 ms apart (a loaded or
		// instrumented machine may delay a few of them).
		int quick = 0;
		for (std::size_t k = 1; k < frames.size(); ++k)
			quick += frames[k].arrivalTimestamp - frames[k - 1].arrivalTimestamp < 25 ? 1 : 0;
		EXPECT_GE(quick, 30);

		stream->setSelection(Selection::fromIndices({4}));
		EXPECT_EQ(stream->describe(), "Position --:--, frame 40/40, resolution 128x16, 0 nominal FPS");
		EXPECT_EQ(stream->describeSegment(10), "Selection --:--, 10 frames, 60.0 KiB");
	}

	// A read that fails at index i leaves frames 0 .. i - 1: the count becomes i.
	TEST(VideoFileStream, AFailingReadLowersTheFrameCountToTheFailingIndex)
	{
		const std::string complete = videoFile(codedVideo("mkv", h264(), 100));
		const std::string cut = truncatedCopy(complete, "cut_half_coded_100.mkv", fileSize(complete) / 2);
		auto stream = std::make_unique<UnpacedVideoFileStream>();
		stream->setFilename(cut);
		ASSERT_TRUE(stream->openAsync().get());
		EXPECT_EQ(stream->numFrames(), 100) << "the cut file still announces the whole length";
		FrameRecorder recorder(*stream, true);
		ASSERT_TRUE(playToTheEnd(*stream));
		const int played = static_cast<int>(recorder.count());
		ASSERT_GT(played, 5);
		ASSERT_LT(played, 100);
		EXPECT_EQ(recorder.indices(), range(0, played - 1));
		EXPECT_EQ(stream->numFrames(), played);
		EXPECT_EQ(stream->lastFrame(), played - 1);

		// With looping the frame after the last one that exists is frame 0.
		stream->setLooping(true);
		stream->setNextFrame(played - 2);
		recorder.clear();
		ASSERT_TRUE(stream->startAsync().get());
		ASSERT_TRUE(recorder.waitForCount(4));
		ASSERT_TRUE(stream->stopAsync().get());
		const auto indices = recorder.indices();
		EXPECT_EQ(std::vector<int>(indices.begin(), indices.begin() + 3), (std::vector<int>{played - 1, 0, 1}));
	}

	namespace PlaybackTests
	{
		/// A stream whose seeks throw once armed, as a decoder that fails to seek does.
		class ThrowingSeekStream : public VideoFileStream
		{
		public:
			// ImageStream is a virtual base: the most derived class constructs it.
			ThrowingSeekStream()
				: ImageStream("Video File Stream")
			{
			}
			~ThrowingSeekStream() override { closeForDestruction(); }

			std::atomic<bool> failSeeks{false};

		protected:
			void seekCapture(int frame) override
			{
				if (failSeeks)
					throw std::runtime_error("seek to " + std::to_string(frame) + " refused");
				VideoFileStream::seekCapture(frame);
			}
		};
	}

	namespace PlaybackTests
	{
		/// A stream whose capture thread, once armed, holds in the seek to `holdAt` until the stop
		/// has ended the thread: the frame it then reads meets a stop before it goes out.
		class HeldSeekStream : public VideoFileStream
		{
		public:
			HeldSeekStream()
				: ImageStream("Video File Stream")
			{
			}
			~HeldSeekStream() override { closeForDestruction(); }

			std::atomic<int> holdAt{-1};
			std::atomic<bool> held{false};

		protected:
			void seekCapture(int frame) override
			{
				VideoFileStream::seekCapture(frame);
				if (frame != holdAt.load())
					return;
				held = true;
				Quellmar::Test::waitFor([] { return Threading::CallbackGate::threadEnded(); }, std::chrono::seconds(30));
			}
		};
	}

	// A stop that ends the capture thread after it read a frame and before the frame went out:
	// that frame is not lost, the next start shows it first.
	TEST(VideoFileStream, AFrameReadAsTheStopBeganIsShownFirstAfterTheRestart)
	{
		HeldSeekStream stream;
		stream.setFilename(videoFile(codedVideo("mkv", h264(), 40)));
		ASSERT_TRUE(stream.openAsync().get());
		FrameRecorder recorder(stream, true);
		ASSERT_TRUE(stream.startAsync().get());
		ASSERT_TRUE(recorder.waitForCount(2));
		stream.holdAt = 20;
		std::thread([&] { stream.setNextFrame(20); }).join();
		ASSERT_TRUE(Quellmar::Test::waitFor([&] { return stream.held.load(); }, std::chrono::seconds(30)));
		ASSERT_TRUE(stream.stopAsync().get());
		const std::vector<int> beforeTheStop = recorder.indices();
		EXPECT_EQ(std::count(beforeTheStop.begin(), beforeTheStop.end(), 20), 0);
		EXPECT_EQ(stream.nextFrame(), 20);

		stream.holdAt = -1;
		recorder.clear();
		ASSERT_TRUE(stream.startAsync().get());
		ASSERT_TRUE(recorder.waitForCount(2));
		ASSERT_TRUE(stream.stopAsync().get());
		const std::vector<int> afterTheRestart = recorder.indices();
		EXPECT_EQ(std::vector<int>(afterTheRestart.begin(), afterTheRestart.begin() + 2), (std::vector<int>{20, 21}));
	}

	// A seek that throws on the capture thread ends playback like a failed read: its text is
	// logged and the stream stops, rather than staying Running and sending nothing. On a
	// seeker's own thread the exception reaches the seeker.
	TEST(VideoFileStream, ASeekThatThrowsStopsPlaybackWithItsTextLogged)
	{
		ThrowingSeekStream stream;
		stream.setFilename(videoFile(codedVideo("mkv", h264(), 40)));
		ASSERT_TRUE(stream.openAsync().get());
		FrameRecorder recorder(stream, true);
		stream.setNextFrame(3);
		ASSERT_EQ(recorder.indices(), std::vector<int>{3});

		stream.failSeeks = true;
		EXPECT_THROW(stream.setNextFrame(20), std::runtime_error);
		EXPECT_EQ(recorder.count(), 1u);

		// A successor is read without seeking; playing on at 25 fps, the seek to 30 then throws.
		stream.setNextFrame(4);
		ASSERT_EQ(recorder.indices(), (std::vector<int>{3, 4}));
		Quellmar::Test::LogCapture log;
		ASSERT_TRUE(stream.startAsync().get());
		ASSERT_TRUE(recorder.waitForCount(4));
		std::thread([&] { stream.setNextFrame(30); }).join();
		ASSERT_TRUE(waitForState(stream, Stream::Open, std::chrono::seconds(30))) << Stream::stateToString(stream.currentState());
		EXPECT_TRUE(log.containsFragment("seek to 30 refused")) << log.dump();
		const std::vector<int> indices = recorder.indices();
		EXPECT_EQ(std::count(indices.begin(), indices.end(), 30), 0);
		EXPECT_EQ(stream.currentState(), Stream::Open);
	}

	TEST(VideoFileStream, OpeningAgainKeepsAnOpenCaptureAndAReopenedFilePlaysOnFromWhereItWas)
	{
		auto stream = openStream(videoFile(codedVideo("avi", mpeg4(), 30)));
		ASSERT_TRUE(stream);
		EXPECT_TRUE(stream->openAsync().get());
		FrameRecorder recorder(*stream, true);
		stream->setNextFrame(10);
		ASSERT_TRUE(stream->closeAsync().get());
		EXPECT_EQ(stream->nextFrame(), 11);

		// The reopened capture decodes from the start: frame 11 must be sought, not just read.
		ASSERT_TRUE(stream->openAsync().get());
		recorder.clear();
		ASSERT_TRUE(stream->startAsync().get());
		ASSERT_TRUE(recorder.waitForCount(2));
		ASSERT_TRUE(stream->stopAsync().get());
		EXPECT_EQ(recorder.indices()[0], 11);
		EXPECT_EQ(recorder.indices()[1], 12);
	}

	TEST(VideoFileStream, ClosingReleasesTheFileAndAnnouncesTheEnd)
	{
		auto stream = openStream(videoFile(codedVideo("avi", mpeg4(), 30)));
		ASSERT_TRUE(stream);
		int ended = 0;
		auto connection = stream->signalStreamEnded.connect([&] { ++ended; });
		ASSERT_TRUE(stream->startAsync().get());
		ASSERT_TRUE(stream->closeAsync().get());
		EXPECT_EQ(ended, 1);
		EXPECT_FALSE(stream->reset());
		// No capture: seeks do nothing.
		FrameRecorder recorder(*stream, true);
		stream->setNextFrame(3);
		EXPECT_EQ(recorder.count(), 0u);
		connection->disconnect();
	}

	TEST(VideoFileStream, IsAnImageStreamNamedAfterItsKind)
	{
		VideoFileStream stream;
		EXPECT_EQ(stream.name(), "Video File Stream");
		EXPECT_EQ(stream.kind(), Data::Kind::ImageStream);
		EXPECT_TRUE(stream.supportsPausing());
		EXPECT_EQ(stream.threadingMode(), Stream::WorkerThread);
		EXPECT_EQ(stream.numFrames(), 0);
		EXPECT_FALSE(stream.looping());
		stream.setLooping(true);
		EXPECT_TRUE(stream.looping());
		stream.setFilename("/x/y.mp4");
		EXPECT_EQ(stream.filename(), "/x/y.mp4");
	}
}
