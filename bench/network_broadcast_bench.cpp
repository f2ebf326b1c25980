// One WebSocket server broadcasting to eight clients: our WebsocketServer and eight of our
// WebsocketClients against eight raw Boost.Beast streams written in turn (with and without
// automatic fragmentation), and the 1 MiB row again with ours and the two fastest raw
// configurations taking turns batch by batch in one run (`...Interleaved`, counter `ratio`: the
// best raw configuration's time over ours). Each iteration moves one batch of messages and waits
// until every client has all of it.

#include "NetworkBenchSupport.h"

#include <memory>
#include <thread>
#include <vector>

using namespace NetworkBench;

namespace
{
	// One server, eight clients; range(0): message size, range(1): messages per iteration.
	constexpr std::size_t kBroadcastClients = 8;

	/// One batch broadcast by our server to eight of our clients, until all have it.
	class OursBroadcast
	{
	public:
		explicit OursBroadcast(std::size_t size)
			: m_server("127.0.0.1", 0, 1)
			, m_payload(size)
		{
			if (!m_server.run())
			{
				m_failure = "the server did not run";
				return;
			}
			m_failure = "no connection";
			for (std::size_t i = 0; i < kBroadcastClients; ++i)
			{
				m_clients.push_back(std::make_unique<WebsocketClient<ByteBuffer>>("127.0.0.1", m_server.boundPort()));
				m_clients.back()->signalMessageReceived.connect([this](std::shared_ptr<const ByteBuffer> m) { m_counter.add(m->size()); });
				if (!m_clients.back()->connect(5000))
					return;
			}
			if (waitUntil([&] { return m_server.connectedClients() >= kBroadcastClients; }))
				m_failure = nullptr;
			std::this_thread::sleep_for(std::chrono::milliseconds(100)); // handshakes done on the server side
		}
		bool ok() const { return m_failure == nullptr; }
		/// Why the clients are not ready (for `SkipWithError`); null when they are.
		const char* failure() const { return m_failure; }
		void batch(std::size_t n)
		{
			for (std::size_t i = 0; i < n; ++i)
				m_server.sendMessage(m_payload);
			m_target += n * kBroadcastClients;
			m_counter.waitForMessages(m_target);
		}

	private:
		QuietLog m_quiet;
		Counter m_counter;
		WebsocketServer<ByteBuffer> m_server;
		std::vector<std::unique_ptr<WebsocketClient<ByteBuffer>>> m_clients;
		const ByteBuffer m_payload;
		std::size_t m_target = 0;
		const char* m_failure = "not set up";
	};

	/// Eight raw Beast streams written in turn from the caller's thread, each read by a
	/// thread of its own. `autoFragment` and `writeBuffer` (0: Beast's default) configure
	/// the servers.
	class RawBroadcast
	{
	public:
		RawBroadcast(std::size_t size, bool autoFragment, std::size_t writeBuffer)
			: m_acceptor(m_context, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0))
			, m_payload(size, 0)
		{
			const unsigned short port = m_acceptor.local_endpoint().port();
			for (std::size_t i = 0; i < kBroadcastClients; ++i)
			{
				m_readers.emplace_back([this, port] {
					net::io_context clientContext;
					websocket::stream<tcp::socket> client(clientContext);
					client.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
					client.next_layer().set_option(tcp::no_delay(true));
					client.handshake("127.0.0.1:" + std::to_string(port), "/");
					client.read_message_max(1073741824);
					beast::flat_buffer buffer;
					beast::error_code ec;
					while (true)
					{
						const std::size_t n = readCopied(client, buffer, ec);
						if (ec)
							break;
						m_counter.add(n);
					}
				});
				auto ws = std::make_unique<websocket::stream<tcp::socket>>(m_acceptor.accept());
				ws->next_layer().set_option(tcp::no_delay(true));
				ws->accept();
				ws->binary(true);
				ws->auto_fragment(autoFragment);
				if (writeBuffer > 0)
					ws->write_buffer_bytes(writeBuffer);
				m_servers.push_back(std::move(ws));
			}
		}
		~RawBroadcast()
		{
			for (auto& ws : m_servers)
			{
				beast::error_code ignored;
				ws->close(websocket::close_code::normal, ignored);
			}
			for (auto& reader : m_readers)
				reader.join();
		}
		void batch(std::size_t n)
		{
			for (std::size_t i = 0; i < n; ++i)
			{
				// one message of its own per send, as a caller of a connection hands over
				const std::vector<char> message(m_payload);
				for (auto& ws : m_servers)
					ws->write(net::buffer(message));
			}
			m_target += n * kBroadcastClients;
			m_counter.waitForMessages(m_target);
		}

	private:
		net::io_context m_context;
		tcp::acceptor m_acceptor;
		const std::vector<char> m_payload;
		Counter m_counter;
		std::size_t m_target = 0;
		std::vector<std::thread> m_readers;
		std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> m_servers;
	};

	void BM_WebsocketBroadcastOurs(benchmark::State& state)
	{
		const std::size_t size = static_cast<std::size_t>(state.range(0));
		OursBroadcast pair(size);
		if (!pair.ok())
			return state.SkipWithError(pair.failure());
		runBatches(state, pair, static_cast<std::size_t>(state.range(1)), size * kBroadcastClients);
	}

	// range(2): auto-fragment, range(3): the servers' write buffer (0: Beast's default)
	void BM_WebsocketBroadcastRawBeast(benchmark::State& state)
	{
		const std::size_t size = static_cast<std::size_t>(state.range(0));
		RawBroadcast pair(size, state.range(2) != 0, static_cast<std::size_t>(state.range(3)));
		runBatches(state, pair, static_cast<std::size_t>(state.range(1)), size * kBroadcastClients);
	}

	/// 1 MiB messages to eight clients, in batches of 8: ours against the two fastest raw
	/// configurations (one frame per message; 256 KiB frames).
	void BM_WebsocketBroadcastInterleaved(benchmark::State& state)
	{
		OursBroadcast ours(MiB);
		if (!ours.ok())
			return state.SkipWithError(ours.failure());
		RawBroadcast whole(MiB, false, 0);
		RawBroadcast framed(MiB, true, 256 * 1024);
		interleave(state, [&] { ours.batch(8); }, {[&] { whole.batch(8); }, [&] { framed.batch(8); }});
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 3 * 8 * kBroadcastClients * MiB));
	}
}

BENCHMARK(BM_WebsocketBroadcastOurs)->Args({MiB, 8})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebsocketBroadcastRawBeast)->Args({MiB, 8, 0, 0})->Args({MiB, 8, 1, 65536})->Args({MiB, 8, 1, 262144})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebsocketBroadcastInterleaved)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);
