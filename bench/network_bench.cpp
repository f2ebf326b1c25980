// Connection classes against the simplest direct use of the same libraries, one to one, in one run:
// - WebSocket, server -> client: our WebsocketServer/WebsocketClient against a raw
//   Boost.Beast stream pair (with and without Beast's automatic fragmentation, at several
//   frame sizes);
// - WebSocket, client -> server (masked): the same pair against a raw Beast client with
//   the write buffer sizes it masks in, with and without automatic fragmentation;
// - TCP, client -> server: our TCPSocketClient/TCPSocketServer against raw Asio sockets;
// - the two 1 MiB WebSocket rows again (down, up) with our pair and the two fastest raw
//   configurations taking turns batch by batch in one run (`...Interleaved`): the slow and
//   fast phases of a shared machine then fall on all of them alike; the counter `ratio` is
//   the best raw configuration's time over ours (1 or more: ours is as fast or faster).
// Broadcasting and latency have benchmarks of their own (network_broadcast_bench,
// network_latency_bench).
// Each throughput iteration moves one batch of messages and waits until the receiver has
// all of it. The raw baselines make one message object per message sent, as a caller of a
// connection does, and copy each received message out of their reused read buffer into a
// message of its own (the cheapest direct way to a message per read; our WebSocket
// sessions hand a message over 64 KiB on without that copy). The raw baselines set
// TCP_NODELAY where an argument says so; the best of their rows is the baseline.

#include "NetworkBenchSupport.h"

#include "network/TCPSocketClient.h"
#include "network/TCPSocketServer.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <thread>
#include <vector>

using namespace NetworkBench;

namespace
{
	/// One batch of messages over our WebSocket pair, server -> client (`up`: client ->
	/// server, where the client masks every message), until the receiver has all of it.
	class OursPair
	{
	public:
		OursPair(std::size_t size, bool up)
			: m_server("127.0.0.1", 0, 1)
			, m_payload(size)
			, m_up(up)
		{
			auto count = [this](std::shared_ptr<const ByteBuffer> m) { m_counter.add(m->size()); };
			if (up)
				m_server.signalMessageReceived.connect(count);
			if (!m_server.run())
			{
				m_failure = "the server did not run";
				return;
			}
			m_client = std::make_unique<WebsocketClient<ByteBuffer>>("127.0.0.1", m_server.boundPort());
			if (!up)
				m_client->signalMessageReceived.connect(count);
			if (!m_client->connect(5000) || !waitUntil([&] { return m_server.connectedClients() >= 1; }))
			{
				m_failure = "no connection";
				return;
			}
			m_failure = nullptr;
			std::this_thread::sleep_for(std::chrono::milliseconds(50)); // handshake done on the server side
		}
		bool ok() const { return m_failure == nullptr; }
		/// Why the pair is not ready (for `SkipWithError`); null when it is.
		const char* failure() const { return m_failure; }
		void batch(std::size_t n)
		{
			for (std::size_t i = 0; i < n; ++i)
			{
				if (m_up)
					m_client->sendMessage(m_payload);
				else
					m_server.sendMessage(m_payload);
			}
			m_target += n;
			m_counter.waitForMessages(m_target);
		}

	private:
		QuietLog m_quiet;
		Counter m_counter;
		WebsocketServer<ByteBuffer> m_server;
		std::unique_ptr<WebsocketClient<ByteBuffer>> m_client;
		const ByteBuffer m_payload;
		const bool m_up;
		std::size_t m_target = 0;
		const char* m_failure = "not set up";
	};

