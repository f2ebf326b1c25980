#include "host/core/QtHelpers.h"

#include "support/LogCapture.h"
#include "support/TestWait.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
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
