#include "host/core/PlaybackTimer.h"

#include "support/LogCapture.h"
#include "support/TestLatch.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <thread>
#include <vector>

using namespace Quellmar;
using namespace std::chrono_literals;

namespace PlaybackTimerTests
{
	using Clock = std::chrono::steady_clock;

	/// Records every callback: index and seconds since `begin`.
	struct Recorder
	{
		std::mutex mutex;
		std::vector<int> indices;
		std::vector<double> seconds;
		Clock::time_point begin = Clock::now();

		Threading::PlaybackTimer::Callback callback()
		{
			return [this](int index) {
				std::lock_guard<std::mutex> lock(mutex);
				indices.push_back(index);
				seconds.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
			};
		}
		std::size_t count()
		{
			std::lock_guard<std::mutex> lock(mutex);
			return indices.size();
		}
		std::vector<int> copyIndices()
		{
			std::lock_guard<std::mutex> lock(mutex);
			return indices;
		}
	};

	// Lateness allowed on a shared machine under a sanitizer; early calls are never allowed.
	constexpr double kLate = 0.25;
	constexpr double kEarly = 0.002;
}

using namespace PlaybackTimerTests;

TEST(PlaybackTimer, CallsEachIndexAtItsTimeAndStopsItselfAtTheEnd)
{
	auto rec = std::make_unique<Recorder>();
	auto timer = std::make_unique<Threading::PlaybackTimer>();
	timer->setCallback(rec->callback());
	// absolute times: only the differences count
	const std::vector<double> times{10.0, 10.05, 10.1, 10.3};
	timer->setRangeTimestamps(times, true);
	EXPECT_FALSE(timer->isRunning());
	rec->begin = Clock::now();
	timer->start(0);
	EXPECT_TRUE(timer->isRunning());
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return rec->count() == 4; }));
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return !timer->isRunning(); }));
	std::lock_guard<std::mutex> lock(rec->mutex);
	EXPECT_EQ(rec->indices, (std::vector<int>{0, 1, 2, 3}));
	for (std::size_t i = 0; i < times.size(); ++i)
	{
		const double due = times[i] - times[0];
		EXPECT_GE(rec->seconds[i], due - kEarly) << i;
		EXPECT_LE(rec->seconds[i], due + kLate) << i;
	}
}

TEST(PlaybackTimer, StartsAtTheGivenIndexAndAgainAfterItsEnd)
{
	auto rec = std::make_unique<Recorder>();
	auto timer = std::make_unique<Threading::PlaybackTimer>();
	timer->setCallback(rec->callback());
	timer->setRangeTimestamps({0.0, 0.01, 0.02, 0.03}, true);
	timer->start(2);
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return rec->count() == 2 && !timer->isRunning(); }));
	EXPECT_EQ(rec->copyIndices(), (std::vector<int>{2, 3}));
	// out of range start indices are clamped
	timer->start(99);
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return rec->count() == 3 && !timer->isRunning(); }));
	timer->start(-5);
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return rec->count() == 7 && !timer->isRunning(); }));
	EXPECT_EQ(rec->copyIndices(), (std::vector<int>{2, 3, 3, 0, 1, 2, 3}));
}

TEST(PlaybackTimer, LoopingWrapsToZeroAfterOneMeanInterval)
{
	auto rec = std::make_unique<Recorder>();
	auto timer = std::make_unique<Threading::PlaybackTimer>();
	timer->setCallback(rec->callback());
	timer->setRangeTimestamps({0.0, 0.04, 0.08}, true);
	timer->setLooped(true);
	EXPECT_TRUE(timer->isLooped());
	rec->begin = Clock::now();
	timer->start(0);
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return rec->count() >= 7; }));
	timer->stop();
	EXPECT_FALSE(timer->isRunning());
	std::lock_guard<std::mutex> lock(rec->mutex);
	EXPECT_EQ(std::vector<int>(rec->indices.begin(), rec->indices.begin() + 7), (std::vector<int>{0, 1, 2, 0, 1, 2, 0}));
	// index 0 of the second pass is due one mean interval (40 ms) after index 2
	EXPECT_GE(rec->seconds[3], 0.12 - kEarly);
	EXPECT_GE(rec->seconds[6], 0.24 - kEarly);
	EXPECT_LE(rec->seconds[6], 0.24 + kLate);
}

