// Connection classes against the simplest direct use of the same libraries, in one run:
// - WebSocket, server -> client: our WebsocketServer/WebsocketClient against a raw
//   Boost.Beast stream pair (with and without Beast's automatic fragmentation);
// - TCP, client -> server: our TCPSocketClient/TCPSocketServer against raw Asio sockets.
// Each iteration moves one batch of messages and waits until the receiver has all of it.
// Both sides do the copies a connection's caller and receiver do: one message object per
// message sent, one copy out of the read buffer per message received.

#include "host/core/Log.h"
#include "network/TCPSocketClient.h"
#include "network/TCPSocketServer.h"
#include "network/WebsocketClient.h"
#include "network/WebsocketServer.h"

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace Quellmar;
using namespace Quellmar::Network;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace
{
	/// Counts received messages and bytes; the benchmark thread waits for a target.
	class Counter
	{
	public:
		void add(std::size_t bytes)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			++m_messages;
			m_bytes += bytes;
			m_changed.notify_all();
		}
		void waitForMessages(std::size_t n)
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			m_changed.wait(lock, [&] { return m_messages >= n; });
		}
		void waitForBytes(std::size_t n)
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			m_changed.wait(lock, [&] { return m_bytes >= n; });
		}
		std::size_t messages()
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_messages;
		}
		std::size_t bytes()
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_bytes;
		}

	private:
		std::mutex m_mutex;
		std::condition_variable m_changed;
		std::size_t m_messages = 0;
		std::size_t m_bytes = 0;
	};

	struct QuietLog
	{
		QuietLog() { Log::setGlobalLevel(Log::Error); }
	};

	// range(0): message size, range(1): messages per iteration
	void BM_WebsocketOurs(benchmark::State& state)
	{
		QuietLog quiet;
		const std::size_t size = static_cast<std::size_t>(state.range(0));
		const std::size_t batch = static_cast<std::size_t>(state.range(1));
		Counter counter;
		WebsocketServer<ByteBuffer> server("127.0.0.1", 0, 1);
		server.run();
		WebsocketClient<ByteBuffer> client("127.0.0.1", server.boundPort());
		client.signalMessageReceived.connect([&](std::shared_ptr<const ByteBuffer> m) { counter.add(m->size()); });
		if (!client.connect(5000))
		{
			state.SkipWithError("no connection");
			return;
		}
		while (server.connectedClients() < 1)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		std::this_thread::sleep_for(std::chrono::milliseconds(50)); // handshake done on the server side
		const ByteBuffer payload(size);
		std::size_t target = 0;
		for (auto _ : state)
		{
			for (std::size_t i = 0; i < batch; ++i)
				server.sendMessage(payload);
			target += batch;
			counter.waitForMessages(target);
		}
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch * size));
		state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
	}

	// range(0): message size, range(1): messages per iteration, range(2): auto-fragment
	void BM_WebsocketRawBeast(benchmark::State& state)
	{
		const std::size_t size = static_cast<std::size_t>(state.range(0));
		const std::size_t batch = static_cast<std::size_t>(state.range(1));
		const bool autoFragment = state.range(2) != 0;
		net::io_context context;
		tcp::acceptor acceptor(context, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
		const unsigned short port = acceptor.local_endpoint().port();

		std::mutex mutex;
		std::condition_variable wake;
		std::size_t requested = 0;
		bool quit = false;
		std::thread serverThread([&] {
			websocket::stream<tcp::socket> ws(acceptor.accept());
			ws.accept();
			ws.binary(true);
			ws.auto_fragment(autoFragment);
			const std::vector<char> payload(size, 0);
			std::size_t written = 0;
			while (true)
			{
				std::size_t want;
				{
					std::unique_lock<std::mutex> lock(mutex);
					wake.wait(lock, [&] { return quit || requested > written; });
					if (quit)
						break;
					want = requested;
				}
				for (; written < want; ++written)
				{
					// hand over a message of its own, as a caller of a connection does
					const std::vector<char> message(payload);
					ws.write(net::buffer(message));
				}
			}
			beast::error_code ignored;
			ws.close(websocket::close_code::normal, ignored);
		});

		net::io_context clientContext;
		websocket::stream<tcp::socket> client(clientContext);
		client.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
		client.handshake("127.0.0.1:" + std::to_string(port), "/");
		client.read_message_max(1073741824);
		beast::flat_buffer buffer;
		for (auto _ : state)
		{
			{
				std::lock_guard<std::mutex> lock(mutex);
				requested += batch;
			}
			wake.notify_all();
			for (std::size_t i = 0; i < batch; ++i)
			{
				client.read(buffer);
				// copy out like a connection does
				std::vector<char> message(static_cast<const char*>(buffer.cdata().data()), static_cast<const char*>(buffer.cdata().data()) + buffer.size());
				benchmark::DoNotOptimize(message.data());
				buffer.consume(buffer.size());
			}
		}
		{
			std::lock_guard<std::mutex> lock(mutex);
			quit = true;
		}
		wake.notify_all();
		beast::error_code ignored;
		client.read(buffer, ignored); // the server's close
		serverThread.join();
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch * size));
		state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
	}

	// range(0): message size, range(1): messages per iteration
	void BM_TcpOurs(benchmark::State& state)
	{
		QuietLog quiet;
		const std::size_t size = static_cast<std::size_t>(state.range(0));
		const std::size_t batch = static_cast<std::size_t>(state.range(1));
		Counter counter;
		TCPSocketServer<ByteBuffer> server("127.0.0.1", 0, 1);
		server.signalMessageReceived.connect([&](std::shared_ptr<const ByteBuffer> m) { counter.add(m->size()); });
		server.run();
		TCPSocketClient<ByteBuffer> client("127.0.0.1", server.boundPort());
		if (!client.connect(5000))
		{
			state.SkipWithError("no connection");
			return;
		}
		const ByteBuffer payload(size);
		std::size_t target = 0;
		for (auto _ : state)
		{
			for (std::size_t i = 0; i < batch; ++i)
				client.sendMessage(payload);
			target += batch * size;
			counter.waitForBytes(target);
		}
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch * size));
	}

	// range(0): message size, range(1): messages per iteration
	void BM_TcpRawAsio(benchmark::State& state)
	{
		const std::size_t size = static_cast<std::size_t>(state.range(0));
		const std::size_t batch = static_cast<std::size_t>(state.range(1));
		net::io_context context;
		tcp::acceptor acceptor(context, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
		Counter counter;
		std::thread serverThread([&] {
			tcp::socket socket = acceptor.accept();
			std::vector<char> buffer(8192);
			while (true)
			{
				boost::system::error_code ec;
				const std::size_t n = socket.read_some(net::buffer(buffer), ec);
				if (ec)
					break;
				// copy out like a connection does
				std::vector<char> message(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
				benchmark::DoNotOptimize(message.data());
				counter.add(n);
			}
		});
		tcp::socket client(context);
		client.connect(acceptor.local_endpoint());
		const std::vector<char> payload(size, 0);
		std::size_t target = 0;
		for (auto _ : state)
		{
			for (std::size_t i = 0; i < batch; ++i)
			{
				// hand over a message of its own, as a caller of a connection does
				const std::vector<char> message(payload);
				net::write(client, net::buffer(message));
			}
			target += batch * size;
			counter.waitForBytes(target);
		}
		client.close();
		serverThread.join();
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch * size));
	}
}

constexpr int64_t MiB = 1 << 20;

BENCHMARK(BM_WebsocketOurs)->Args({MiB, 8})->Args({16, 1000})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebsocketRawBeast)->Args({MiB, 8, 1})->Args({MiB, 8, 0})->Args({16, 1000, 1})->Args({16, 1000, 0})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpOurs)->Args({64 * 1024, 16})->Args({256, 1000})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpRawAsio)->Args({64 * 1024, 16})->Args({256, 1000})->UseRealTime()->Unit(benchmark::kMillisecond);
