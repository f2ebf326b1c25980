// The stream layer that gathers small writes (WriteCombiningStream) with a write it takes
// whole (`async_write_whole`, a frame made by the writer above): over a real loopback
// connection whose peer reads nothing at first, so that the socket fills, the bytes of
// every write reach the peer in the order of the writes and each write's bytes together.

#include "network/WriteCombiningStream.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace WriteCombiningNetTests
{
	namespace net = boost::asio;
	using tcp = boost::asio::ip::tcp;
	using error_code = boost::system::error_code;
	using Layer = Quellmar::Network::Detail::WriteCombiningStream<boost::beast::tcp_stream>;
	constexpr std::size_t kCombinedWriteLimit = Quellmar::Network::Detail::kCombinedWriteLimit;
	constexpr std::size_t kCombiningBufferSize = Quellmar::Network::Detail::kCombiningBufferSize;

	/// `size` bytes of a pattern of their own (`seed`).
	std::string pattern(std::size_t size, unsigned seed)
	{
		std::string bytes(size, '\0');
		for (std::size_t i = 0; i < size; ++i)
			bytes[i] = static_cast<char>((i * (2 * seed + 1) + i / 253 + seed * 17) & 0xff);
		return bytes;
	}

	/// A loopback connection with small socket buffers: the layer writes on one end, the
	/// peer end reads nothing until `readAll`. Everything of the layer runs on this
	/// thread, in `runUntil`.
	class WriteCombiningNet : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			tcp::acceptor acceptor(m_context, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
			m_peer.open(tcp::v4());
			m_peer.set_option(net::socket_base::receive_buffer_size(32 * 1024));
			m_peer.connect(acceptor.local_endpoint());
			tcp::socket accepted = acceptor.accept();
			accepted.set_option(net::socket_base::send_buffer_size(32 * 1024));
			m_layer = std::make_unique<Layer>(std::move(accepted));
		}

		/// Runs the I/O context until `done` holds (at most 20 s); false on the time-out.
		bool runUntil(const std::function<bool()>& done)
		{
			const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
			while (!done())
			{
				if (std::chrono::steady_clock::now() > deadline)
					return false;
				m_context.restart();
				m_context.run_for(std::chrono::milliseconds(10));
			}
			return true;
		}

		/// Lets the peer read until the end of the stream while the layer writes out what it
		/// holds; then closes the layer's end. Returns every byte the peer got.
		std::string readAll()
		{
			std::string received;
			std::thread reader([&] {
				std::array<char, 65536> chunk;
				error_code ec;
				while (!ec)
				{
					const std::size_t n = m_peer.read_some(net::buffer(chunk), ec);
					received.append(chunk.data(), n);
				}
			});
			bool flushed = false;
			m_layer->async_flush([&](error_code) { flushed = true; });
			EXPECT_TRUE(runUntil([&] { return flushed; }));
			error_code ignored;
			boost::beast::get_lowest_layer(m_layer->next_layer()).socket().shutdown(tcp::socket::shutdown_send, ignored);
			reader.join();
			return received;
		}

		/// A small write through the layer (as the writer above makes its own small frames).
		void writeSmall(const std::string& bytes, std::function<void(error_code)> done)
		{
			m_layer->async_write_some(net::buffer(bytes), [bytes = &bytes, done = std::move(done)](error_code ec, std::size_t n) {
				EXPECT_EQ(n, ec ? 0 : bytes->size());
				done(ec);
			});
		}

		net::io_context m_context;
		tcp::socket m_peer{m_context};
		std::unique_ptr<Layer> m_layer;
	};

	// A whole write far larger than the socket takes holds the layer until its last byte:
	// small writes made meanwhile complete at once and follow it, in their order.
	TEST_F(WriteCombiningNet, SmallWritesDuringAWholeWriteFollowIt)
	{
		const std::string header = pattern(10, 1);
		const std::string body = pattern(std::size_t(3) << 20, 2);
		std::vector<std::string> small;
		for (unsigned i = 0; i < 12; ++i)
			small.push_back(pattern(1 + i * 97, 10 + i));

		bool wholeDone = false;
		error_code wholeError;
		std::size_t wholeBytes = 0;
		m_layer->async_write_whole(std::array<net::const_buffer, 2>{net::buffer(header), net::buffer(body)}, [&](error_code ec, std::size_t n) {
			wholeDone = true;
			wholeError = ec;
			wholeBytes = n;
		});
		std::size_t smallDone = 0;
		std::function<void()> next = [&] {
			writeSmall(small[smallDone], [&](error_code ec) {
				EXPECT_FALSE(ec) << ec.message();
				if (++smallDone < small.size())
					next();
			});
		};
		next();
		ASSERT_TRUE(runUntil([&] { return smallDone == small.size(); }));
		EXPECT_FALSE(wholeDone) << "the socket took 3 MiB without a reader";

		const std::string received = readAll();
		EXPECT_TRUE(wholeDone);
		EXPECT_FALSE(wholeError) << wholeError.message();
		EXPECT_EQ(wholeBytes, header.size() + body.size());
		std::string expected = header + body;
		for (const auto& bytes : small)
			expected += bytes;
		ASSERT_EQ(received.size(), expected.size());
		EXPECT_TRUE(received == expected) << "bytes out of order";
	}

	// Gathered bytes that wait behind a socket write go out before a whole write requested
	// after them; a small write that no longer fits waits and then goes out in one piece,
	// before the whole write that was requested right after it.
	TEST_F(WriteCombiningNet, WholeWriteWaitsForTheWritesBeforeIt)
	{
		std::vector<std::string> gathered;
		const std::string late = pattern(kCombinedWriteLimit, 3);
		const std::string body = pattern(std::size_t(512) << 10, 4);
		bool requested = false;
		bool lateDone = false;
		bool wholeDone = false;
		error_code wholeError;

		// Writes of the largest gathered size until the pending bytes take no more.
		std::function<void()> fill = [&] {
			if (m_layer->waitingBytes() + kCombinedWriteLimit > kCombiningBufferSize)
			{
				writeSmall(late, [&](error_code ec) {
					EXPECT_FALSE(ec) << ec.message();
					lateDone = true;
				});
				m_layer->async_write_whole(net::buffer(body), [&](error_code ec, std::size_t) {
					wholeDone = true;
					wholeError = ec;
				});
				requested = true;
				return;
			}
			gathered.push_back(pattern(kCombinedWriteLimit, 100 + static_cast<unsigned>(gathered.size())));
			writeSmall(gathered.back(), [&](error_code ec) {
				EXPECT_FALSE(ec) << ec.message();
				fill();
			});
		};
		gathered.reserve(1000);
		fill();
		ASSERT_TRUE(runUntil([&] { return requested; }));
		EXPECT_FALSE(lateDone);

		const std::string received = readAll();
		EXPECT_TRUE(lateDone);
		EXPECT_TRUE(wholeDone);
		EXPECT_FALSE(wholeError) << wholeError.message();
		std::string expected;
		for (const auto& bytes : gathered)
			expected += bytes;
		expected += late + body;
		ASSERT_EQ(received.size(), expected.size());
		EXPECT_TRUE(received == expected) << "bytes out of order";
	}

	// A whole write on a connection the peer has closed fails with the socket's error and
	// leaves the layer failed: later writes report that error too.
	TEST_F(WriteCombiningNet, WholeWriteToAClosedPeerFails)
	{
		m_peer.close();
		const std::string body = pattern(std::size_t(4) << 20, 5);
		bool done = false;
		error_code result;
		m_layer->async_write_whole(net::buffer(body), [&](error_code ec, std::size_t) {
			done = true;
			result = ec;
		});
		ASSERT_TRUE(runUntil([&] { return done; }));
		EXPECT_TRUE(result);
		bool smallDone = false;
		const std::string small = pattern(10, 6);
		m_layer->async_write_some(net::buffer(small), [&](error_code ec, std::size_t) {
			smallDone = true;
			EXPECT_EQ(ec, result);
		});
		ASSERT_TRUE(runUntil([&] { return smallDone; }));
	}
}
