#pragma once

// What the network benchmarks (network_bench, network_broadcast_bench, network_latency_bench)
// share: a receive counter to wait on, the batch and interleaving runners, and the raw Beast and
// TCP reads that copy each message out as a connection does.

#include "host/core/Log.h"
#include "network/WebsocketClient.h"
#include "network/WebsocketServer.h"

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace NetworkBench
{
	using namespace Quellmar;
	using namespace Quellmar::Network;
	namespace net = boost::asio;
	namespace beast = boost::beast;
	namespace websocket = boost::beast::websocket;
	using tcp = boost::asio::ip::tcp;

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
	inline std::size_t readCopied(websocket::stream<tcp::socket>& ws, beast::flat_buffer& buffer, beast::error_code& ec)
	{
		ws.read(buffer, ec);
		if (ec)
			return 0;
		std::vector<char> message(static_cast<const char*>(buffer.cdata().data()), static_cast<const char*>(buffer.cdata().data()) + buffer.size());
		benchmark::DoNotOptimize(message.data());
		buffer.consume(buffer.size());
		return message.size();
	}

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
	inline void interleave(benchmark::State& state, const std::function<void()>& ours, const std::vector<std::function<void()>>& raws)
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

	/// The raw TCP baseline's receiving side: accepts one client on `acceptor` and, until it
	/// closes, copies out what each read brings (as a connection does) and hands it to `onBytes`.
	template <typename OnBytes>
	void readRawTcpUntilClosed(tcp::acceptor& acceptor, bool noDelay, OnBytes onBytes)
	{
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
			onBytes(message);
		}
	}
}
