// Ways into a stream that a slot's destruction must know, with the owners of the table
// EndedInItsOwnCallbackNet (docs/architecture.md, "Entries and the destruction"):
// - The end that a close's hook found (a playback's, a video file's released capture), announced
//   by the close on `signalStreamEnded`: a slot there destroys the stream. The close is answered
//   and touches nothing of the freed stream.
// - A playback's `reset()` announces Open again; a slot there lets another thread start the
//   playback and destroys it while that start waits for the slot's emission: neither waits for
//   the other.
// - A video file played once asks for its own stop from its capture thread at its end, while a
//   slot of Running on the worker destroys the stream: the capture thread's stop gives up and the
//   destruction joins that thread.
// A hang ends the process (a bounded failure).

#include "OwnCallbackEndingStreamRow.h"

#include "recording/PlaybackImageStream.h"
#include "stream/Stream.h"

#include "support/EntryWaitWatch.h"
#include "support/LogCapture.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace Quellmar::Test
{
	/// A row of the table closed from Running (started) or from Open (opened only). Outside the
	/// unnamed namespace: the test's fixture derives from a type of it.
	struct EndOfCloseCase
	{
		std::string row;
		bool running;
	};

	namespace
	{
		/// A fresh owner of the table's row `name` (a stream row of the stream core or of video).
		std::unique_ptr<CallbackOwner> makeRow(const std::string& name)
		{
			std::vector<CallbackOwnerCase> rows = own_callback_stream_rows::streamRows();
			for (CallbackOwnerCase& row : OwnCallbackEndingVideoRows::videoRows())
				rows.push_back(std::move(row));
			for (const CallbackOwnerCase& row : rows)
				if (row.name == name)
				{
					std::unique_ptr<CallbackOwner> owner = row.make();
					// Nothing of the row's own holds its callbacks back.
					owner->startSeen();
					return owner;
				}
			ADD_FAILURE() << "no row " << name;
			return nullptr;
		}

		std::string endOfCloseName(const ::testing::TestParamInfo<EndOfCloseCase>& info)
		{
			return info.param.row + (info.param.running ? "FromRunning" : "FromOpen");
		}
	}

	class StreamDestroyedInTheEndOfItsClose : public ::testing::TestWithParam<EndOfCloseCase>
	{
	};

	TEST_P(StreamDestroyedInTheEndOfItsClose, TheCloseIsAnsweredAndTouchesNothingFreed)
	{
		LogCapture log(Log::Error);
		std::unique_ptr<CallbackOwner> owner = makeRow(GetParam().row);
		ASSERT_TRUE(owner);
		Stream* stream = owner->stream();
		ASSERT_TRUE((GetParam().running ? stream->startAsync() : stream->openAsync()).get());
		std::atomic<bool> destroyed{false};
		CallbackOwner* raw = owner.get();
		stream->signalStreamEnded.connect([&, raw] {
			if (!destroyed.exchange(true))
				raw->destroy();
		});
		std::shared_future<bool> closed = stream->closeAsync();
		endProcessUnless([&] { return closed.wait_for(0s) == std::future_status::ready; }, 20s,
						 GetParam().row + ": the close in whose end's slot the stream was destroyed never returned");
		EXPECT_TRUE(destroyed.load()) << "the close announced the end";
		EXPECT_FALSE(closed.get()) << "the destruction took the close over";
		owner.reset();
		EXPECT_EQ(unnamedErrors(log, {}), "") << log.dump();
	}

	INSTANTIATE_TEST_SUITE_P(Streams, StreamDestroyedInTheEndOfItsClose,
							 ::testing::Values(EndOfCloseCase{"PlaybackImageStreamDataClose", false}, EndOfCloseCase{"PlaybackImageStreamDataClose", true},
											   EndOfCloseCase{"PlaybackTrackingStreamDataClose", true}, EndOfCloseCase{"VideoFileFrameClose", true}),
							 endOfCloseName);

	TEST(StreamDestroyedInTheSlotOfItsReset, BesideAStartThatWaitsForThatSlot)
	{
		LogCapture log(Log::Error);
		EntryWaitWatch watch;
		std::unique_ptr<CallbackOwner> owner = makeRow("PlaybackImageStreamDataStop");
		ASSERT_TRUE(owner);
		auto* playback = dynamic_cast<PlaybackImageStream*>(owner->stream());
		ASSERT_NE(playback, nullptr);
		ASSERT_TRUE(playback->openAsync().get());
		watch.watch(playback);
		std::atomic<bool> asked{false};
		std::atomic<bool> destroyed{false};
		std::shared_future<bool> started;
		std::thread starting;
		CallbackOwner* raw = owner.get();
		playback->signalStateChanged.connect([&, raw](Stream::StateChange change) {
			if (change.previousState != Stream::Open || change.newState != Stream::Open || destroyed.exchange(true))
				return;
			starting = std::thread([&] {
				watch.onlyThisThread();
				started = playback->startAsync();
				asked = true;
			});
			EXPECT_TRUE(watch.waitForAWaiter([&] { return asked.load(); }));
			EXPECT_GT(watch.waits(), 0) << "the start waits for the emission of the reset's Open";
			raw->destroy();
		});
		std::atomic<bool> reset{false};
		std::thread resetting([&] {
			playback->reset();
			reset = true;
		});
		endProcessUnless([&] { return reset.load(); }, 20s, "the reset in whose slot the playback was destroyed beside a start never returned");
		resetting.join();
		ASSERT_TRUE(destroyed.load());
		endProcessUnless([&] { return asked.load(); }, 20s, "the start beside the destruction never returned");
		starting.join();
		endProcessUnless([&] { return started.wait_for(0s) == std::future_status::ready; }, 20s, "the start beside the destruction was never answered");
		EXPECT_FALSE(started.get()) << "turned away before its transition began";
		owner.reset();
		EXPECT_EQ(unnamedErrors(log, {}), "") << log.dump();
	}

	TEST(VideoFileEndingItselfBesideItsDestruction, TheCaptureThreadsStopGivesUp)
	{
		LogCapture log(Log::Error);
		EntryWaitWatch watch;
		std::unique_ptr<CallbackOwner> owner = makeRow("VideoFileOnceStop");
		ASSERT_TRUE(owner);
		Stream* stream = owner->stream();
		watch.watch(stream);
		std::atomic<bool> destroyed{false};
		std::atomic<bool> onWorker{false};
		CallbackOwner* raw = owner.get();
		stream->signalStateChanged.connect([&, raw](Stream::StateChange change) {
			if (change.newState != Stream::Running || !stream->callbackGate().isOwnThread() || destroyed.load())
				return;
			onWorker = true;
			// The file's three frames pass meanwhile; at its end the capture thread asks for its stop.
			EXPECT_TRUE(watch.waitForAWaiter([] { return false; })) << "the capture thread's stop waits for the emission of Running";
			raw->destroy();
			destroyed = true;
		});
		std::shared_future<bool> started = stream->startAsync();
		endProcessUnless([&] { return destroyed.load(); }, 20s, "the video file destroyed in the slot of Running while it ends itself never was");
		endProcessUnless([&] { return started.wait_for(0s) == std::future_status::ready; }, 20s, "the start whose slot destroyed the video file never returned");
		EXPECT_TRUE(onWorker.load());
		owner.reset();
		EXPECT_EQ(unnamedErrors(log, {}), "") << log.dump();
	}
}
