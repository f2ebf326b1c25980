#include "stream/Substream.h"

#include "StreamGroupTestSupport.h"
#include "StreamWithOrWithoutWorker.h"
#include "support/BusyCore.h"
#include "support/EntryWaitWatch.h"
#include "support/LogCapture.h"
#include "support/TestLatch.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

// Every way into a stream is known to its destruction (docs/architecture.md, "Entries and the
// destruction"):
// - Another thread's request waits for the emission of a state that a slot holds, and that slot
//   destroys the stream: the request is turned away (its transition, not begun, is undone and it is
//   answered false), the destruction waits for it to leave, and nothing freed is touched.
// - A restart (stop, close, open and start, one way in) beside a destruction on another thread,
//   begun in the slot of each of its steps: the destruction waits for the step under way and the
//   restart is turned away before its next step; nothing freed is touched.
// - A group's member whose own stop settles in the state of its proxy stream, started again
//   meanwhile from another thread, answers by where it settled.
// A hang ends the process (a bounded failure).
using namespace std::chrono_literals;
using namespace Quellmar;

namespace stream_entries
{
	struct WaitingRequestCase
	{
		std::string name;
		/// The stream has a worker (a simulated tracking stream) or not (a passive one).
		bool worker;
		/// The state in whose slot the stream is destroyed: announced by the first request on the
		/// worker (or on the test's thread for a stream without one).
		Stream::State destroyAt;
		/// The request that brings the stream there from Running (start: from Closed).
		Stream::Request first;
		/// The request of the other thread, which waits for that slot's emission.
		Stream::Request waiting;
	};

	std::ostream& operator<<(std::ostream& out, const WaitingRequestCase& row) { return out << row.name; }

	/// Runs `call` on a thread of its own and waits for it; a call that has not returned within
	/// 20 s ends the process (`what` says which).
	void onItsOwnThread(const std::function<void()>& call, const std::string& what)
	{
		std::atomic<bool> returned{false};
		std::thread thread([&] {
			call();
			returned = true;
		});
		Quellmar::Test::endProcessUnless([&] { return returned.load(); }, 20s, what);
		thread.join();
	}

	class StreamDestroyedBesideAWaitingRequest : public ::testing::TestWithParam<WaitingRequestCase>
	{
	};

	TEST_P(StreamDestroyedBesideAWaitingRequest, TheRequestIsTurnedAwayAndAnswered)
	{
		const WaitingRequestCase& row = GetParam();
		Quellmar::Test::LogCapture log(Log::Error);
		Quellmar::Test::EntryWaitWatch watch;
		Stream* stream = Quellmar::Test::makeStreamWithOrWithoutWorker(row.worker, "Destroyed beside a waiting request").release();
		if (row.first != Stream::Request::Start)
		{
			ASSERT_TRUE(stream->startAsync().get());
		}
		watch.watch(stream);
		std::atomic<bool> destroyed{false};
		std::atomic<bool> asked{false};
		std::shared_future<bool> waiting;
		std::thread other;
		stream->signalStateChanged.connect([&](Stream::StateChange change) {
			if (change.newState != row.destroyAt || destroyed.load())
				return;
			// The other thread's request comes while this slot holds the emission of the state.
			other = std::thread([&] {
				watch.onlyThisThread();
				waiting = stream->requestAsync(row.waiting);
				asked = true;
			});
			EXPECT_TRUE(watch.waitForAWaiter([&] { return asked.load(); })) << "the other thread's request neither waited nor was answered";
			EXPECT_GT(watch.waits(), 0) << "the other thread's request waits for this emission";
			destroyed = true;
			delete stream;
		});
		onItsOwnThread([&] { stream->requestAsync(row.first).get(); }, row.name + ": the request whose slot destroyed the stream never returned");
		ASSERT_TRUE(destroyed.load());
		Quellmar::Test::endProcessUnless([&] { return asked.load(); }, 20s, row.name + ": the other thread's request never returned");
		other.join();
		ASSERT_TRUE(Quellmar::Test::waitReady(waiting));
		EXPECT_FALSE(waiting.get()) << "turned away before its transition began";
		EXPECT_TRUE(log.atLeast(Log::Error).empty()) << log.dump();
	}

	INSTANTIATE_TEST_SUITE_P(
		Streams, StreamDestroyedBesideAWaitingRequest,
		::testing::Values(WaitingRequestCase{"WorkerRunningStop", true, Stream::Running, Stream::Request::Start, Stream::Request::Stop},
						  WaitingRequestCase{"WorkerRunningClose", true, Stream::Running, Stream::Request::Start, Stream::Request::Close},
						  WaitingRequestCase{"WorkerOpenStart", true, Stream::Open, Stream::Request::Stop, Stream::Request::Start},
						  WaitingRequestCase{"WithoutWorkerRunningPause", false, Stream::Running, Stream::Request::Start, Stream::Request::Pause},
						  WaitingRequestCase{"WithoutWorkerOpenClose", false, Stream::Open, Stream::Request::Stop, Stream::Request::Close}),
		[](const ::testing::TestParamInfo<WaitingRequestCase>& info) { return info.param.name; });

