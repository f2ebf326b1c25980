#include "host/core/Debouncer.h"
#include "host/core/QtHelpers.h"

#include "support/LogCapture.h"
#include "support/TestWait.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Quellmar;
using namespace std::chrono_literals;

namespace
{
	/// Gives the test a QCoreApplication unless one exists already.
	class AppGuard
	{
	public:
		AppGuard()
		{
			if (!QCoreApplication::instance())
				m_app = std::make_unique<QCoreApplication>(m_argc, m_argv);
		}
		void destroy() { m_app.reset(); }

	private:
		int m_argc = 1;
		char m_name[16] = "test_host_core";
		char* m_argv[2] = {m_name, nullptr};
		std::unique_ptr<QCoreApplication> m_app;
	};
}

TEST(QtHelpers, OnTheMainThreadTheCommandRunsAtOnce)
{
	AppGuard app;
	EXPECT_TRUE(QtHelpers::isMainThread());
	int runs = 0;
	auto handle = QtHelpers::runOnMainThread([&runs] { ++runs; });
	EXPECT_EQ(runs, 1);
	EXPECT_TRUE(handle->isFinished());
	EXPECT_TRUE(handle->hasRun());
}

TEST(QtHelpers, FromAnotherThreadTheCommandWaitsForTheMainThreadToPumpEvents)
{
	AppGuard app;
	const std::thread::id mainId = std::this_thread::get_id();
	std::atomic<bool> ran{false};
	std::thread::id ranOn;
	std::unique_ptr<QtHelpers::ScheduledMainThreadCommand> handle;
	bool wasMainThread = true;

	std::thread poster([&] {
		wasMainThread = QtHelpers::isMainThread();
		handle = QtHelpers::runOnMainThread([&] {
			ranOn = std::this_thread::get_id();
			ran = true;
		});
	});
	poster.join();    // posted, but the main thread has processed no event yet
	EXPECT_FALSE(wasMainThread);
	EXPECT_FALSE(ran);
	ASSERT_TRUE(handle);
	EXPECT_FALSE(handle->isFinished());

	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return ran.load(); }, 5s));
	EXPECT_EQ(ranOn, mainId);
	EXPECT_TRUE(handle->wait(5s));
	EXPECT_TRUE(handle->hasRun());
}

TEST(QtHelpers, DroppingTheHandleDoesNotCancelAndWaitingBlocksUntilDone)
{
	AppGuard app;
	std::mutex mutex;
	std::vector<std::string> order;
	std::atomic<bool> posterDone{false};

	std::thread poster([&] {
		QtHelpers::runOnMainThread([&] {
			std::lock_guard<std::mutex> lock(mutex);
			order.push_back("dropped handle");
		});    // handle destroyed at once
		QtHelpers::runOnMainThread(
			[&] {
				std::lock_guard<std::mutex> lock(mutex);
				order.push_back("waited");
			},
			QtHelpers::WaitForCompletion);
		{
			std::lock_guard<std::mutex> lock(mutex);
			order.push_back("poster continues");
		}
		posterDone = true;
	});
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return posterDone.load(); }, 5s));
	poster.join();
	EXPECT_EQ(order, (std::vector<std::string>{"dropped handle", "waited", "poster continues"}));
}

TEST(QtHelpers, ExceptionsOfCommandsAreLoggedNotPropagated)
{
	AppGuard app;
	Quellmar::Test::LogCapture cap;
	std::unique_ptr<QtHelpers::ScheduledMainThreadCommand> handle;
	std::thread poster([&] { handle = QtHelpers::runOnMainThread([] { throw std::runtime_error("bad"); }); });
	poster.join();
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return handle->isFinished(); }, 5s));
	EXPECT_TRUE(handle->hasRun());
	EXPECT_EQ(cap.count(Log::Error, "QtHelpers", "Unhandled exception in main thread command: bad"), 1) << cap.dump();
}

TEST(QtHelpers, CommandsStillPendingWhenTheApplicationGoesAreDroppedAndReleased)
{
	if (QCoreApplication::instance())
		GTEST_SKIP() << "an application object outlives this test";
	AppGuard app;
	auto token = std::make_shared<int>(1);
	std::weak_ptr<int> watch = token;
	std::unique_ptr<QtHelpers::ScheduledMainThreadCommand> handle;
	std::thread poster([&, token = std::move(token)]() mutable { handle = QtHelpers::runOnMainThread([token] {}); });
	poster.join();
	EXPECT_FALSE(handle->isFinished());
	app.destroy();
	EXPECT_TRUE(handle->isFinished());
	EXPECT_FALSE(handle->hasRun());
	EXPECT_TRUE(watch.expired());
}

