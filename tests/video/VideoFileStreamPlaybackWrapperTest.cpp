#include "VideoFileTestSupport.h"

#include "host/algorithm/SelectionWidget.h"
#include "host/image/SharedImageSet.h"
#include "host/core/QtHelpers.h"
#include "support/TestWait.h"
#include "video/VideoFileStream.h"
#include "video/VideoFileStreamPlaybackWrapper.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

namespace Quellmar::VideoFileTest
{
	namespace WrapperTests
	{
		/// Counts the refresh callbacks and where they ran.
		struct Refreshes
		{
			std::atomic<int> calls{0};
			std::atomic<int> offGuiThread{0};
			std::vector<Stream::State> statesSeen;   ///< GUI thread only
			const Stream* stream = nullptr;

			std::function<void()> callback()
			{
				return [this] {
					++calls;
					if (!QtHelpers::isMainThread())
						++offGuiThread;
					if (stream)
						statesSeen.push_back(stream->currentState());
				};
			}
		};

		/// A stream whose start fails.
		class RefusingVideoFileStream : public VideoFileStream
		{
		public:
			// ImageStream is a virtual base: the most derived class constructs it.
			RefusingVideoFileStream()
				: ImageStream("Video File Stream")
			{
			}
			~RefusingVideoFileStream() override { closeForDestruction(); }

		protected:
			bool startImpl() override { return false; }
		};

		/// Lets queued calls reach the GUI thread for a while.
		void processEventsFor(std::chrono::milliseconds duration)
		{
			const auto end = std::chrono::steady_clock::now() + duration;
			Quellmar::Test::waitFor([&] { return std::chrono::steady_clock::now() >= end; }, duration + std::chrono::seconds(1));
		}
	}
	using namespace WrapperTests;

	TEST(VideoFileStreamPlaybackWrapper, SupportsVideoFileStreamsOnly)
	{
		ensureApplication();
		VideoFileStreamPlaybackWrapper wrapper;
		VideoFileStream stream;
		SharedImageSet other;
		EXPECT_FALSE(wrapper.supported(nullptr));
		EXPECT_FALSE(wrapper.supported(&other));
		EXPECT_TRUE(wrapper.supported(&stream));

		// Other data is treated as unsupported by every operation.
		EXPECT_FALSE(wrapper.running(&other));
		EXPECT_FALSE(wrapper.start(&other));
		EXPECT_FALSE(wrapper.stop(nullptr));
		EXPECT_FALSE(wrapper.looping(&other));
		wrapper.setLooping(&other, true);
		wrapper.setPlaySelected(nullptr, true);

		wrapper.setLooping(&stream, true);
		EXPECT_TRUE(wrapper.looping(&stream));
		EXPECT_TRUE(stream.looping());
		wrapper.setPlaySelected(&stream, true);
		EXPECT_TRUE(stream.playSelected());
	}

	TEST(VideoFileStreamPlaybackWrapper, StartsAndStopsAndReportsTheTransitions)
	{
		ensureApplication();
		VideoFileStreamPlaybackWrapper wrapper;
		auto stream = openStream(videoFile(codedVideo("avi", mpeg4(), 30)));
		ASSERT_TRUE(stream);
		wrapper.setLooping(stream.get(), true);
		EXPECT_FALSE(wrapper.running(stream.get()));
		// The core reports a request whose target the stream is in already as done.
		EXPECT_TRUE(wrapper.stop(stream.get())) << "an open stream is where a stop leads";
		EXPECT_EQ(stream->currentState(), Stream::Open);
		EXPECT_TRUE(wrapper.start(stream.get()));
		EXPECT_TRUE(wrapper.running(stream.get()));
		EXPECT_TRUE(wrapper.start(stream.get())) << "a running stream is where a start leads";
		EXPECT_TRUE(wrapper.stop(stream.get()));
		EXPECT_FALSE(wrapper.running(stream.get()));
		EXPECT_EQ(stream->currentState(), Stream::Open);
	}

	// The callback runs on the GUI thread: once per frame while the GUI keeps up, and once more
	// when the stream stops itself at the end of the file.
	TEST(VideoFileStreamPlaybackWrapper, RefreshesOnTheGuiThreadForEveryFrameAndEveryEntryIntoOpen)
	{
		ensureApplication();
		VideoFileStreamPlaybackWrapper wrapper;
		auto stream = std::make_unique<VideoFileStream>();
		stream->setFilename(videoFile(codedVideo("avi", mpeg4(), 25)));
		Refreshes refreshes;
		refreshes.stream = stream.get();
		wrapper.setUpdateGuiCallback(stream.get(), refreshes.callback());

		// Opening enters Open.
		ASSERT_TRUE(stream->openAsync().get());
		ASSERT_TRUE(Quellmar::Test::waitFor([&] { return refreshes.calls == 1; }));

		FrameRecorder recorder(*stream, true);
		ASSERT_TRUE(wrapper.start(stream.get()));
		ASSERT_TRUE(waitForState(*stream, Stream::Open));
		processEventsFor(std::chrono::milliseconds(200));
		EXPECT_EQ(recorder.count(), 25u);
		EXPECT_EQ(refreshes.offGuiThread, 0);
		// A widget that keeps up sees every frame; a burst (a busy GUI thread, a loaded machine)
		// is merged into one refresh, never repeated.
		EXPECT_GE(refreshes.calls, 1 + 10);
		EXPECT_LE(refreshes.calls, 1 + 25 + 1);
		ASSERT_FALSE(refreshes.statesSeen.empty());
		EXPECT_EQ(refreshes.statesSeen.back(), Stream::Open) << "the last refresh follows the stop at the end";

		// A seek on the GUI thread of a stopped stream refreshes at once.
		const int before = refreshes.calls;
		stream->setNextFrame(3);
		EXPECT_EQ(refreshes.calls, before + 1);

		wrapper.setUpdateGuiCallback(nullptr, {});
	}

