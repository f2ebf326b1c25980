// One-way latency of 100-byte messages sent at 1 kHz (p50/p99/max in microseconds as counters):
// our WebsocketServer -> WebsocketClient and TCPSocketClient -> TCPSocketServer against the raw
// Boost.Beast and Asio streams, with and without TCP_NODELAY.

#include "NetworkBenchSupport.h"

#include "network/TCPSocketClient.h"
#include "network/TCPSocketServer.h"

#include <boost/asio/write.hpp>

#include <cstring>
#include <thread>
#include <vector>

using namespace NetworkBench;

namespace
{
	// Every sender makes messages of exactly this size and the recorder cuts the received bytes at
	// the same stride, so both sides must use this constant. It has to stay at least 8, the bytes
	// the stamp takes.
	constexpr std::size_t kLatencyMessage = 100;
	constexpr auto kLatencyPeriod = std::chrono::microseconds(1000);

	// Sender and receiver run in one process and read the same monotonic clock, so the difference
	// of two readings is a true one-way time that clock adjustments cannot distort.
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
			// Taken before the lock, so waiting for the mutex does not count as latency. Messages
			// completed by the same chunk share this arrival time.
			const std::int64_t now = nowNs();
			std::lock_guard<std::mutex> lock(m_mutex);
			m_pending.append(data, size);
			std::size_t offset = 0;
			// With 250 bytes pending, two messages are taken, offset ends at 200, and the last 50
			// bytes stay at the front for the next call to complete.
			while (m_pending.size() - offset >= kLatencyMessage)
			{
				std::int64_t sent = 0;
				// Copied rather than cast, because the offset need not be aligned for a 64-bit
				// integer.
				std::memcpy(&sent, m_pending.data() + offset, sizeof sent);
				m_latencies.push_back(now - sent);
				offset += kLatencyMessage;
			}
			m_pending.erase(0, offset);
			m_changed.notify_all();
		}

		// Returns false when fewer than n messages have arrived after ten seconds, so a lost
		// message cannot block the benchmark forever.
		bool waitFor(std::size_t n)
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_latencies.size() >= n; });
		}

		// Sorts the samples in place, so their arrival order is gone afterwards. Without samples
		// no counters are set.
		void report(benchmark::State& state)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (m_latencies.empty())
				return;
			std::sort(m_latencies.begin(), m_latencies.end());
			// Picks an existing sample by truncating the rank, without interpolation, and turns
			// nanoseconds into microseconds. For 1000 samples, 0.50 gives 499.5 and so index 499,
			// 0.99 gives index 989, and 1.0 gives the last, 999.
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
			// Advances from the previous deadline, not from the current time, so late wake-ups do
			// not add up. A sender that has fallen behind gets no sleep until it has caught up.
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

	/// The iterations: each sends one stamped message of `kLatencyMessage` bytes (made by
	/// `Message`'s size constructor) through `send`, paced at 1 kHz; then waits until the
	/// receiver has them all.
	template <typename Message, typename Send>
	void sendPaced(benchmark::State& state, LatencyRecorder& recorder, Send send)
	{
		Pacer pacer;
		std::size_t sent = 0;
		for (auto _ : state)
		{
			pacer.wait();
			Message message(kLatencyMessage);
			// Stamped after the pause and the allocation, so neither counts, while the time spent
			// inside send does.
			stamp(message.data());
			send(std::move(message));
			++sent;
		}
		recorder.waitFor(sent);
	}

	// Each iteration: one 100-byte message, paced at 1 kHz; latency measured at the receiver.
	void BM_WebsocketLatencyOurs(benchmark::State& state)
	{
		QuietLog quiet;
		// Declared before the server and client, so it is destroyed after them; the receive
		// handler holds a reference to it.
		LatencyRecorder recorder(static_cast<std::size_t>(state.max_iterations));
		WebsocketServer<ByteBuffer> server("127.0.0.1", 0, 1);
		if (!server.run())
		{
			state.SkipWithError("the server did not run");
			return;
		}
		WebsocketClient<ByteBuffer> client("127.0.0.1", server.boundPort());
		client.signalMessageReceived.connect([&](std::shared_ptr<const ByteBuffer> m) { recorder.addBytes(m->data(), m->size()); });
		// The server is the sender here, so it must have registered the client too before the
		// first message goes out.
		if (!client.connect(5000) || !waitUntil([&] { return server.connectedClients() >= 1; }))
		{
			state.SkipWithError("no connection");
			return;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		sendPaced<ByteBuffer>(state, recorder, [&](ByteBuffer message) { server.sendMessage(std::move(message)); });
		recorder.report(state);
	}

	void BM_WebsocketLatencyRawBeast(benchmark::State& state)
	{
		LatencyRecorder recorder(static_cast<std::size_t>(state.max_iterations));
		net::io_context context;
		tcp::acceptor acceptor(context, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
		const unsigned short port = acceptor.local_endpoint().port();
		// The client needs its own thread because its blocking handshake completes only while this
		// thread runs the server's accept.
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
				// The copy into a separate message happens before the arrival time is taken, so it
				// is part of the measured latency.
				std::vector<char> message(static_cast<const char*>(buffer.cdata().data()), static_cast<const char*>(buffer.cdata().data()) + buffer.size());
				recorder.addBytes(message.data(), message.size());
				// Reads append to the buffer, so without this the next pass would record the old
				// message again.
				buffer.consume(buffer.size());
			}
		});
		websocket::stream<tcp::socket> ws(acceptor.accept());
		ws.next_layer().set_option(tcp::no_delay(true));
		ws.accept();
		ws.binary(true);
		ws.auto_fragment(false);
		sendPaced<std::vector<char>>(state, recorder, [&](std::vector<char> message) { ws.write(net::buffer(message)); });
		beast::error_code ignored;
		// The close ends the reader's loop with an error, which lets the join return; the report
		// then runs with no reader left.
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
		sendPaced<ByteBuffer>(state, recorder, [&](ByteBuffer message) { client.sendMessage(std::move(message)); });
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
			readRawTcpUntilClosed(acceptor, noDelay, [&](const std::vector<char>& message) { recorder.addBytes(message.data(), message.size()); });
		});
		tcp::socket client(context);
		client.connect(acceptor.local_endpoint());
		client.set_option(tcp::no_delay(noDelay));
		sendPaced<std::vector<char>>(state, recorder, [&](std::vector<char> message) { net::write(client, net::buffer(message)); });
		client.close();
		reader.join();
		recorder.report(state);
	}
}

// At 1 kHz, 1000 iterations take about one second. The pacing fixes the time per iteration near 1
// ms, so the latency counters are the result, not the reported time.
BENCHMARK(BM_WebsocketLatencyOurs)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WebsocketLatencyRawBeast)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TcpLatencyOurs)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TcpLatencyRawAsio)->Arg(0)->Arg(1)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);