	/// The same over a raw Beast stream pair: a server thread writes what is asked for,
	/// the caller reads. `autoFragment` and `writeBuffer` (the frame size when fragmenting;
	/// 0: Beast's default) configure the server.
	class RawDown
	{
	public:
		RawDown(std::size_t size, bool autoFragment, std::size_t writeBuffer)
			: m_acceptor(m_context, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0))
			, m_client(m_clientContext)
		{
			const unsigned short port = m_acceptor.local_endpoint().port();
			m_serverThread = std::thread([this, size, autoFragment, writeBuffer] {
				websocket::stream<tcp::socket> ws(m_acceptor.accept());
				ws.next_layer().set_option(tcp::no_delay(true));
				ws.accept();
				ws.binary(true);
				ws.auto_fragment(autoFragment);
				if (writeBuffer > 0)
					ws.write_buffer_bytes(writeBuffer);
				const std::vector<char> payload(size, 0);
				std::size_t written = 0;
				while (true)
				{
					std::size_t want;
					{
						std::unique_lock<std::mutex> lock(m_mutex);
						m_wake.wait(lock, [&] { return m_quit || m_requested > written; });
						if (m_quit)
							break;
						want = m_requested;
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
			m_client.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
			m_client.next_layer().set_option(tcp::no_delay(true));
			m_client.handshake("127.0.0.1:" + std::to_string(port), "/");
			m_client.read_message_max(1073741824);
		}
		~RawDown()
		{
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				m_quit = true;
			}
			m_wake.notify_all();
			beast::error_code ignored;
			m_client.read(m_buffer, ignored); // the server's close
			m_serverThread.join();
		}
		void batch(std::size_t n)
		{
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				m_requested += n;
			}
			m_wake.notify_all();
			for (std::size_t i = 0; i < n; ++i)
			{
				beast::error_code ec;
				readCopied(m_client, m_buffer, ec);
				if (ec)
					throw beast::system_error(ec);
			}
		}

	private:
		net::io_context m_context;
		tcp::acceptor m_acceptor;
		net::io_context m_clientContext;
		websocket::stream<tcp::socket> m_client;
		beast::flat_buffer m_buffer;
		std::mutex m_mutex;
		std::condition_variable m_wake;
		std::size_t m_requested = 0;
		bool m_quit = false;
		std::thread m_serverThread;
	};

	/// The same with a raw Beast client (writing from the caller's thread, with the write
	/// buffer it masks in and with or without automatic fragmentation) and a raw Beast
	/// server reading on a thread of its own.
	class RawUp
	{
	public:
		RawUp(std::size_t size, std::size_t writeBuffer, bool autoFragment)
			: m_acceptor(m_context, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0))
			, m_client(m_clientContext)
			, m_payload(size, 0)
		{
			const unsigned short port = m_acceptor.local_endpoint().port();
			m_serverThread = std::thread([this] {
				websocket::stream<tcp::socket> ws(m_acceptor.accept());
				ws.next_layer().set_option(tcp::no_delay(true));
				ws.accept();
				ws.read_message_max(1073741824);
				beast::flat_buffer buffer;
				beast::error_code ec;
				while (true)
				{
					const std::size_t n = readCopied(ws, buffer, ec);
					if (ec)
						break;
					m_counter.add(n);
				}
			});
			m_client.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
			m_client.next_layer().set_option(tcp::no_delay(true));
			m_client.handshake("127.0.0.1:" + std::to_string(port), "/");
			m_client.binary(true);
			m_client.auto_fragment(autoFragment);
			m_client.write_buffer_bytes(writeBuffer);
		}
		~RawUp()
		{
			beast::error_code ignored;
			m_client.close(websocket::close_code::normal, ignored); // waits for the server's close
			m_serverThread.join();
		}
		void batch(std::size_t n)
		{
			for (std::size_t i = 0; i < n; ++i)
			{
				// hand over a message of its own, as a caller of a connection does
				const std::vector<char> message(m_payload);
				m_client.write(net::buffer(message));
			}
			m_target += n;
			m_counter.waitForMessages(m_target);
		}

	private:
		net::io_context m_context;
		tcp::acceptor m_acceptor;
		net::io_context m_clientContext;
		websocket::stream<tcp::socket> m_client;
		const std::vector<char> m_payload;
		Counter m_counter;
		std::size_t m_target = 0;
		std::thread m_serverThread;
	};

	// range(0): message size, range(1): messages per iteration
	void BM_WebsocketOurs(benchmark::State& state)
	{
		const std::size_t size = static_cast<std::size_t>(state.range(0));
		OursPair pair(size, /*up*/ false);
		if (!pair.ok())
			return state.SkipWithError(pair.failure());
		runBatches(state, pair, static_cast<std::size_t>(state.range(1)), size);
	}

	// range(0): message size, range(1): messages per iteration, range(2): auto-fragment,
	// range(3): the server's write buffer (the frame size when fragmenting; 0: Beast's default)
	void BM_WebsocketRawBeast(benchmark::State& state)
	{
		const std::size_t size = static_cast<std::size_t>(state.range(0));
		RawDown pair(size, state.range(2) != 0, static_cast<std::size_t>(state.range(3)));
		runBatches(state, pair, static_cast<std::size_t>(state.range(1)), size);
	}

