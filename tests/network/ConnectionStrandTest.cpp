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
#include <string>
#include <thread>
#include <vector>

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

namespace ConnectionStrandTests
{
	using tcp = net::ip::tcp;

	/// A connected pair of loopback sockets with small socket buffers; the sender does not block.
	struct SocketPair
	{
		SocketPair()
		{
			tcp::acceptor acceptor(context, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
			sender.connect(acceptor.local_endpoint());
			receiver = acceptor.accept();
			sender.set_option(net::socket_base::send_buffer_size(65536));
			receiver.set_option(net::socket_base::receive_buffer_size(65536));
			sender.non_blocking(true);
			receiver.non_blocking(true);
		}

		/// Everything the receiver holds now.
		std::string drain()
		{
			std::string bytes;
			char chunk[65536];
			Quellmar::Network::Detail::error_code ec;
			while (true)
			{
				const std::size_t n = receiver.read_some(net::buffer(chunk), ec);
				if (ec)
					break;
				bytes.append(chunk, n);
			}
			return bytes;
		}

		net::io_context context;
		tcp::socket sender{context};
		tcp::socket receiver{context};
	};
}

TEST(TcpWriteAtOnce, TakesWhatTheSocketTakesAndLeavesTheRestInOrder)
{
	using Quellmar::Network::Detail::writeAtOnce;
	// Pieces of several sizes, an empty one among them: far more than the socket buffers hold.
	std::vector<std::string> pieces{std::string(1000, '\0'), std::string(), std::string(2000000, '\0'), std::string(1, '\0'), std::string(20000, '\0')};
	std::string expected;
	for (std::size_t p = 0; p < pieces.size(); ++p)
	{
		for (std::size_t i = 0; i < pieces[p].size(); ++i)
			pieces[p][i] = static_cast<char>((i * 13 + p * 101 + i / 253) & 0xff);
		expected += pieces[p];
	}
	SocketPair pair;
	std::vector<net::const_buffer> buffers;
	for (const auto& piece : pieces)
		buffers.emplace_back(piece.data(), piece.size());

	std::string received;
	bool sawPartial = false;
	bool sawFull = false;
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (!buffers.empty() && std::chrono::steady_clock::now() < deadline)
	{
		const std::size_t before = net::buffer_size(buffers);
		Quellmar::Network::Detail::error_code ec;
		ASSERT_TRUE(writeAtOnce(pair.sender, buffers, ec)) << ec.message();
		EXPECT_FALSE(ec);
		const std::size_t after = net::buffer_size(buffers);
		ASSERT_LE(after, before);
		if (after > 0 && after < before)
		{
			sawPartial = true;
			// Nothing read since: a full socket takes nothing and leaves the buffers as they were.
			Quellmar::Network::Detail::error_code again;
			ASSERT_TRUE(writeAtOnce(pair.sender, buffers, again)) << again.message();
			EXPECT_FALSE(again);
			sawFull = sawFull || net::buffer_size(buffers) == after;
		}
		received += pair.drain();
	}
	ASSERT_TRUE(buffers.empty());
	while (received.size() < expected.size() && std::chrono::steady_clock::now() < deadline)
		received += pair.drain();
	EXPECT_TRUE(sawPartial);
	EXPECT_TRUE(sawFull);
	ASSERT_EQ(received.size(), expected.size());
	EXPECT_TRUE(received == expected) << "the bytes arrived out of order or were cut wrongly";
}

TEST(TcpWriteAtOnce, FailsOnceThePeerHasReset)
{
	using Quellmar::Network::Detail::writeAtOnce;
	SocketPair pair;
	pair.receiver.set_option(net::socket_base::linger(true, 0)); // the close resets the connection
	pair.receiver.close();
	const std::string bytes(100, 'x');
	bool failed = false;
	Quellmar::Network::Detail::error_code ec;
	for (int i = 0; i < 5000 && !failed; ++i)
	{
		std::vector<net::const_buffer> buffers{net::buffer(bytes)};
		failed = !writeAtOnce(pair.sender, buffers, ec);
		if (!failed)
			std::this_thread::sleep_for(std::chrono::milliseconds(1)); // give the reset time to arrive
	}
	EXPECT_TRUE(failed);
	EXPECT_TRUE(ec);
}
