// A non-looped playback paused from another thread during its last record: the pause fails (the
// pass is over) and the end takes effect as the pause settles, announced on the worker (Running to
// Open). A slot of that state change destroys the stream: the pause is answered and nothing of the
// freed stream is touched afterwards.
//
// And one destroyed in the slot of its stop's Stopping, on the thread that asked for the stop,
// while the timer's thread comes to the end of the pass: the destruction takes the stop over (the
// stream Running again) and closes the stream, whose gate it waits for; the end of the pass, in
// that gate, waits for the announcement under way instead of for its emission, and the close
// decides. The stop is answered.

#include "OncePlayback.h"

#include "host/core/Log.h"
#include "stream/Stream.h"

#include "support/LogCapture.h"
#include "support/TestLatch.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace Quellmar;

namespace playback_destroyed_in_end_slot
{
	constexpr int kRecords = 3;
	/// The records are 1 ms apart.
	constexpr double kStep = 0.001;

	class PlaybackDestroyedInItsEndSlot : public ::testing::TestWithParam<bool>
	{
	};

	// As PlaybackPausedDuringItsLastRecord holds the window: the pause is asked for while the
	// timer's thread is in the slot of the last record, and its hook is held back until that
	// thread has found the end of the pass (which finds the pause under way).
	TEST_P(PlaybackDestroyedInItsEndSlot, ThePauseIsAnsweredAndNothingFreedIsTouched)
	{
		Quellmar::Test::OncePlayback playback(GetParam(), kRecords, kStep);
		Stream* s = &playback.stream();
		std::atomic<int> records{0};
		std::atomic<int> ended{0};
		Quellmar::Test::TestLatch lastRecord;
		Quellmar::Test::TestLatch pausing;
		std::atomic<bool> armed{true};
		std::atomic<bool> pauseFailed{false};
		std::atomic<bool> destroyed{false};
		std::atomic<bool> onWorker{false};
		s->signalNewData.connect([&](std::shared_ptr<const StreamData>) {
			if (++records == kRecords && armed.load())
			{
				lastRecord.open();
				pausing.wait(30s * Quellmar::Test::kWaitScale);
			}
		});
		s->signalStreamEnded.connect([&] { ++ended; });
		s->signalStateChanged.connect([&](Stream::StateChange change) {
			if (change.newState == Stream::Pausing && armed.exchange(false))
			{
				pausing.open();
				Quellmar::Test::waitFor([&] { return !s->callbackGate().busyElsewhere(); }, 10s);
			}
			else if (change.previousState == Stream::Pausing && change.newState == Stream::Running)
				pauseFailed = true;
			else if (pauseFailed.load() && change.previousState == Stream::Running && change.newState == Stream::Open && !destroyed.exchange(true))
			{
				onWorker = s->callbackGate().isOwnThread();
				playback.destroy();
			}
		});
		ASSERT_TRUE(s->startAsync().get());
		ASSERT_TRUE(lastRecord.wait(30s * Quellmar::Test::kWaitScale)) << "the last record came";
		std::shared_future<bool> pause = s->pauseAsync();
		Quellmar::Test::endProcessUnless([&] { return pause.wait_for(0s) == std::future_status::ready; }, 20s, "the pause whose end's slot destroyed the playback was never answered");
		EXPECT_FALSE(pause.get()) << "a pause of a pass that is over";
		EXPECT_TRUE(destroyed.load()) << "the end took effect as the pause settled";
		EXPECT_TRUE(onWorker.load()) << "announced on the worker";
		EXPECT_LE(ended.load(), 1) << "the end is announced at most once (by the destruction's close)";
	}

	/// What the hooks for tests share with the test below: the stream whose destruction its worker
	/// holds open, and what they saw.
	struct HeldDestruction
	{
		std::atomic<Stream*> stream{nullptr};
		/// Opened by the worker's first pass once the stream runs: it waits in that pass from then on.
		Quellmar::Test::TestLatch parked;
		std::atomic<bool> parking{false};
		/// Set in the slot of Stopping, just before the destruction.
		std::atomic<bool> armed{false};
		/// Opened by the worker once the destruction has taken the stop over: lets the last record go.
		Quellmar::Test::TestLatch takenOver;
		/// The end of the pass waited for the announcement under way.
		std::atomic<bool> endWaited{false};
	};
	std::atomic<HeldDestruction*> g_held{nullptr};