	/// Rows: the transitional state of the restart's step (`at`) in whose slot another thread
	/// deletes the stream (announced on the worker, or on the restarting thread without one).
	class StreamRestartedBesideADestruction : public ::testing::TestWithParam<Quellmar::Test::WorkerRow>
	{
	};

	// The threads share one core, and the restarting thread is lowered: once the entry the
	// destruction waits for has left, the destruction runs on ahead of the restart.
	TEST_P(StreamRestartedBesideADestruction, TheDestructionWaitsForTheStepAndTurnsTheRestAway)
	{
		const Quellmar::Test::WorkerRow& row = GetParam();
		const Quellmar::Test::BusyCore core(0);
		Stream* stream = Quellmar::Test::makeStreamWithOrWithoutWorker(row.worker, "Restarted beside its destruction").release();
		ASSERT_TRUE(stream->startAsync().get());
		Quellmar::Test::EntryWaitWatch watch;
		Quellmar::Test::TestLatch destroyNow;
		std::atomic<bool> deleted{false};
		// Made here, at the normal policy, before the restart's thread is lowered.
		std::thread destroying([&] {
			destroyNow.wait(30s);
			watch.onlyThisThread();
			delete stream;
			deleted = true;
		});
		Quellmar::Test::LogCapture log(Log::Error);
		std::atomic<bool> triggered{false};
		stream->signalStateChanged.connect([&](Stream::StateChange change) {
			if (change.newState != row.at || triggered.exchange(true))
				return;
			// Deleted on another thread while this step is under way: held here until that
			// destruction waits for what is inside the stream.
			watch.watch(stream);
			destroyNow.open();
			EXPECT_TRUE(watch.waitForAWaiter([&] { return deleted.load(); })) << "the destruction neither waited nor returned";
			EXPECT_FALSE(deleted.load()) << "the destruction went on while the restart's step was under way";
		});
		bool restarted = true;
		onItsOwnThread(
			[&] {
				core.yieldToOthers();
				restarted = stream->restart();
			},
			row.name + ": the restart beside the destruction never returned");
		ASSERT_TRUE(triggered.load());
		Quellmar::Test::endProcessUnless([&] { return deleted.load(); }, 20s, row.name + ": the destruction beside the restart never returned");
		destroying.join();
		if (row.at != Stream::Starting)
		{
			EXPECT_FALSE(restarted) << "turned away before its next step";
		}
		EXPECT_TRUE(log.atLeast(Log::Error).empty()) << log.dump();
	}

	INSTANTIATE_TEST_SUITE_P(Streams, StreamRestartedBesideADestruction,
							 ::testing::Values(Quellmar::Test::WorkerRow{"WorkerStopping", true, Stream::Stopping},
											   Quellmar::Test::WorkerRow{"WorkerClosing", true, Stream::Closing},
											   Quellmar::Test::WorkerRow{"WorkerOpening", true, Stream::Opening},
											   Quellmar::Test::WorkerRow{"WorkerStarting", true, Stream::Starting},
											   Quellmar::Test::WorkerRow{"WithoutWorkerStopping", false, Stream::Stopping},
											   Quellmar::Test::WorkerRow{"WithoutWorkerClosing", false, Stream::Closing},
											   Quellmar::Test::WorkerRow{"WithoutWorkerOpening", false, Stream::Opening},
											   Quellmar::Test::WorkerRow{"WithoutWorkerStarting", false, Stream::Starting}),
							 Quellmar::Test::workerRowName);

	/// A member whose stop, once its proxy stream has stopped, holds (`hold`) before it returns.
	class HeldStopMember : public Substream<Quellmar::Test::TestStream>
	{
	public:
		using Substream<Quellmar::Test::TestStream>::Substream;
		~HeldStopMember() override { closeForDestruction(); }

		std::function<void()> hold;

	protected:
		bool stopImpl() override
		{
			const bool stopped = Substream<Quellmar::Test::TestStream>::stopImpl();
			if (hold)
				hold();
			return stopped;
		}
	};

	// The member's own stop passes the stop on to the proxy stream and settles in the state the
	// proxy stream is in when it returns: another thread starts the group again meanwhile.
	TEST(GroupMemberAnswer, AStopThatSettlesRunningIsAnsweredFalse)
	{
		Quellmar::Test::TestGroup group;
		ASSERT_TRUE(group.startAsync().get());
		HeldStopMember member(&group, "Member");
		ASSERT_TRUE(member.startAsync().get());
		ASSERT_EQ(member.currentState(), Stream::Running);
		Quellmar::Test::TestLatch proxyStopped;
		Quellmar::Test::TestLatch startedAgain;
		member.hold = [&] {
			proxyStopped.open();
			startedAgain.wait(30s);
		};
		std::shared_future<bool> stop = member.stopAsync();
		ASSERT_TRUE(proxyStopped.wait(30s));
		EXPECT_TRUE(group.startAsync().get());
		startedAgain.open();
		ASSERT_TRUE(Quellmar::Test::waitReady(stop));
		member.hold = nullptr;
		EXPECT_EQ(member.currentState(), Stream::Running) << "settled in its proxy stream's state";
		EXPECT_FALSE(stop.get()) << "a stop that left the member Running";
		ASSERT_TRUE(member.stopAsync().get());
		EXPECT_EQ(member.currentState(), Stream::Open);
	}
}
