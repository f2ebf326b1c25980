/*
 * Drives a `Debouncer`, which turns many requests into few calls on the GUI thread, spaced by a
 * limit in calls per second. Requests come from the test thread and from helper threads; calls are
 * awaited with `waitFor`, while `processEventsFor` covers spans in which no further call may come.
 * Each test creates a `DebouncerApp` first, because the calls need a Qt application, and it
 * outlives the debouncer. The tests rely on comparing waiting times with the gap that the limit
 * implies.
 */
#include "host/core/Debouncer.h"

#include "support/LogCapture.h"
#include "support/TestWait.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace Quellmar;
using namespace std::chrono_literals;

namespace
{
	using Clock = std::chrono::steady_clock;

	/// Gives the debouncer tests a QCoreApplication unless one exists already.
	class DebouncerApp
	{
	public:
		DebouncerApp()
		{
			if (!QCoreApplication::instance())
				m_app = std::make_unique<QCoreApplication>(m_argc, m_argv);
		}

	private:
		// `QCoreApplication` keeps references to these arguments, so they are declared before
		// `m_app` and destroyed after it.
		int m_argc = 1;
		char m_name[16] = "test_host_core";
		char* m_argv[2] = {m_name, nullptr};
		std::unique_ptr<QCoreApplication> m_app;
	};

	/// Start times of the calls, and the thread they ran on.
	struct CallLog
	{
		// Guards both fields below, since a call could arrive on another thread than the one
		// reading them.
		std::mutex mutex;
		std::vector<Clock::time_point> starts;
		bool offMainThread = false;

		void record()
		{
			std::lock_guard<std::mutex> lock(mutex);
			starts.push_back(Clock::now());
			if (QThread::currentThread() != QCoreApplication::instance()->thread())
				offMainThread = true;
		}
		size_t count()
		{
			std::lock_guard<std::mutex> lock(mutex);
			return starts.size();
		}
	};

	/// Lets the GUI thread process events for `duration` (used only where nothing must happen).
	void processEventsFor(std::chrono::milliseconds duration)
	{
		const auto end = Clock::now() + duration;
		while (Clock::now() < end)
		{
			QCoreApplication::processEvents();
			std::this_thread::sleep_for(1ms);
		}
	}
}

TEST(Debouncer, RequestsFromAProducerAreCalledOnTheGuiThreadWithinTheLimitAndTheLastIsFollowed)
{
	DebouncerApp app;
	auto calls = std::make_unique<CallLog>();
	// 20 calls per second means at least 1000 / 20 = 50 ms between starts, the gap checked at the
	// end.
	Debouncer debouncer([&] { calls->record(); }, 20.0);

	// A producer asks every millisecond for 600 ms.
	std::atomic<bool> producing{true};
	std::atomic<long long> lastRequestNs{0};
	std::thread producer([&] {
		const auto end = Clock::now() + 600ms;
		while (Clock::now() < end)
		{
			// Stored before the request, so a call that starts later than this time can be
			// recognized as following it.
			lastRequestNs = Clock::now().time_since_epoch().count();
			debouncer.run(false);
			std::this_thread::sleep_for(1ms);
		}
		producing = false;
	});
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return !producing.load(); }, 20s));
	producer.join();
	// The last request is followed by a call that starts after it.
	const Clock::time_point lastRequest{Clock::duration(lastRequestNs.load())};
	ASSERT_TRUE(Quellmar::Test::waitFor([&] {
		std::lock_guard<std::mutex> lock(calls->mutex);
		return !calls->starts.empty() && calls->starts.back() > lastRequest;
	}));

	std::lock_guard<std::mutex> lock(calls->mutex);
	EXPECT_FALSE(calls->offMainThread);
	// 600 ms would allow about a dozen calls; asking for only three keeps the test stable on a
	// slow machine.
	ASSERT_GE(calls->starts.size(), 3u);
	for (size_t i = 1; i < calls->starts.size(); ++i)
		EXPECT_GE(calls->starts[i] - calls->starts[i - 1], 50ms) << "calls " << i - 1 << " and " << i;
}

