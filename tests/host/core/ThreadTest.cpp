#include "host/core/Log.h"
#include "host/core/StoppableThread.h"
#include "host/core/ThreadName.h"

#include "support/LogCapture.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

using namespace Quellmar;
using Threading::StoppableThread;
using namespace std::chrono_literals;

namespace
{
	const char* const kCategory = "Core.Threading.StoppableThread";

	struct Worker
	{
		std::atomic<int> sum{0};
		void add(int a, int b) { sum = a + b; }
	};
}

TEST(StoppableThread, EscapingExceptionsAreCaughtAndLoggedWithTheirTexts)
{
	const struct
	{
		std::function<void()> body;
		Log::Level level;
		std::string message;
	} cases[] = {
		{[] { throw std::runtime_error("device gone"); }, Log::Error, "Caught unhandled exception in thread: device gone"},
		{[] { throw 42; }, Log::Error, "Caught unhandled exception in thread."},
		{[] { throw StoppableThread::StopException(); }, Log::Debug, "Thread interrupted."},
	};
	for (const auto& c : cases)
	{
		Quellmar::Test::LogCapture cap;
		StoppableThread thread(c.body);
		ASSERT_TRUE(Quellmar::Test::waitFor([&] { return !thread.isRunning(); }, 5s));
		thread.join();
		EXPECT_EQ(cap.count(c.level, kCategory, c.message), 1) << cap.dump();
		EXPECT_EQ(cap.entries().size(), 1u) << cap.dump();
	}
}

TEST(StoppableThread, MessagesAreNotComposedBelowTheThreshold)
{
	Quellmar::Test::LogCapture cap(Log::Info);
	{
		StoppableThread thread([] { throw StoppableThread::StopException(); });
	}
	EXPECT_TRUE(cap.entries().empty()) << cap.dump();
}

TEST(StoppableThread, RunningFromConstructionUntilTheBodyEnds)
{
	std::atomic<bool> go{false};
	StoppableThread thread([&go] {
		while (!go)
			std::this_thread::sleep_for(1ms);
	});
	EXPECT_TRUE(thread.isRunning());
	EXPECT_FALSE(thread.stopRequested());
	go = true;
	EXPECT_TRUE(Quellmar::Test::waitFor([&] { return !thread.isRunning(); }, 5s));
}

TEST(StoppableThread, DestructionRequestsTheStopAndWaits)
{
	std::atomic<bool> sawStop{false};
	std::atomic<bool> started{false};
	{
		StoppableThread thread([&] {
			started = true;
			while (!StoppableThread::isStopRequested())
				std::this_thread::sleep_for(1ms);
			std::this_thread::sleep_for(20ms);    // the destructor must still wait for this
			sawStop = true;
		});
		ASSERT_TRUE(Quellmar::Test::waitFor([&] { return started.load(); }, 5s));
	}
	EXPECT_TRUE(sawStop);
	EXPECT_FALSE(StoppableThread::isStopRequested());    // this thread has no stop flag
}

// A thread whose object is destroyed on it (its owner destroyed in one of its callbacks) ends on
// its own; what it still does then (here: what its body held, released slowly) is waited for by
// `awaitEndingThreads`, as a program does before it returns from main, and the thread is joined.
TEST(StoppableThread, AThreadDestroyedOnItselfIsAwaitedUntilItHasFinished)
{
	struct SlowRelease
	{
		std::atomic<bool>& released;
		~SlowRelease()
		{
			std::this_thread::sleep_for(200ms);
			released = true;
		}
	};
	std::atomic<bool> released{false};
	std::atomic<bool> destroyedOnItself{false};
	{
		auto owner = std::make_shared<std::unique_ptr<StoppableThread>>();
		auto hold = std::make_shared<SlowRelease>(SlowRelease{released});
		std::atomic<bool> go{false};
		*owner = std::make_unique<StoppableThread>([owner, hold, &go, &destroyedOnItself]() mutable {
			while (!go.load())
				std::this_thread::sleep_for(1ms);
			owner->reset();   // the object, destroyed on its own thread
			destroyedOnItself = true;
			owner.reset();
		});
		hold.reset();   // the thread's copy is the last one now
		go = true;
		ASSERT_TRUE(Quellmar::Test::waitFor([&] { return destroyedOnItself.load(); }, 5s));
	}
	EXPECT_TRUE(StoppableThread::awaitEndingThreads(10s));
	EXPECT_TRUE(released.load()) << "what the thread held was not released when the wait returned";
}

// A thread asked to stop that does not end keeps the wait to its limit; asked to go on, it is no
// longer waited for.
TEST(StoppableThread, AThreadAskedToStopIsAwaitedUntilTheLimitOrAskedToGoOn)
{
	std::atomic<bool> leave{false};
	StoppableThread thread([&] {
		while (!leave.load())
			std::this_thread::sleep_for(1ms);
	});
	thread.requestStop(true);
	EXPECT_FALSE(StoppableThread::awaitEndingThreads(50ms)) << "a thread asked to stop still runs";
	thread.requestStop(false);
	EXPECT_TRUE(StoppableThread::awaitEndingThreads(50ms)) << "asked to go on, it is not ending";
	leave = true;
}

TEST(StoppableThread, InterruptibleWaitsEndWithThreadInterrupted)
{
	Quellmar::Test::LogCapture cap;
	std::atomic<bool> reachedEnd{false};
	StoppableThread thread([&] {
		StoppableThread::sleepFor(std::chrono::hours(1));
		reachedEnd = true;
	});
	thread.requestStop();
	EXPECT_TRUE(Quellmar::Test::waitFor([&] { return !thread.isRunning(); }, 5s));
	EXPECT_FALSE(reachedEnd);
	EXPECT_EQ(cap.count(Log::Debug, kCategory, "Thread interrupted."), 1) << cap.dump();
}

TEST(StoppableThread, RunsMemberFunctionsWithBoundArguments)
{
	Worker worker;
	{
		StoppableThread thread(&Worker::add, &worker, 20, 22);
	}
	EXPECT_EQ(worker.sum, 42);

	auto owned = std::make_unique<int>(5);
	std::atomic<int> seen{0};
	{
		StoppableThread thread([&seen](std::unique_ptr<int> p) { seen = *p; }, std::move(owned));
	}
	EXPECT_EQ(seen, 5);
}

TEST(ThreadName, FullNameStaysReadableWhileTheSystemNameIsCut)
{
	const struct
	{
		std::string name;
		std::string osName;
	} cases[] = {
		{"short", "short"},
		{"exactly15bytes!", "exactly15bytes!"},
		{"Simulated Image Stream 42", "Simulated Image"},
		// "ü" takes two bytes at positions 14 and 15: it is not cut in half
		{"Stream 1234567\xC3\xBC" "ber", "Stream 1234567"},
	};
	for (const auto& c : cases)
	{
		std::string fullName, osName;
		StoppableThread thread([&] {
			Threading::setCurrentThreadName(c.name);
			fullName = Threading::currentThreadName();
			osName = Threading::currentOsThreadName();
		});
		thread.join();
		EXPECT_EQ(fullName, c.name);
		EXPECT_EQ(osName, c.osName);
		EXPECT_EQ(Threading::osThreadName(c.name), c.osName);
	}

	std::string unnamed = "x";
	StoppableThread thread([&] { unnamed = Threading::threadName(); });
	thread.join();
	EXPECT_EQ(unnamed, "");
}