	/// The worker's first pass once the stream runs waits there: the destruction ends the worker and
	/// waits for it. Once the destruction has taken the stop over (the stream Running again), it
	/// lets the timer's thread come to the end of the pass and waits until that end has come.
	void holdTheDestructionOnTheWorker(Stream& stream)
	{
		HeldDestruction* held = g_held.load();
		if (!held || held->stream.load() != &stream || stream.currentState() != Stream::Running || held->parking.exchange(true))
			return;
		held->parked.open();
		Quellmar::Test::waitFor([&] { return held->armed.load() && stream.currentState() == Stream::Running; }, 30s);
		held->takenOver.open();
		// Announcing Open already (it waits for the emission under way), or waiting outside it.
		Quellmar::Test::waitFor([&] { return held->endWaited.load() || stream.currentState() == Stream::Open; }, 10s);
	}

	void noteTheEndWaiting(Stream& stream)
	{
		HeldDestruction* held = g_held.load();
		if (held && held->stream.load() == &stream)
			held->endWaited = true;
	}

	class PlaybackDestroyedInItsStopSlot : public ::testing::TestWithParam<bool>
	{
	protected:
		void SetUp() override
		{
			g_held = &m_held;
			Stream::setWorkerPassHookForTesting(&holdTheDestructionOnTheWorker);
			Stream::setEndOfRunWaitHookForTesting(&noteTheEndWaiting);
		}
		void TearDown() override
		{
			Stream::setWorkerPassHookForTesting(nullptr);
			Stream::setEndOfRunWaitHookForTesting(nullptr);
			g_held = nullptr;
		}

		HeldDestruction m_held;
	};

	// The timer's thread is held at the last record (before the stream's gate) until the
	// destruction, in the slot of Stopping on the stopping thread, has taken the stop over; the
	// destruction is held meanwhile at the end of the worker (which waits in its pass), until the
	// end of the pass has come.
	TEST_P(PlaybackDestroyedInItsStopSlot, TheStopIsAnsweredWhileThePassEnds)
	{
		Quellmar::Test::LogCapture log(Log::Error);
		Quellmar::Test::OncePlayback playback(GetParam(), kRecords, kStep);
		Stream* s = &playback.stream();
		m_held.stream = s;
		std::atomic<bool> holdLast{true};
		playback.timer().setHookForTesting([&](int index, bool inPass) {
			if (inPass && index == kRecords - 1 && holdLast.exchange(false))
				m_held.takenOver.wait(30s * Quellmar::Test::kWaitScale);
		});
		std::atomic<int> ended{0};
		std::atomic<bool> destroyed{false};
		s->signalStreamEnded.connect([&] { ++ended; });
		s->signalStateChanged.connect([&](Stream::StateChange change) {
			if (change.newState != Stream::Stopping || destroyed.exchange(true))
				return;
			m_held.armed = true;
			playback.destroy();
		});
		ASSERT_TRUE(s->startAsync().get());
		ASSERT_TRUE(m_held.parked.wait(10s * Quellmar::Test::kWaitScale)) << "the worker passed its loop with the stream running";
		std::atomic<bool> answered{false};
		bool stopped = true;
		std::thread stopping([&] {
			stopped = s->stopAsync().get();
			answered = true;
		});
		Quellmar::Test::endProcessUnless([&] { return answered.load(); }, 20s,
										 "the stop in whose Stopping slot the playback was destroyed while its pass ended never returned");
		stopping.join();
		EXPECT_TRUE(destroyed.load());
		EXPECT_FALSE(stopped) << "the destruction took the stop over";
		EXPECT_TRUE(m_held.endWaited.load()) << "the end of the pass came while the destruction was under way";
		EXPECT_LE(ended.load(), 1) << "the end is announced at most once (by the destruction's close)";
		EXPECT_TRUE(log.atLeastBesidesBacklog(Log::Error).empty()) << log.dump();
	}

	INSTANTIATE_TEST_SUITE_P(Playback, PlaybackDestroyedInItsStopSlot, ::testing::Values(false, true),
							 [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tracking" : "Image"; });

	INSTANTIATE_TEST_SUITE_P(Playback, PlaybackDestroyedInItsEndSlot, ::testing::Values(false, true),
							 [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tracking" : "Image"; });
}