TEST(Debouncer, RequestsWhileACallIsPendingCoalesceAndARequestDuringACallIsFollowed)
{
	DebouncerApp app;
	int calls = 0;
	// Created empty first, so that the callback can capture it and make a request from inside a
	// call.
	std::unique_ptr<Debouncer> debouncer;
	bool askDuringCall = true;
	debouncer = std::make_unique<Debouncer>([&] {
		++calls;
		if (askDuringCall)
		{
			// Cleared before asking, so the second call does not ask for a third.
			askDuringCall = false;
			debouncer->run(false);  // asked while running: needs a call of its own
		}
	}, 1000.0);

	for (int i = 0; i < 100; ++i)
		debouncer->run(false);
	EXPECT_TRUE(debouncer->isPending());
	EXPECT_EQ(calls, 0) << "a call never runs inside the request";
	// The 100 requests merge into one call, and the request made during that call adds one more.
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return calls == 2; }));
	processEventsFor(50ms);
	EXPECT_EQ(calls, 2);
	EXPECT_FALSE(debouncer->isPending());
}

TEST(Debouncer, DestructionCancelsPendingCallsFromEveryThread)
{
	DebouncerApp app;
	std::atomic<int> calls{0};
	{
		Debouncer debouncer([&] { ++calls; }, 1000.0);
		// Leaves a request from another thread. No events are processed between here and the end
		// of the block, so the destructor meets requests that are still waiting.
		std::thread other([&] { debouncer.run(false); });
		other.join();
		debouncer.run(false);
	}
	{
		// A call waiting for the limit when the debouncer goes.
		auto debouncer = std::make_unique<Debouncer>([&] { ++calls; }, 5.0);
		debouncer->run(false);
		ASSERT_TRUE(Quellmar::Test::waitFor([&] { return calls == 1; }));
		debouncer->run(false);
		processEventsFor(20ms);
		debouncer.reset();
	}
	processEventsFor(300ms);
	EXPECT_EQ(calls, 1);
}

TEST(Debouncer, ImmediateRunsIgnoreTheLimitAndTakeThePendingCall)
{
	DebouncerApp app;
	int calls = 0;
	Debouncer debouncer([&] { ++calls; }, 1.0);
	debouncer.run(false);
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return calls == 1; }));
	debouncer.run(false);  // waits about a second for the limit
	// Runs the callback before returning and uses up the waiting request, so the total is 2 and
	// not 3.
	debouncer.run(true);   // on the GUI thread: at once
	EXPECT_EQ(calls, 2);
	EXPECT_FALSE(debouncer.isPending());
	processEventsFor(50ms);
	EXPECT_EQ(calls, 2);
}

TEST(Debouncer, AChangedLimitReschedulesThePendingCallAndInvalidLimitsAreRefused)
{
	DebouncerApp app;
	std::atomic<int> calls{0};
	Debouncer debouncer([&] { ++calls; }, 0.1);  // one call per ten seconds
	debouncer.run(false);
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return calls == 1; }));
	debouncer.run(false);
	debouncer.setFpsLimit(100.0);
	// The old limit would hold the call back for ten seconds, so it can only arrive within 5 s if
	// the new limit of 100 (a 10 ms gap) reschedules it.
	EXPECT_TRUE(Quellmar::Test::waitFor([&] { return calls == 2; }, 5s));

	Quellmar::Test::LogCapture log;
	// Zero, negative, NaN and infinite limits each log one error and leave the limit at 100.
	for (double bad : {0.0, -5.0, std::nan(""), double(INFINITY)})
		debouncer.setFpsLimit(bad);
	EXPECT_EQ(debouncer.fpsLimit(), 100.0);
	EXPECT_EQ(log.atLeast(Log::Error).size(), 4u);
}
