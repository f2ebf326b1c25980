#include "StreamWithOrWithoutWorker.h"
#include "support/LogCapture.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

// A stream destroyed by a slot of a state its own close announces, on the thread that announces
// it: the transitional state (Closing) on the requesting thread before the transition runs, the
// intermediate state (Stopping) there for a stream without a worker or on the worker for one with
// a worker, and the final state. The close returns (the destruction does not wait for the
// transition that only this thread, further up, can end), touches nothing freed, and the
// destruction closes the stream itself, logging no error. A hang ends the process.
using namespace std::chrono_literals;
using namespace Quellmar;

namespace destroyed_in_request_slot
{
	struct RequestSlotCase
	{
		std::string name;
		bool worker;
		Stream::State destroyAt;
	};

	std::ostream& operator<<(std::ostream& out, const RequestSlotCase& row) { return out << row.name; }

	class StreamDestroyedInItsRequestSlot : public ::testing::TestWithParam<RequestSlotCase>
	{
	};

	TEST_P(StreamDestroyedInItsRequestSlot, TheCloseReturnsAndTheDestructionClosesIt)
	{
		const RequestSlotCase& row = GetParam();
		Quellmar::Test::LogCapture log(Log::Error);
		Stream* stream = Quellmar::Test::makeStreamWithOrWithoutWorker(row.worker, "Destroyed in its request's slot").release();
		ASSERT_TRUE(stream->startAsync().get());
		std::atomic<bool> destroyed{false};
		std::atomic<bool> onRequestingThread{false};
		std::thread::id requester;
		stream->signalStateChanged.connect([&](Stream::StateChange change) {
			if (change.newState != row.destroyAt || destroyed.exchange(true))
				return;
			onRequestingThread = std::this_thread::get_id() == requester;
			delete stream;
		});
		std::atomic<bool> returned{false};
		std::atomic<bool> answer{false};
		std::thread closing([&] {
			requester = std::this_thread::get_id();
			answer = stream->closeAsync().get();
			returned = true;
		});
		Quellmar::Test::endProcessUnless([&] { return returned.load(); }, 20s, "the close whose own " + Stream::stateToString(row.destroyAt) + " slot destroyed the stream never returned (" + row.name + ")");
		closing.join();
		EXPECT_TRUE(destroyed.load());
		// Closing is announced by the request itself, on its thread; a stream without a worker
		// announces every state there.
		if (row.destroyAt == Stream::Closing || !row.worker)
		{
			EXPECT_TRUE(onRequestingThread.load());
		}
		if (row.destroyAt == Stream::Closed)
		{
			EXPECT_TRUE(answer.load()) << "closed before the slot destroyed it";
		}
		EXPECT_TRUE(log.atLeast(Log::Error).empty()) << log.dump();
	}

	INSTANTIATE_TEST_SUITE_P(Streams, StreamDestroyedInItsRequestSlot,
							 ::testing::Values(RequestSlotCase{"WithoutWorkerAtClosing", false, Stream::Closing},
											   RequestSlotCase{"WithoutWorkerAtStopping", false, Stream::Stopping},
											   RequestSlotCase{"WithoutWorkerAtClosed", false, Stream::Closed},
											   RequestSlotCase{"TrackingAtClosing", true, Stream::Closing},
											   RequestSlotCase{"TrackingAtStopping", true, Stream::Stopping},
											   RequestSlotCase{"TrackingAtClosed", true, Stream::Closed}),
							 [](const ::testing::TestParamInfo<RequestSlotCase>& info) { return info.param.name; });
}
