#include "processing/BasicProcessingStream.h"
#include "simulated/FakeImageStream.h"
#include "stream/ImageStream.h"

#include "StreamGroupTestSupport.h"
#include "support/BusyCore.h"
#include "support/LogCapture.h"
#include "support/PassiveStream.h"
#include "support/TestLatch.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

// The destruction of a stream beside a transition of that stream that runs on another thread
// than the destroying one, outside the stream's gate, and beside the state of the stream it
// follows:
// - A stream without a worker closed on one thread, or a processing stream closed on its input's
//   worker (in a slot of the input's records, where its transitions run right there), and
//   destroyed on another thread while the close announces its last state (its future already
//   cleared): the destruction waits for that transition to return before the stream's parts go,
//   not only for its future. When that slot waits for the destroying thread, the destruction waits
//   for it all the same, without a limit, and says which thread it waits for.
// - A group's member whose own stop is queued for its worker while its proxy stream is closed:
//   the member takes the proxy stream's state through its state machine, and reports the state
//   its proxy stream is in once its stop has settled.
using namespace std::chrono_literals;
using namespace Quellmar;

namespace destruction_awaits_other_threads_transition
{
	/// A stream of the kind `Base` that notes when its destruction's close has returned, before
	/// its base parts go.
	template <class Base>
	class Noting : public Base
	{
	public:
		template <typename... Arguments>
		explicit Noting(std::atomic<bool>& closed, Arguments&&... arguments)
			: Base(std::forward<Arguments>(arguments)...)
			, m_closed(closed)
		{
		}
		~Noting() override
		{
			this->closeForDestruction();
			m_closed = true;
		}

	private:
		std::atomic<bool>& m_closed;
	};

	TEST(StreamDestroyedBesideAnotherThreadsTransition, WaitsForItsLastAnnouncement)
	{
		std::atomic<bool> closedForDestruction{false};
		auto* stream = new Noting<Quellmar::Test::PassiveStream<ImageStream>>(closedForDestruction, "Closed on another thread");
		ASSERT_TRUE(stream->startAsync().get());
		Quellmar::Test::TestLatch announcingClosed;
		std::atomic<bool> wentOn{false};
		stream->signalStateChanged.connect([&](Stream::StateChange change) {
			if (change.newState != Stream::Closed)
				return;
			announcingClosed.open();
			// The destruction must not go on meanwhile: nothing it could wait for comes, so this is
			// a bounded wait for what must not happen.
			wentOn = Quellmar::Test::waitFor([&] { return closedForDestruction.load(); }, 1s);
		});
		std::thread closing([&] { EXPECT_TRUE(stream->closeAsync().get()); });
		ASSERT_TRUE(announcingClosed.wait(30s));
		std::atomic<bool> destroyed{false};
		std::thread destroying([&] {
			delete stream;
			destroyed = true;
		});
		Quellmar::Test::endProcessUnless([&] { return destroyed.load(); }, 30s, "the destruction beside another thread's close never returned");
		destroying.join();
		closing.join();
		EXPECT_FALSE(wentOn.load()) << "the destruction went on while the close on another thread was still announcing its last state";
	}

	/// What `destroyBesideItsCloseOnItsInputsWorker` saw.
	struct BesideTheInputsWorker
	{
		/// The slot of Closed saw the destruction's close return while it waited.
		bool wentOn = false;
		bool closeAnswer = false;
	};

	/// A processing stream closed on its input's worker (in a slot of the input's records, where its
	/// transitions run right there), and destroyed on another thread while a slot of the close's
	/// Closed, there, waits up to `slotWait` for the destruction's close to have returned. With
	/// `core` (the threads made here share its one core), the slot lowers its thread first, so that
	/// the destroying thread, once that slot has returned, runs on ahead of it.
	BesideTheInputsWorker destroyBesideItsCloseOnItsInputsWorker(std::chrono::milliseconds slotWait, const Quellmar::Test::BusyCore* core = nullptr)
	{
		BesideTheInputsWorker seen;
		FakeImageStream input(16, 16, 1, 1);
		input.fps.setValue(200.0);
		std::atomic<bool> closedForDestruction{false};
		auto* stream = new Noting<BasicProcessingStream>(closedForDestruction, &input);
		EXPECT_TRUE(stream->startAsync().get());
		std::atomic<bool> closeAsked{false};
		std::atomic<bool> closeAnswer{false};
		Quellmar::Test::TestLatch closeReturned;
		input.signalNewData.connect([&](std::shared_ptr<const StreamData>) {
			if (closeAsked.exchange(true))
				return;
			// On the input's worker: the close runs right here.
			closeAnswer = stream->closeAsync().get();
			closeReturned.open();
		});
		Quellmar::Test::TestLatch announcingClosed;
		std::atomic<bool> wentOn{false};
		stream->signalStateChanged.connect([&](Stream::StateChange change) {
			if (change.newState != Stream::Closed || !input.callbackGate().isOwnThread())
				return;
			announcingClosed.open();
			if (core)
				core->yieldToOthers();
			wentOn = Quellmar::Test::waitFor([&] { return closedForDestruction.load(); }, slotWait);
		});
		EXPECT_TRUE(announcingClosed.wait(30s));
		std::atomic<bool> destroyed{false};
		std::thread destroying([&] {
			delete stream;
			destroyed = true;
		});
		Quellmar::Test::endProcessUnless([&] { return destroyed.load(); }, 60s, "the destruction beside the close on the input's worker never returned");
		destroying.join();
		EXPECT_TRUE(closeReturned.wait(30s));
		EXPECT_TRUE(input.closeAsync().get());
		seen.wentOn = wentOn.load();
		seen.closeAnswer = closeAnswer.load();
		return seen;
	}