TEST(PlaybackTimer, PauseAndResumeShiftTheSchedule)
{
	auto rec = std::make_unique<Recorder>();
	auto timer = std::make_unique<Threading::PlaybackTimer>();
	timer->setCallback(rec->callback());
	timer->setRangeTimestamps({0.0, 0.3}, true);
	rec->begin = Clock::now();
	timer->start(0);
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return rec->count() == 1; }));
	timer->pause();
	EXPECT_TRUE(timer->isPaused());
	EXPECT_TRUE(timer->isRunning());
	// the pause's length is what is measured here, not a synchronisation
	std::this_thread::sleep_for(400ms);
	EXPECT_EQ(rec->count(), 1u) << "no callback while paused";
	timer->resume();
	EXPECT_FALSE(timer->isPaused());
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return rec->count() == 2; }));
	std::lock_guard<std::mutex> lock(rec->mutex);
	EXPECT_GE(rec->seconds[1], 0.3 + 0.4 - kEarly);
	EXPECT_LE(rec->seconds[1], 0.3 + 0.4 + kLate);
}

TEST(PlaybackTimer, PauseAndResumeOutsidePlaybackAreIgnored)
{
	auto timer = std::make_unique<Threading::PlaybackTimer>();
	timer->pause();
	EXPECT_FALSE(timer->isPaused());
	timer->resume();
	EXPECT_FALSE(timer->isRunning());
	Quellmar::Test::LogCapture log;
	timer->start(0);    // empty range
	EXPECT_FALSE(timer->isRunning());
	EXPECT_TRUE(log.contains("Cannot start playback: no time stamps."));
}

TEST(PlaybackTimer, SkippingOfDelayedFramesOnAndOff)
{
	struct Case
	{
		bool skip;
	};
	for (const Case c : {Case{true}, Case{false}})
	{
		SCOPED_TRACE(c.skip ? "skipping on" : "skipping off");
		auto rec = std::make_unique<Recorder>();
		auto record = rec->callback();
		bool first = true;
		auto timer = std::make_unique<Threading::PlaybackTimer>();
		std::vector<double> times;
		for (int i = 0; i < 20; ++i)
			times.push_back(i * 0.01);
		timer->setRangeTimestamps(times, true);
		timer->setSkipDelayedFrames(c.skip);
		EXPECT_EQ(timer->skipDelayedFrames(), c.skip);
		timer->setCallback([&record, &first](int index) {
			record(index);
			// A slow consumer: the first frame (the first index, or a later one when the timer's
			// thread started late) takes ten frames' time.
			if (first)
				std::this_thread::sleep_for(100ms);
			first = false;
		});
		timer->start(0);
		// The timer stops itself as it takes the last index, before that callback runs; a stop
		// then drops a callback that has not yet begun. So the last index is waited for.
		ASSERT_TRUE(Quellmar::Test::waitFor([&] {
			const std::vector<int> seen = rec->copyIndices();
			return !seen.empty() && seen.back() == 19;
		}));
		ASSERT_TRUE(Quellmar::Test::waitFor([&] { return !timer->isRunning(); }));
		timer->stop();
		const std::vector<int> indices = rec->copyIndices();
		ASSERT_FALSE(indices.empty());
		EXPECT_EQ(indices.back(), 19);
		for (std::size_t i = 1; i < indices.size(); ++i)
			EXPECT_GT(indices[i], indices[i - 1]);
		if (!c.skip)
			EXPECT_EQ(indices.size(), 20u) << "every index in order";
		else if (indices[0] < 19)
		{
			// After the slow first frame the newest due index comes next, not the one after it.
			ASSERT_GE(indices.size(), 2u);
			EXPECT_GE(indices[1], std::min(indices[0] + 9, 19)) << "jumps to the newest due index";
		}
		else
		{
			// A thread that started when every index was due plays the last one alone (without
			// skipping it would have played index 0 first).
			EXPECT_EQ(indices, std::vector<int>{19});
		}
	}
}