	// Client -> server, where the client masks every message: range(0): message size,
	// range(1): messages per iteration.
	void BM_WebsocketUpOurs(benchmark::State& state)
	{
		const std::size_t size = static_cast<std::size_t>(state.range(0));
		OursPair pair(size, /*up*/ true);
		if (!pair.ok())
			return state.SkipWithError(pair.failure());
		runBatches(state, pair, static_cast<std::size_t>(state.range(1)), size);
	}

	// range(0): message size, range(1): messages per iteration, range(2): the client's write
	// buffer (the steps it masks in), range(3): auto-fragment.
	void BM_WebsocketUpRawBeast(benchmark::State& state)
	{
		const std::size_t size = static_cast<std::size_t>(state.range(0));
		RawUp pair(size, static_cast<std::size_t>(state.range(2)), state.range(3) != 0);
		runBatches(state, pair, static_cast<std::size_t>(state.range(1)), size);
	}

	/// 1 MiB messages server -> client, in batches of 8: ours against the two fastest raw
	/// configurations (one frame per message; 256 KiB frames).
	void BM_WebsocketDownInterleaved(benchmark::State& state)
	{
		OursPair ours(MiB, /*up*/ false);
		if (!ours.ok())
			return state.SkipWithError(ours.failure());
		RawDown whole(MiB, false, 0);
		RawDown framed(MiB, true, 256 * 1024);
		interleave(state, [&] { ours.batch(8); }, {[&] { whole.batch(8); }, [&] { framed.batch(8); }});
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 3 * 8 * MiB));
	}

	/// 1 MiB messages client -> server, in batches of 8: ours against the two fastest raw
	/// clients (masked in one 1 MiB step; in 64 KiB steps).
	void BM_WebsocketUpInterleaved(benchmark::State& state)
	{
		OursPair ours(MiB, /*up*/ true);
		if (!ours.ok())
			return state.SkipWithError(ours.failure());
		RawUp whole(MiB, MiB, false);
		RawUp stepped(MiB, 64 * 1024, false);
		interleave(state, [&] { ours.batch(8); }, {[&] { whole.batch(8); }, [&] { stepped.batch(8); }});
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 3 * 8 * MiB));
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
		if (!server.run())
		{
			state.SkipWithError("the server did not run");
			return;
		}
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
		state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
	}

	// range(0): message size, range(1): messages per iteration, range(2): TCP_NODELAY
	void BM_TcpRawAsio(benchmark::State& state)
	{
		const std::size_t size = static_cast<std::size_t>(state.range(0));
		const std::size_t batch = static_cast<std::size_t>(state.range(1));
		const bool noDelay = state.range(2) != 0;
		net::io_context context;
		tcp::acceptor acceptor(context, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
		Counter counter;
		std::thread serverThread([&] {
			readRawTcpUntilClosed(acceptor, noDelay, [&](const std::vector<char>& message) {
				benchmark::DoNotOptimize(message.data());
				counter.add(message.size());
			});
		});
		tcp::socket client(context);
		client.connect(acceptor.local_endpoint());
		client.set_option(tcp::no_delay(noDelay));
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
		state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
	}


}

BENCHMARK(BM_WebsocketOurs)->Args({MiB, 8})->Args({16, 1000})->Args({100, 1000})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebsocketRawBeast)
	->Args({MiB, 8, 1, 0})
	->Args({MiB, 8, 1, 65536})
	->Args({MiB, 8, 1, 262144})
	->Args({MiB, 8, 0, 0})
	->Args({16, 1000, 1, 0})
	->Args({16, 1000, 0, 0})
	->Args({100, 1000, 0, 0})
	->UseRealTime()
	->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebsocketUpOurs)->Args({MiB, 8})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebsocketUpRawBeast)
	->Args({MiB, 8, 4096, 0})
	->Args({MiB, 8, 65536, 0})
	->Args({MiB, 8, 262144, 0})
	->Args({MiB, 8, MiB, 0})
	->Args({MiB, 8, 65536, 1})
	->UseRealTime()
	->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpOurs)->Args({64 * 1024, 16})->Args({256, 1000})->Args({100, 1000})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpRawAsio)
	->Args({64 * 1024, 16, 0})
	->Args({64 * 1024, 16, 1})
	->Args({256, 1000, 0})
	->Args({100, 1000, 0})
	->Args({100, 1000, 1})
	->UseRealTime()
	->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebsocketDownInterleaved)->Iterations(150)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebsocketUpInterleaved)->Iterations(150)->UseRealTime()->Unit(benchmark::kMillisecond);
