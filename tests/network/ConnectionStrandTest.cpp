// The strand of a connection's stream (makeConnectionStrand): a function dispatched from a
// thread outside the I/O context runs on that thread when the strand is free, and waits for
// the strand's holder otherwise, without letting the I/O context run out of work meanwhile.

#include "network/NetworkDetail.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ConnectionStrandTests
{
	namespace net = boost::asio;

	/// A flag to wait for, with a generous time-out.
	class Flag
	{
	public:
		void set()
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_set = true;
			m_changed.notify_all();
		}
		bool wait()
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_set; });
		}

	private:
		std::mutex m_mutex;
		std::condition_variable m_changed;
		bool m_set = false;
	};
}

using namespace ConnectionStrandTests;

TEST(ConnectionStrand, DispatchFromAnotherThreadRunsAtOnceOnThatThreadWhenTheStrandIsFree)
{
	net::io_context context;
	auto pendingWork = net::make_work_guard(context); // as a connection's pending read
	auto strand = Quellmar::Network::Detail::makeConnectionStrand(context);
	std::thread::id ranOn;
	bool inStrand = false;
	net::dispatch(strand, [&] {
		ranOn = std::this_thread::get_id();
		inStrand = strand.running_in_this_thread();
	});
	EXPECT_EQ(ranOn, std::this_thread::get_id());
	EXPECT_TRUE(inStrand);
	EXPECT_EQ(context.poll(), 0u); // nothing was left behind for the I/O context
}

TEST(ConnectionStrand, DispatchToABusyStrandWaitsForItsHolderAndKeepsTheIoContextRunning)
{
	net::io_context context;
	auto strand = Quellmar::Network::Detail::makeConnectionStrand(context);

	// A sender holds the strand on its own thread.
	Flag entered, release;
	std::thread sender([&] {
		net::dispatch(strand, [&] {
			entered.set();
			release.wait();
		});
	});
	ASSERT_TRUE(entered.wait());

	// The I/O thread's only work hands a handler to the busy strand (as a completed read does).
	Flag queued, ran;
	std::atomic<bool> concurrent{false};
	std::thread::id ranOn;
	net::post(context, [&] {
		net::dispatch(strand, [&] {
			ranOn = std::this_thread::get_id();
			concurrent = !strand.running_in_this_thread();
			ran.set();
		});
		queued.set();
	});
	std::thread::id ioThread;
	std::thread io([&] {
		ioThread = std::this_thread::get_id();
		context.run();
	});
	ASSERT_TRUE(queued.wait());

	// The waiting handler counts as work: once the sender lets go, the I/O thread runs it.
	release.set();
	sender.join();
	const bool handlerRan = ran.wait();
	if (!handlerRan)
		context.stop();
	io.join();
	ASSERT_TRUE(handlerRan) << "the I/O context ran out of work while a handler waited in the strand";
	EXPECT_EQ(ranOn, ioThread);
	EXPECT_FALSE(concurrent);
}