TEST(PlaybackTimer, TimesGoingBackwardsPlayAtOnceWarnedOnce)
{
	Quellmar::Test::LogCapture log;
	auto rec = std::make_unique<Recorder>();
	auto timer = std::make_unique<Threading::PlaybackTimer>();
	timer->setCallback(rec->callback());
	const double nan = std::numeric_limits<double>::quiet_NaN();
	timer->setRangeTimestamps({0.0, 0.2, 0.1, nan, 0.3}, true);
	timer->setRangeTimestamps({0.0, 0.2, 0.1, nan, 0.3}, true);
	rec->begin = Clock::now();
	timer->start(0);
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return !timer->isRunning() && rec->count() == 5; }));
	EXPECT_EQ(log.count("Time stamps go backwards or are invalid; such frames are played at once."), 1);
	std::lock_guard<std::mutex> lock(rec->mutex);
	EXPECT_EQ(rec->indices, (std::vector<int>{0, 1, 2, 3, 4}));
	EXPECT_LE(rec->seconds[3] - rec->seconds[1], kLate) << "no wait after a backward step";
	EXPECT_GE(rec->seconds[4] - rec->seconds[1], 0.1 - kEarly) << "a later forward step waits its difference";
}

TEST(PlaybackTimer, StopFromAnotherThreadWaitsForTheCallbackAndEndsCallbacks)
{
	auto calls = std::make_unique<std::atomic<int>>(0);
	auto inside = std::make_unique<std::atomic<bool>>(false);
	auto timer = std::make_unique<Threading::PlaybackTimer>();
	std::vector<double> times(50);
	for (std::size_t i = 0; i < times.size(); ++i)
		times[i] = i * 0.001;
	timer->setRangeTimestamps(times, true);
	timer->setLooped(true);
	timer->setCallback([&](int) {
		inside->store(true);
		std::this_thread::sleep_for(2ms);
		calls->fetch_add(1);
		inside->store(false);
	});
	timer->start(0);
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return calls->load() > 20; }));
	std::thread stopper([&] {
		timer->stop();
		EXPECT_FALSE(inside->load()) << "stop returned during a callback";
	});
	stopper.join();
	EXPECT_FALSE(timer->isRunning());
	const int after = calls->load();
	std::this_thread::sleep_for(50ms);    // looking for callbacks that should not come
	EXPECT_EQ(calls->load(), after);
}

TEST(PlaybackTimer, StopFromItsOwnCallback)
{
	auto calls = std::make_unique<std::atomic<int>>(0);
	auto timer = std::make_unique<Threading::PlaybackTimer>();
	timer->setRangeTimestamps({0.0, 0.001, 0.002, 0.003}, true);
	timer->setLooped(true);
	timer->setCallback([&](int index) {
		calls->fetch_add(1);
		if (index == 1)
			timer->stop();
	});
	timer->start(0);
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return !timer->isRunning(); }));
	std::this_thread::sleep_for(30ms);    // looking for callbacks that should not come
	EXPECT_EQ(calls->load(), 2);
	// and it plays again afterwards
	timer->start(3);
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return calls->load() >= 4; }));
	timer->stop();
}

TEST(PlaybackTimer, ExceptionInCallbackIsLoggedAndPlaybackGoesOn)
{
	Quellmar::Test::LogCapture log;
	auto calls = std::make_unique<std::atomic<int>>(0);
	auto timer = std::make_unique<Threading::PlaybackTimer>();
	timer->setRangeTimestamps({0.0, 0.001}, true);
	timer->setCallback([&](int index) {
		calls->fetch_add(1);
		if (index == 0)
			throw std::runtime_error("bad frame");
	});
	timer->start(0);
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return !timer->isRunning() && calls->load() == 2; }));
	EXPECT_TRUE(log.contains("Caught unhandled exception in playback callback: bad frame"));
}

TEST(PlaybackTimer, DestroyedWhilePlaying)
{
	auto calls = std::make_unique<std::atomic<int>>(0);
	{
		Threading::PlaybackTimer timer;
		timer.setRangeTimestamps({0.0, 0.001, 0.002}, true);
		timer.setLooped(true);
		timer.setCallback([&](int) { calls->fetch_add(1); });
		timer.start(0);
		ASSERT_TRUE(Quellmar::Test::waitFor([&] { return calls->load() > 5; }));
	}
	const int after = calls->load();
	std::this_thread::sleep_for(20ms);
	EXPECT_EQ(calls->load(), after);
}