	TEST(StreamDestroyedBesideAnotherThreadsTransition, ProcessingStreamWaitsForItsCloseOnItsInputsWorker)
	{
		const BesideTheInputsWorker seen = destroyBesideItsCloseOnItsInputsWorker(1s);
		EXPECT_TRUE(seen.closeAnswer);
		EXPECT_FALSE(seen.wentOn) << "the destruction went on while the close on the input's worker was still announcing its last state";
	}

	/// The destruction's report of what it waits for, often for the test below, back at its
	/// default afterwards.
	class FrequentDestructionWaitReport : public ::testing::Test
	{
	protected:
		void SetUp() override { Stream::setDestructionWaitReportIntervalForTesting(200ms); }
		void TearDown() override { Stream::setDestructionWaitReportIntervalForTesting(0ms); }
	};

	// The slot of Closed waits for the destroying thread: the caller's own deadlock, which the
	// destruction does not end. It waits for that slot without a limit, and says which thread it
	// waits for; once the slot has given up by itself (here after 3 s), its destruction goes on.
	// The threads share one core, and the slot's thread is lowered.
	TEST_F(FrequentDestructionWaitReport, ADestructionWaitsForASlotThatWaitsForIt)
	{
		Quellmar::Test::LogCapture log(Log::Warning);
		const Quellmar::Test::BusyCore core(0);
		const BesideTheInputsWorker seen = destroyBesideItsCloseOnItsInputsWorker(3s, &core);
		EXPECT_TRUE(seen.closeAnswer) << "the close had settled Closed";
		EXPECT_FALSE(seen.wentOn) << "the destruction went on while the slot was inside the stream";
		EXPECT_NE(log.dump().find("still waits for what runs inside it on another thread (thread "), std::string::npos) << log.dump();
		EXPECT_TRUE(log.atLeast(Log::Error).empty()) << log.dump();
	}

	namespace
	{
		/// The member whose worker the pass hook holds, and the latch that lets it go.
		std::atomic<const Stream*> g_heldWorker{nullptr};
		std::atomic<bool> g_workerHeld{false};
		Quellmar::Test::TestLatch* g_releaseWorker = nullptr;

		void holdWorker(Stream& stream)
		{
			if (&stream != g_heldWorker.load())
				return;
			g_workerHeld = true;
			g_releaseWorker->wait(30s);
		}
	}

	TEST(GroupMemberFollowingItsProxy, SettlesInTheProxyStreamsStateWhileItsOwnTransitionWasQueued)
	{
		Quellmar::Test::TestLatch release;
		g_releaseWorker = &release;
		Stream::setWorkerPassHookForTesting(&holdWorker);
		{
			Quellmar::Test::TestGroup group;
			ASSERT_TRUE(group.startAsync().get());
			Substream<Quellmar::Test::TestStream> member(&group, "Member");
			ASSERT_EQ(member.currentState(), Stream::Running);
			// Starts the member's worker (the stream is Running already), then holds it.
			ASSERT_TRUE(member.startAsync().get());
			g_heldWorker = &member;
			ASSERT_TRUE(Quellmar::Test::waitFor([] { return g_workerHeld.load(); }, 10s));

			std::shared_future<bool> stopping = member.stopAsync();
			EXPECT_EQ(member.currentState(), Stream::Stopping) << "queued for the held worker";
			ASSERT_TRUE(group.closeAsync().get());
			const bool closed = member.closeAsync().get();
			release.open();
			ASSERT_TRUE(Quellmar::Test::waitReady(stopping));
			g_heldWorker = nullptr;
			EXPECT_EQ(member.currentState(), group.currentState()) << "the member reports the state its proxy stream is in";
			if (closed)
			{
				EXPECT_EQ(member.currentState(), Stream::Closed) << "a close that returned true leaves it Closed";
			}
		}
		Stream::setWorkerPassHookForTesting(nullptr);
		g_releaseWorker = nullptr;
	}
}
