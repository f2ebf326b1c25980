// Connection classes against the simplest direct use of the same libraries, in one run:
// - WebSocket, server -> client: our WebsocketServer/WebsocketClient against a raw
//   Boost.Beast stream pair (with and without Beast's automatic fragmentation, at several
//   frame sizes);
// - WebSocket, client -> server (masked): the same pair against a raw Beast client with
//   the write buffer sizes it masks in, with and without automatic fragmentation;
// - TCP, client -> server: our TCPSocketClient/TCPSocketServer against raw Asio sockets.
// - one WebSocket server broadcasting to eight clients against eight raw Beast streams;
// - one-way latency of 100-byte messages sent at 1 kHz, both protocols, against the raw
//   libraries (p50/p99 in microseconds as counters).
// - the three 1 MiB rows again (down, up, broadcast) with our pair and the two fastest raw
//   configurations taking turns batch by batch in one run (`...Interleaved`): the slow and
//   fast phases of a shared machine then fall on all of them alike; the counter `ratio` is
//   the best raw configuration's time over ours (1 or more: ours is as fast or faster).
// Each throughput iteration moves one batch of messages and waits until the receiver has
// all of it. The raw baselines make one message object per message sent, as a caller of a
// connection does, and copy each received message out of their reused read buffer into a
// message of its own (the cheapest direct way to a message per read; our WebSocket
// sessions hand a message over 64 KiB on without that copy). The raw baselines set
// TCP_NODELAY where an argument says so; the best of their rows is the baseline.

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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace Quellmar;
using namespace Quellmar::Network;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace
{
	constexpr int64_t MiB = 1 << 20;

	/// Counts received messages and bytes; the benchmark thread waits for a target and is
	/// woken once it is reached, not for every message.
	class Counter
	{
	public:
		void add(std::size_t bytes)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			++m_messages;
			m_bytes += bytes;
			if (m_messages >= m_messageTarget || m_bytes >= m_byteTarget)
				m_changed.notify_all();
		}
		void waitForMessages(std::size_t n)
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			m_messageTarget = n;
			m_changed.wait(lock, [&] { return m_messages >= n; });
			m_messageTarget = kNone;
		}
		void waitForBytes(std::size_t n)
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			m_byteTarget = n;
			m_changed.wait(lock, [&] { return m_bytes >= n; });
			m_byteTarget = kNone;
		}

	private:
		static constexpr std::size_t kNone = ~std::size_t(0);
		std::mutex m_mutex;
		std::condition_variable m_changed;
		std::size_t m_messages = 0;
		std::size_t m_bytes = 0;
		std::size_t m_messageTarget = kNone;
		std::size_t m_byteTarget = kNone;
	};

	struct QuietLog
	{
		QuietLog() { Log::setGlobalLevel(Log::Error); }
	};

	constexpr std::size_t kLatencyMessage = 100;
	constexpr auto kLatencyPeriod = std::chrono::microseconds(1000);

	std::int64_t nowNs()
	{
		return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
	}

	/// One-way latencies of time-stamped fixed-size messages (the send time in the first 8
	/// bytes). Takes bytes in any cut, as a TCP receiver gets them.
	class LatencyRecorder
	{
	public:
		explicit LatencyRecorder(std::size_t expected) { m_latencies.reserve(expected); }

		void addBytes(const char* data, std::size_t size)
		{
			const std::int64_t now = nowNs();
			std::lock_guard<std::mutex> lock(m_mutex);
			m_pending.append(data, size);
			std::size_t offset = 0;
			while (m_pending.size() - offset >= kLatencyMessage)
			{
				std::int64_t sent = 0;
				std::memcpy(&sent, m_pending.data() + offset, sizeof sent);
				m_latencies.push_back(now - sent);
				offset += kLatencyMessage;
			}
			m_pending.erase(0, offset);
			m_changed.notify_all();
		}

		bool waitFor(std::size_t n)
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_latencies.size() >= n; });
		}

		void report(benchmark::State& state)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (m_latencies.empty())
				return;
			std::sort(m_latencies.begin(), m_latencies.end());
			auto at = [&](double q) { return static_cast<double>(m_latencies[static_cast<std::size_t>(q * static_cast<double>(m_latencies.size() - 1))]) / 1000.0; };
			state.counters["p50_us"] = at(0.50);
			state.counters["p99_us"] = at(0.99);
			state.counters["max_us"] = at(1.0);
		}

	private:
		std::mutex m_mutex;
		std::condition_variable m_changed;
		std::string m_pending;
		std::vector<std::int64_t> m_latencies;
	};

	/// Paces the sender at 1 kHz: waits for the next period, then stamps and hands over a message.
	class Pacer
	{
	public:
		void wait()
		{
			m_next += kLatencyPeriod;
			std::this_thread::sleep_until(m_next);
		}

	private:
		std::chrono::steady_clock::time_point m_next = std::chrono::steady_clock::now();
	};

	void stamp(char* message)
	{
		const std::int64_t now = nowNs();
		std::memcpy(message, &now, sizeof now);
	}

	template<typename Predicate>
	bool waitUntil(Predicate predicate)
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while (!predicate())
		{
			if (std::chrono::steady_clock::now() > deadline)
				return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		return true;
	}

	/// Reads one message from a raw Beast stream and copies it out of the reused read buffer
	/// into a message of its own, as a connection hands one over; its size, or 0 with `ec`
	/// set once the stream has ended.
	std::size_t readCopied(websocket::stream<tcp::socket>& ws, beast::flat_buffer& buffer, beast::error_code& ec)
	{
		ws.read(buffer, ec);
		if (ec)
			return 0;
		std::vector<char> message(static_cast<const char*>(buffer.cdata().data()), static_cast<const char*>(buffer.cdata().data()) + buffer.size());
		benchmark::DoNotOptimize(message.data());
		buffer.consume(buffer.size());
		return message.size();
	}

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
			m_server.run();
			m_client = std::make_unique<WebsocketClient<ByteBuffer>>("127.0.0.1", m_server.boundPort());
			if (!up)
				m_client->signalMessageReceived.connect(count);
			m_ok = m_client->connect(5000) && waitUntil([&] { return m_server.connectedClients() >= 1; });
			std::this_thread::sleep_for(std::chrono::milliseconds(50)); // handshake done on the server side
		}
		bool ok() const { return m_ok; }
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
		bool m_ok = false;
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

	template<typename Pair>
	void runBatches(benchmark::State& state, Pair& pair, std::size_t batch, std::size_t size)
	{
		for (auto _ : state)
			pair.batch(batch);
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch * size));
		state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
	}

	/// Our pair and raw pairs in turn, batch by batch, in one run: slow and fast phases of
	/// the machine fall on both alike. Counters: the mean time of a batch of ours and of each
	/// raw variant (ms), and `ratio`, the best raw variant's total time over ours (above 1:
	/// ours is faster).
	void interleave(benchmark::State& state, const std::function<void()>& ours, const std::vector<std::function<void()>>& raws)
	{
		constexpr int kWarmUp = 3;
		for (int i = 0; i < kWarmUp; ++i)
		{
			ours();
			for (const auto& raw : raws)
				raw();
		}
		const std::size_t pairs = raws.size() + 1;
		std::vector<double> totals(pairs, 0.0);
		std::size_t turn = 0;
		for (auto _ : state)
		{
			// A different pair leads each iteration.
			for (std::size_t k = 0; k < pairs; ++k)
			{
				const std::size_t which = (turn + k) % pairs;
				const auto start = std::chrono::steady_clock::now();
				if (which == 0)
					ours();
				else
					raws[which - 1]();
				totals[which] += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
			}
			++turn;
		}
		const double n = static_cast<double>(state.iterations());
		state.counters["ours_ms"] = totals[0] / n;
		double bestRaw = totals[1];
		for (std::size_t i = 1; i < pairs; ++i)
		{
			state.counters["raw" + std::to_string(i) + "_ms"] = totals[i] / n;
			bestRaw = std::min(bestRaw, totals[i]);
		}
		state.counters["ratio"] = totals[0] > 0 ? bestRaw / totals[0] : 0.0;
	}

	// range(0): message size, range(1): messages per iteration
	void BM_WebsocketOurs(benchmark::State& state)
	{
		const std::size_t size = static_cast<std::size_t>(state.range(0));
		OursPair pair(size, /*up*/ false);
		if (!pair.ok())
			return state.SkipWithError("no connection");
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
			return state.SkipWithError("no connection");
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
			return state.SkipWithError("no connection");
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
			return state.SkipWithError("no connection");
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
			tcp::socket socket = acceptor.accept();
			socket.set_option(tcp::no_delay(noDelay));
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
			m_server.run();
			for (std::size_t i = 0; i < kBroadcastClients; ++i)
			{
				m_clients.push_back(std::make_unique<WebsocketClient<ByteBuffer>>("127.0.0.1", m_server.boundPort()));
				m_clients.back()->signalMessageReceived.connect([this](std::shared_ptr<const ByteBuffer> m) { m_counter.add(m->size()); });
				if (!m_clients.back()->connect(5000))
					return;
			}
			m_ok = waitUntil([&] { return m_server.connectedClients() >= kBroadcastClients; });
			std::this_thread::sleep_for(std::chrono::milliseconds(100)); // handshakes done on the server side
		}
		bool ok() const { return m_ok; }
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
		bool m_ok = false;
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
			return state.SkipWithError("no connection");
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
			return state.SkipWithError("no connection");
		RawBroadcast whole(MiB, false, 0);
		RawBroadcast framed(MiB, true, 256 * 1024);
		interleave(state, [&] { ours.batch(8); }, {[&] { whole.batch(8); }, [&] { framed.batch(8); }});
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 3 * 8 * kBroadcastClients * MiB));
	}

	// Each iteration: one 100-byte message, paced at 1 kHz; latency measured at the receiver.
	void BM_WebsocketLatencyOurs(benchmark::State& state)
	{
		QuietLog quiet;
		LatencyRecorder recorder(static_cast<std::size_t>(state.max_iterations));
		WebsocketServer<ByteBuffer> server("127.0.0.1", 0, 1);
		server.run();
		WebsocketClient<ByteBuffer> client("127.0.0.1", server.boundPort());
		client.signalMessageReceived.connect([&](std::shared_ptr<const ByteBuffer> m) { recorder.addBytes(m->data(), m->size()); });
		if (!client.connect(5000) || !waitUntil([&] { return server.connectedClients() >= 1; }))
		{
			state.SkipWithError("no connection");
			return;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		Pacer pacer;
		std::size_t sent = 0;
		for (auto _ : state)
		{
			pacer.wait();
			ByteBuffer message(kLatencyMessage);
			stamp(message.data());
			server.sendMessage(std::move(message));
			++sent;
		}
		recorder.waitFor(sent);
		recorder.report(state);
	}

	void BM_WebsocketLatencyRawBeast(benchmark::State& state)
	{
		LatencyRecorder recorder(static_cast<std::size_t>(state.max_iterations));
		net::io_context context;
		tcp::acceptor acceptor(context, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
		const unsigned short port = acceptor.local_endpoint().port();
		std::thread reader([&] {
			net::io_context clientContext;
			websocket::stream<tcp::socket> client(clientContext);
			client.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
			client.next_layer().set_option(tcp::no_delay(true));
			client.handshake("127.0.0.1:" + std::to_string(port), "/");
			beast::flat_buffer buffer;
			while (true)
			{
				beast::error_code ec;
				client.read(buffer, ec);
				if (ec)
					break;
				std::vector<char> message(static_cast<const char*>(buffer.cdata().data()), static_cast<const char*>(buffer.cdata().data()) + buffer.size());
				recorder.addBytes(message.data(), message.size());
				buffer.consume(buffer.size());
			}
		});
		websocket::stream<tcp::socket> ws(acceptor.accept());
		ws.next_layer().set_option(tcp::no_delay(true));
		ws.accept();
		ws.binary(true);
		ws.auto_fragment(false);
		Pacer pacer;
		std::size_t sent = 0;
		for (auto _ : state)
		{
			pacer.wait();
			std::vector<char> message(kLatencyMessage);
			stamp(message.data());
			ws.write(net::buffer(message));
			++sent;
		}
		recorder.waitFor(sent);
		beast::error_code ignored;
		ws.close(websocket::close_code::normal, ignored);
		reader.join();
		recorder.report(state);
	}

	void BM_TcpLatencyOurs(benchmark::State& state)
	{
		QuietLog quiet;
		LatencyRecorder recorder(static_cast<std::size_t>(state.max_iterations));
		TCPSocketServer<ByteBuffer> server("127.0.0.1", 0, 1);
		server.signalMessageReceived.connect([&](std::shared_ptr<const ByteBuffer> m) { recorder.addBytes(m->data(), m->size()); });
		server.run();
		TCPSocketClient<ByteBuffer> client("127.0.0.1", server.boundPort());
		if (!client.connect(5000))
		{
			state.SkipWithError("no connection");
			return;
		}
		Pacer pacer;
		std::size_t sent = 0;
		for (auto _ : state)
		{
			pacer.wait();
			ByteBuffer message(kLatencyMessage);
			stamp(message.data());
			client.sendMessage(std::move(message));
			++sent;
		}
		recorder.waitFor(sent);
		recorder.report(state);
	}

	// range(0): TCP_NODELAY
	void BM_TcpLatencyRawAsio(benchmark::State& state)
	{
		const bool noDelay = state.range(0) != 0;
		LatencyRecorder recorder(static_cast<std::size_t>(state.max_iterations));
		net::io_context context;
		tcp::acceptor acceptor(context, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
		std::thread reader([&] {
			tcp::socket socket = acceptor.accept();
			socket.set_option(tcp::no_delay(noDelay));
			std::vector<char> buffer(8192);
			while (true)
			{
				boost::system::error_code ec;
				const std::size_t n = socket.read_some(net::buffer(buffer), ec);
				if (ec)
					break;
				std::vector<char> message(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
				recorder.addBytes(message.data(), message.size());
			}
		});
		tcp::socket client(context);
		client.connect(acceptor.local_endpoint());
		client.set_option(tcp::no_delay(noDelay));
		Pacer pacer;
		std::size_t sent = 0;
		for (auto _ : state)
		{
			pacer.wait();
			std::vector<char> message(kLatencyMessage);
			stamp(message.data());
			net::write(client, net::buffer(message));
			++sent;
		}
		recorder.waitFor(sent);
		client.close();
		reader.join();
		recorder.report(state);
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
BENCHMARK(BM_WebsocketBroadcastOurs)->Args({MiB, 8})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebsocketBroadcastRawBeast)->Args({MiB, 8, 0, 0})->Args({MiB, 8, 1, 65536})->Args({MiB, 8, 1, 262144})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebsocketDownInterleaved)->Iterations(150)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebsocketUpInterleaved)->Iterations(150)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebsocketBroadcastInterleaved)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebsocketLatencyOurs)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WebsocketLatencyRawBeast)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TcpLatencyOurs)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TcpLatencyRawAsio)->Arg(0)->Arg(1)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);
