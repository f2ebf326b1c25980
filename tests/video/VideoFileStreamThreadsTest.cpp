#include "VideoFileTestSupport.h"

#include "host/image/Selection.h"
#include "support/TestWait.h"
#include "video/VideoFileStream.h"

#include <gtest/gtest.h>

#include <random>

// Stops, pauses and closes while frames are being published, with seeks and status queries
// from other threads at the same time (run these under the tsan preset as well).
namespace Quellmar::VideoFileTest
{
	namespace ThreadTests
	{
		/// Waits for a request's result within the time-out; a hang fails the test.
		bool settle(const std::shared_future<bool>& future)
		{
			bool result = false;
			EXPECT_TRUE(resultWithin(future, result, std::chrono::seconds(60))) << "a request hangs";
			return result;
		}
	}
	using namespace ThreadTests;

	TEST(VideoFileStreamThreads, StopsPausesAndClosesDuringPublicationWhileOthersSeek)
	{
		UnpacedVideoFileStream stream;
		stream.setFilename(videoFile(codedVideo("mkv", h264(), 60)));
		stream.setLooping(true);
		ASSERT_TRUE(settle(stream.openAsync()));

		// A slot that asks the stream for its status on the publishing thread.
		std::atomic<int> published{0};
		auto connection = stream.signalNewData.connect([&](std::shared_ptr<const StreamData>) {
			++published;
			(void)stream.describe();
			(void)stream.selection();
		});

		std::atomic<bool> done{false};
		std::vector<std::thread> seekers;
		for (unsigned t = 0; t < 2; ++t)
			seekers.emplace_back([&, t] {
				std::mt19937 random(t + 1);
				while (!done)
				{
					switch (random() % 5)
					{
						case 0: stream.setNextFrame(static_cast<int>(random() % 70)); break;
						case 1: stream.setFocus(static_cast<int>(random() % 70)); break;
						case 2: (void)stream.describe(); break;
						case 3: stream.setPlaySelected(random() % 4 == 0); break;
						default: stream.setSelection(Selection::fromFirstLastSkip(static_cast<int>(random() % 30), 40 + static_cast<int>(random() % 20)));
					}
					std::this_thread::yield();
				}
			});

		std::mt19937 random(99);
		for (int round = 0; round < 24; ++round)
		{
			const int before = published;
			settle(stream.startAsync());
			// Let some frames go (play-selected may end playback at once; that is fine).
			Quellmar::Test::waitFor([&] { return published >= before + 3 || stream.currentState() != Stream::Running; }, std::chrono::seconds(10));
			switch (round % 4)
			{
				case 0: settle(stream.stopAsync()); break;
				case 1:
					settle(stream.pauseAsync());
					stream.setNextFrame(static_cast<int>(random() % 60));
					settle(stream.resumeAsync());
					settle(stream.stopAsync());
					break;
				case 2:
					settle(stream.closeAsync());
					ASSERT_TRUE(settle(stream.openAsync()));
					break;
				default: settle(stream.stopAsync()); stream.reset();
			}
			ASSERT_TRUE(stream.isStateOneOf({Stream::Open, Stream::Closed})) << Stream::stateToString(stream.currentState());
		}
		done = true;
		for (auto& seeker : seekers)
			seeker.join();
		connection->disconnect();
		EXPECT_GT(published, 24);
		EXPECT_TRUE(settle(stream.closeAsync()));
	}

	// The owner may delete a playing stream at once: its destructor stops the capture thread.
	TEST(VideoFileStreamThreads, DestroyingAPlayingStreamStopsItsCaptureThread)
	{
		for (int round = 0; round < 5; ++round)
		{
			auto stream = std::make_unique<UnpacedVideoFileStream>();
			stream->setFilename(videoFile(codedVideo("mkv", h264(), 60)));
			stream->setLooping(round % 2 == 0);
			FrameRecorder recorder(*stream, false);
			ASSERT_TRUE(settle(stream->startAsync()));
			recorder.waitForCount(static_cast<std::size_t>(round * 7), std::chrono::seconds(10));
			stream.reset();
		}
	}
}