TEST(QtHelpers, WithoutAnApplicationTheCommandRunsOnTheCallingThread)
{
	if (QCoreApplication::instance())
		GTEST_SKIP() << "an application object exists";
	EXPECT_FALSE(QtHelpers::isMainThread());
	bool ran = false;
	auto handle = QtHelpers::runOnMainThread([&ran] { ran = true; });
	EXPECT_TRUE(ran);
	EXPECT_TRUE(handle->hasRun());
}

// Calls handed from a worker to the GUI thread through Qt's queue. Qt synchronises its queue with
// locks ThreadSanitizer cannot see; the project's posts make the hand-over visible
// (QtHelpers::postTo). Under ThreadSanitizer (halt_on_error=1) a hand-over that it took for a race
// ends the test program with its report; the death test shows that a real race inside a call that
// Qt delivers is still reported.
namespace Quellmar::HandOverTest
{
	/// One way of the project to have `read` called on the GUI thread, asked on a worker.
	struct PostWay
	{
		std::string name;
		std::function<void(std::function<void()> read)> post;
	};

	std::string wayName(const testing::TestParamInfo<PostWay>& info) { return info.param.name; }

	class QueuedHandOver : public testing::TestWithParam<PostWay>
	{
	};

	/// Waits for a flag set by another thread without synchronising with it (a relaxed atomic
	/// orders nothing for the sanitizer); false after the time-out.
	bool waitUnsynchronised(const std::atomic<bool>& flag)
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
		while (!flag.load(std::memory_order_relaxed))
		{
			if (std::chrono::steady_clock::now() > deadline)
				return false;
			std::this_thread::yield();
		}
		return true;
	}

	/// The "Debouncer" row's debouncer (made on the GUI thread, as a view makes it) and its call.
	Debouncer* sharedDebouncer = nullptr;
	std::function<void()> debouncedRead;
}

using namespace Quellmar::HandOverTest;

TEST_P(QueuedHandOver, WhatTheWorkerDidBeforeThePostIsSeenByTheCallWithoutAReport)
{
	AppGuard app;
	Debouncer debouncer([] { debouncedRead(); }, 1000.0);
	sharedDebouncer = &debouncer;
	long value = 0;   // plain data: only the hand-over orders the worker's write before the read
	long seen = -1;
	bool called = false;
	std::thread worker([&] {
		value = 42;
		GetParam().post([&] {
			seen = value;
			called = true;
		});
	});
	EXPECT_TRUE(Quellmar::Test::waitFor([&] { return called; }, std::chrono::seconds(30)));
	worker.join();
	EXPECT_EQ(seen, 42);
	sharedDebouncer = nullptr;
	debouncedRead = nullptr;
}

INSTANTIATE_TEST_SUITE_P(ProjectPosts, QueuedHandOver,
	testing::Values(
		PostWay{"PostTo", [](std::function<void()> read) { QtHelpers::postTo(QCoreApplication::instance(), std::move(read)); }},
		PostWay{"CallOnFromAnotherThread", [](std::function<void()> read) { QtHelpers::callOn(QCoreApplication::instance(), std::move(read)); }},
		PostWay{"RunOnMainThread", [](std::function<void()> read) { QtHelpers::runOnMainThread(std::move(read)); }},
		PostWay{"Debouncer", [](std::function<void()> read) {
			debouncedRead = std::move(read);
			sharedDebouncer->run(true);
		}}),
	wayName);

#ifdef QUELLMAR_TSAN
TEST(QueuedHandOverDeathTest, ARaceReadInsideACallThatQtDeliversIsReported)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The child reports to its stderr, whatever log file the run's options name.
	const char* given = std::getenv("TSAN_OPTIONS");
	const std::string options = given ? given : "";
	setenv("TSAN_OPTIONS", (options + " log_path=stderr").c_str(), 1);
	EXPECT_EXIT(
		{
			AppGuard app;
			long value = 0;
			long seen = -1;
			std::atomic<bool> written{false};
			std::thread worker([&] {
				QtHelpers::postTo(QCoreApplication::instance(), [&] { seen = value; });
				value = 1;   // after the post: nothing orders it before the call's read
				written.store(true, std::memory_order_relaxed);
			});
			if (waitUnsynchronised(written))
				QCoreApplication::processEvents();
			worker.join();
			std::exit(seen == -1 ? 2 : 0);   // a report that halted nothing still ends with tsan's exit code
		},
		testing::ExitedWithCode(66), "ThreadSanitizer: data race.*QtHelpersTest.cpp");
	setenv("TSAN_OPTIONS", options.c_str(), 1);
}
#else
TEST(QueuedHandOverDeathTest, ARaceReadInsideACallThatQtDeliversIsReported)
{
	GTEST_SKIP() << "needs ThreadSanitizer";
}
#endif