// Played once, the timer stops itself as it takes the last index. That callback is held after the
// index was taken and before its pass of the gate while another thread stops the timer and starts
// it again: the held callback belongs to the run that was stopped and is dropped, and the new run
// calls back its whole pass, each index once.
TEST(PlaybackTimer, LastCallbackOfAPassHeldBeyondAStopAndAStartIsDropped)
{
	Recorder recorder;
	Quellmar::Test::TestLatch held;
	Quellmar::Test::TestLatch release;
	std::atomic<bool> armed{true};
	auto timer = std::make_unique<Threading::PlaybackTimer>();
	timer->setRangeTimestamps({0.0, 0.001, 0.002}, true);
	timer->setCallback(recorder.callback());
	timer->setHookForTesting([&](int index, bool inPass) {
		if (!inPass && index == 2 && armed.exchange(false))
		{
			held.open();
			release.wait(30s * Quellmar::Test::kWaitScale);
		}
	});
	timer->start(0);
	ASSERT_TRUE(held.wait(30s * Quellmar::Test::kWaitScale)) << "the last index was taken";
	EXPECT_FALSE(timer->isRunning()) << "a pass played once stops itself as its last index is taken";
	const std::uint64_t stoppedRun = timer->runCount();
	timer->stop();
	EXPECT_EQ(recorder.copyIndices(), (std::vector<int>{0, 1})) << "the first run's callbacks before its last";
	{
		std::lock_guard<std::mutex> lock(recorder.mutex);
		recorder.indices.clear();
	}
	timer->start(0);
	EXPECT_GT(timer->runCount(), stoppedRun);
	release.open();
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return recorder.count() >= 3 && !timer->isRunning(); }));
	timer->stop();    // waits for a callback still under way
	EXPECT_EQ(recorder.copyIndices(), (std::vector<int>{0, 1, 2})) << "the new run's pass, without the old run's last index";
}

// The last callback of a pass, held inside its pass of the gate: a stop from another thread waits
// for it although the timer has stopped itself, and nothing is called back after the stop returned.
TEST(PlaybackTimer, StopWaitsForTheLastCallbackOfAPass)
{
	Recorder recorder;
	Quellmar::Test::TestLatch held;
	Quellmar::Test::TestLatch release;
	std::atomic<bool> stopReturned{false};
	std::atomic<int> afterStop{0};
	auto timer = std::make_unique<Threading::PlaybackTimer>();
	timer->setRangeTimestamps({0.0, 0.001}, true);
	timer->setCallback([&](int index) {
		if (stopReturned.load())
			++afterStop;
		recorder.callback()(index);
	});
	timer->setHookForTesting([&](int index, bool inPass) {
		if (inPass && index == 1)
		{
			held.open();
			release.wait(30s * Quellmar::Test::kWaitScale);
		}
	});
	timer->start(0);
	ASSERT_TRUE(held.wait(30s * Quellmar::Test::kWaitScale));
	const std::uint64_t before = timer->runCount();
	std::thread stopper([&] {
		timer->stop();
		stopReturned = true;
	});
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return timer->runCount() != before || stopReturned.load(); }));
	release.open();
	stopper.join();
	EXPECT_EQ(recorder.copyIndices(), (std::vector<int>{0, 1})) << "the held callback ran to its end before the stop returned";
	EXPECT_EQ(afterStop.load(), 0);
}