	TEST(VideoFileStreamPlaybackWrapper, AFailedStartRefreshesWhenTheStreamReturnsToOpen)
	{
		ensureApplication();
		VideoFileStreamPlaybackWrapper wrapper;
		RefusingVideoFileStream stream;
		stream.setFilename(videoFile(codedVideo("avi", mpeg4(), 25)));
		ASSERT_TRUE(stream.openAsync().get());
		Refreshes refreshes;
		wrapper.setUpdateGuiCallback(&stream, refreshes.callback());
		EXPECT_FALSE(wrapper.start(&stream));
		EXPECT_EQ(stream.currentState(), Stream::Open);
		EXPECT_TRUE(Quellmar::Test::waitFor([&] { return refreshes.calls == 1; }));
		processEventsFor(std::chrono::milliseconds(50));
		EXPECT_EQ(refreshes.calls, 1);
		wrapper.setUpdateGuiCallback(nullptr, {});
	}

	TEST(VideoFileStreamPlaybackWrapper, RebindingStopsTheRefreshesOfTheFirstStream)
	{
		ensureApplication();
		VideoFileStreamPlaybackWrapper wrapper;
		auto first = openStream(videoFile(codedVideo("avi", mpeg4(), 25)));
		auto second = openStream(videoFile(codedVideo("mp4", h264(), 40)));
		ASSERT_TRUE(first && second);
		Refreshes fromFirst, fromSecond;
		wrapper.setUpdateGuiCallback(first.get(), fromFirst.callback());
		first->setNextFrame(1);
		EXPECT_EQ(fromFirst.calls, 1);

		wrapper.setUpdateGuiCallback(second.get(), fromSecond.callback());
		first->setLooping(true);
		ASSERT_TRUE(first->startAsync().get());
		second->setNextFrame(2);
		processEventsFor(std::chrono::milliseconds(300));
		EXPECT_EQ(fromFirst.calls, 1);
		EXPECT_EQ(fromSecond.calls, 1);

		// Bound to data that is no video file stream: no refreshes from anyone.
		SharedImageSet other;
		wrapper.setUpdateGuiCallback(&other, fromSecond.callback());
		second->setNextFrame(3);
		processEventsFor(std::chrono::milliseconds(100));
		EXPECT_EQ(fromSecond.calls, 1);
		ASSERT_TRUE(first->stopAsync().get());
	}

	TEST(VideoFileStreamPlaybackWrapper, AFrameQueuedBeforeARebindingIsNotShownAfterIt)
	{
		ensureApplication();
		VideoFileStreamPlaybackWrapper wrapper;
		auto first = openStream(videoFile(codedVideo("avi", mpeg4(), 25)));
		ASSERT_TRUE(first);
		Refreshes fromFirst, fromSecond;
		wrapper.setUpdateGuiCallback(first.get(), fromFirst.callback());
		// Published on another thread: queued for the GUI thread, which is busy here.
		std::thread seeker([&] { first->setNextFrame(4); });
		seeker.join();
		wrapper.setUpdateGuiCallback(first.get(), fromSecond.callback());
		processEventsFor(std::chrono::milliseconds(100));
		EXPECT_EQ(fromFirst.calls, 0);
		EXPECT_EQ(fromSecond.calls, 0);
		first->setNextFrame(5);
		EXPECT_EQ(fromSecond.calls, 1) << "the new binding is not blocked by the old pending call";
		wrapper.setUpdateGuiCallback(nullptr, {});
	}

	TEST(VideoFileStreamPlaybackWrapper, ADeletedStreamIsLeftAloneByTheNextBinding)
	{
		ensureApplication();
		VideoFileStreamPlaybackWrapper wrapper;
		auto first = openStream(videoFile(codedVideo("avi", mpeg4(), 25)));
		auto second = openStream(videoFile(codedVideo("avi", mpeg4(), 25)));
		ASSERT_TRUE(first && second);
		Refreshes refreshes;
		wrapper.setUpdateGuiCallback(first.get(), refreshes.callback());
		std::thread seeker([&] { first->setNextFrame(4); });
		seeker.join();
		first.reset();
		processEventsFor(std::chrono::milliseconds(100));
		EXPECT_EQ(refreshes.calls, 0) << "no refresh for a stream deleted since";
		wrapper.setUpdateGuiCallback(second.get(), refreshes.callback());
		second->setNextFrame(1);
		EXPECT_EQ(refreshes.calls, 1);
		wrapper.setUpdateGuiCallback(nullptr, {});
	}
}