// A start while a callback of the old pass is held inside the timer's pass of its gate: the start
// waits for it, as a stop does, so that once it has returned only the new pass calls back, from
// its first index on.
TEST(PlaybackTimer, StartOfANewPassWaitsForTheCallbackUnderWay)
{
	std::mutex mutex;
	std::vector<int> indices;
	std::vector<bool> afterTheStart;
	std::atomic<bool> started{false};
	Quellmar::Test::TestLatch held;
	Quellmar::Test::TestLatch release;
	std::atomic<bool> armed{true};
	auto timer = std::make_unique<Threading::PlaybackTimer>();
	std::vector<double> times(100);
	for (std::size_t i = 0; i < times.size(); ++i)
		times[i] = i * 0.005;
	timer->setRangeTimestamps(times, true);
	timer->setLooped(true);
	timer->setCallback([&](int index) {
		std::lock_guard<std::mutex> lock(mutex);
		indices.push_back(index);
		afterTheStart.push_back(started.load());
	});
	timer->setHookForTesting([&](int index, bool inPass) {
		if (inPass && index == 5 && armed.exchange(false))
		{
			held.open();
			release.wait(30s * Quellmar::Test::kWaitScale);
		}
	});
	timer->start(0);
	ASSERT_TRUE(held.wait(30s * Quellmar::Test::kWaitScale));
	const std::uint64_t heldRun = timer->runCount();
	std::thread starter([&] {
		timer->start(0);
		started = true;
	});
	const bool begun = Quellmar::Test::waitFor([&] { return started.load() || timer->runCount() != heldRun; });
	release.open();
	starter.join();
	ASSERT_TRUE(begun);
	ASSERT_TRUE(Quellmar::Test::waitFor([&] {
		std::lock_guard<std::mutex> lock(mutex);
		return indices.size() >= 9;
	}));
	timer->stop();
	std::lock_guard<std::mutex> lock(mutex);
	ASSERT_GE(indices.size(), 9u);
	EXPECT_EQ(std::vector<int>(indices.begin(), indices.begin() + 6), (std::vector<int>{0, 1, 2, 3, 4, 5}));
	EXPECT_FALSE(afterTheStart[5]) << "the held callback ended before the start returned";
	for (std::size_t i = 6; i < 9; ++i)
		EXPECT_EQ(indices[i], static_cast<int>(i - 6)) << "the new pass from its first index";
}

// Rewinding moves a running timer and keeps its pause; `atTurn` runs between the passes. A timer
// that does not run is not rewound.
TEST(PlaybackTimer, RewindKeepsAPauseAndRefusesAStoppedTimer)
{
	Recorder rec;
	auto timer = std::make_unique<Threading::PlaybackTimer>();
	timer->setRangeTimestamps({0.0, 0.005, 0.010, 0.015, 0.020, 0.025}, true);
	timer->setLooped(true);
	timer->setCallback(rec.callback());
	EXPECT_FALSE(timer->rewind(2)) << "not started";
	timer->start(0);
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return rec.count() >= 2; }));
	timer->pause();
	const std::uint64_t runBefore = timer->runCount();
	bool turned = false;
	EXPECT_TRUE(timer->rewind(3, [&] { turned = true; }));
	EXPECT_TRUE(turned);
	EXPECT_GT(timer->runCount(), runBefore);
	EXPECT_TRUE(timer->isPaused()) << "the pause stays";
	const std::size_t paused = rec.count();
	timer->resume();
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return rec.count() >= paused + 2; }));
	timer->stop();
	const std::vector<int> indices = rec.copyIndices();
	EXPECT_EQ(indices[paused], 3) << "the resume plays the index rewound to";
	EXPECT_EQ(indices[paused + 1], 4);
	EXPECT_FALSE(timer->rewind(0)) << "stopped";
	EXPECT_FALSE(timer->isRunning());
}

// The speed divides the play times and is taken at once, playing or paused: a frame due 10 s on
// comes within milliseconds at speed 1000 (the test allows seconds). Values that are not finite
// and positive are refused.
TEST(PlaybackTimer, SpeedIsTakenAtOnceAlsoWhilePausedAndRefusesNonsense)
{
	Recorder rec;
	auto timer = std::make_unique<Threading::PlaybackTimer>();
	timer->setRangeTimestamps({0.0, 10.0, 20.0, 30.0, 40.0}, true);
	timer->setCallback(rec.callback());
	EXPECT_EQ(timer->speed(), 1.0);
	for (const double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
		EXPECT_FALSE(timer->setSpeed(bad)) << bad;
	EXPECT_EQ(timer->speed(), 1.0);
	timer->start(0);
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return rec.count() >= 1; }));
	ASSERT_TRUE(timer->setSpeed(1000.0));
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return rec.count() >= 2; }, 5s)) << "playing: the wait for the next frame shrinks";
	timer->pause();
	ASSERT_TRUE(timer->setSpeed(1.0));
	ASSERT_TRUE(timer->setSpeed(2000.0));
	EXPECT_EQ(timer->speed(), 2000.0);
	const std::size_t paused = rec.count();
	timer->resume();
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return rec.count() >= paused + 2; }, 5s)) << "paused: the resume goes on at the new speed";
	timer->stop();
	EXPECT_EQ(rec.copyIndices().front(), 0);
}
