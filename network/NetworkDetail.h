#pragma once

// Helpers shared by the connection sources. Only .cpp files of this folder include it:
// it pulls in Boost.Asio.

#include "host/core/Log.h"
#include "network/OutgoingQueue.h"

#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>
#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace Quellmar::Network::Detail
{
	namespace net = boost::asio;
	using tcp = boost::asio::ip::tcp;
	using error_code = boost::system::error_code;

	/// Largest read of a TCP connection: one received message.
	constexpr std::size_t kTcpReadSize = 8192;
	/// One TCP write gathers at most this many queued messages (the pieces of one send
	/// call) and, beyond the first message, at most this many bytes.
	constexpr std::size_t kTcpGatherMessages = 64;
	constexpr std::size_t kTcpGatherBytes = std::size_t(1) << 20;

	/// Starts the next gathered TCP write of `queue` (`beginWriteBatch` within the bounds
	/// above) and puts its messages' bytes into `buffers`; returns how many messages it
	/// holds, 0 when none waits.
	inline std::size_t beginGatheredWrite(OutgoingQueue& queue, std::vector<net::const_buffer>& buffers)
	{
		const std::size_t count = queue.beginWriteBatch(kTcpGatherMessages, kTcpGatherBytes);
		buffers.clear();
		for (std::size_t i = 0; i < count; ++i)
			buffers.emplace_back(OutgoingQueue::data(queue.writing(i)), OutgoingQueue::size(queue.writing(i)));
		return count;
	}
	/// After a completed read, a TCP session reads on at once while the socket has data, at
	/// most this many reads, before it waits through the I/O context again: a round through
	/// the reactor per 8 KiB read costs more than the read itself, and the bound leaves the
	/// other sessions of the I/O thread their turn.
	constexpr int kTcpReadsPerTurn = 64;
	/// A write that starts less than this after the previous one of its connection belongs
	/// to a burst (see `WritePacer`).
	constexpr std::chrono::microseconds kWriteBurstGap{100};

	/// Tells, per write of a connection, a lone write from one of a burst. A lone write
	/// (tracking at 1 kHz, a command now and then) goes straight into the socket on the
	/// thread that starts it and is done there when the socket takes it all: nothing is
	/// handed to the I/O thread, whose wake-up would compete with the receiver for the cores
	/// just when the bytes arrive. A write of a burst leaves at once too, but what is sent
	/// after it gathers until the I/O thread's next turn (the completion of a TCP client's
	/// asynchronous write, the release of a WebSocket server session's write-combining
	/// layer) and goes out as one socket write. On the connection's write strand only.
	class WritePacer
	{
	public:
		/// Whether the write starting now is a lone one; records its start.
		bool startsLone()
		{
			const auto now = std::chrono::steady_clock::now();
			const bool lone = now - m_lastStart >= kWriteBurstGap;
			m_lastStart = now;
			return lone;
		}

	private:
		std::chrono::steady_clock::time_point m_lastStart{};
	};

	/// Writes what a non-blocking socket takes at once of `buffers` (no waiting, no
	/// asynchronous operation) and drops that from the front of `buffers`. False for a
	/// failed write (`ec` set); a socket that takes nothing now is no failure.
	inline bool writeAtOnce(tcp::socket& socket, std::vector<net::const_buffer>& buffers, error_code& ec)
	{
		std::size_t taken = socket.write_some(buffers, ec);
		if (ec == net::error::would_block || ec == net::error::try_again)
		{
			ec = {};
			return true;
		}
		if (ec)
			return false;
		auto first = buffers.begin();
		while (first != buffers.end() && taken >= first->size())
		{
			taken -= first->size();
			++first;
		}
		buffers.erase(buffers.begin(), first);
		if (!buffers.empty())
			buffers.front() += taken;
		return true;
	}

	/// The executor under a connection's strand: what may run at once (a dispatch) runs on
	/// the calling thread, whatever thread that is; what must not (a post) goes to the I/O
	/// context. A strand over it runs a function dispatched to it from any thread at once
	/// when the strand is free, under the strand's exclusion, and queues it for the strand's
	/// current holder otherwise. A message sent from outside the I/O thread to an idle
	/// connection is thus written by the sender itself: no hand-over to the I/O thread and
	/// no wake-up of it before the bytes leave (it is woken for the completion only).
	///
	/// Outstanding work is counted as by the I/O context's own executor: a handler waiting in
	/// the strand keeps `run()` from returning.
	template<bool NeverBlocking, bool Tracked>
	class BasicDirectExecutor
	{
		using Untracked = net::io_context::executor_type;
		using Inner = std::conditional_t<Tracked, std::decay_t<decltype(net::require(std::declval<Untracked>(), net::execution::outstanding_work.tracked))>,
			Untracked>;

	public:
		explicit BasicDirectExecutor(net::io_context& context) noexcept
			: m_inner(requireTracking(context.get_executor()))
		{
		}

		net::io_context& query(net::execution::context_t) const noexcept { return net::query(m_inner, net::execution::context); }
		static constexpr net::execution::blocking_t query(net::execution::blocking_t) noexcept
		{
			if constexpr (NeverBlocking)
				return net::execution::blocking.never;
			else
				return net::execution::blocking.possibly;
		}
		static constexpr net::execution::outstanding_work_t query(net::execution::outstanding_work_t) noexcept
		{
			if constexpr (Tracked)
				return net::execution::outstanding_work.tracked;
			else
				return net::execution::outstanding_work.untracked;
		}
		BasicDirectExecutor<true, Tracked> require(net::execution::blocking_t::never_t) const noexcept { return BasicDirectExecutor<true, Tracked>(context()); }
		BasicDirectExecutor<false, Tracked> require(net::execution::blocking_t::possibly_t) const noexcept { return BasicDirectExecutor<false, Tracked>(context()); }
		BasicDirectExecutor<NeverBlocking, true> require(net::execution::outstanding_work_t::tracked_t) const noexcept
		{
			return BasicDirectExecutor<NeverBlocking, true>(context());
		}
		BasicDirectExecutor<NeverBlocking, false> require(net::execution::outstanding_work_t::untracked_t) const noexcept
		{
			return BasicDirectExecutor<NeverBlocking, false>(context());
		}

		template<typename Function>
		void execute(Function&& function) const
		{
			if constexpr (NeverBlocking)
				net::execution::execute(net::require(m_inner, net::execution::blocking.never), std::forward<Function>(function));
			else
			{
				std::decay_t<Function> local(std::forward<Function>(function));
				local();
			}
		}

		friend bool operator==(const BasicDirectExecutor& a, const BasicDirectExecutor& b) noexcept { return a.m_inner == b.m_inner; }
		friend bool operator!=(const BasicDirectExecutor& a, const BasicDirectExecutor& b) noexcept { return !(a == b); }

	private:
		net::io_context& context() const noexcept { return net::query(m_inner, net::execution::context); }
		static Inner requireTracking(const Untracked& executor)
		{
			if constexpr (Tracked)
				return net::require(executor, net::execution::outstanding_work.tracked);
			else
				return executor;
		}

		Inner m_inner;
	};

	/// A strand of the I/O context for one connection's stream; see `BasicDirectExecutor`.
	inline net::strand<BasicDirectExecutor<false, false>> makeConnectionStrand(net::io_context& context)
	{
		return net::strand<BasicDirectExecutor<false, false>>(BasicDirectExecutor<false, false>(context));
	}

	/// True for a port number that fits an unsigned 16-bit port.
	inline bool isValidPort(int port) { return port >= 0 && port <= 65535; }

	inline std::string invalidPortText(int port)
	{
		return "Invalid port " + std::to_string(port) + " (must be 0 to 65535)";
	}

	/// Small messages (tracking at 1 kHz) leave at once instead of waiting for Nagle's
	/// algorithm to gather them. A failure is only logged: the connection still works.
	inline void setNoDelay(tcp::socket& socket, const char* category)
	{
		boost::system::error_code ec;
		socket.set_option(tcp::no_delay(true), ec);
		if (ec)
			QLM_LOG_WARN(category, "TCP_NODELAY could not be set: " + ec.message());
	}

	inline void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

	/// The body of a connection's I/O thread: runs the I/O context until it is stopped or out of
	/// work. A handler that throws (a slot that broke the rule and threw) is logged, and the
	/// thread runs the context on: one bad slot does not end the connection's I/O.
	inline void runIoContext(net::io_context& context, const char* category)
	{
		while (true)
		{
			try
			{
				context.run();
				return;
			}
			catch (const std::exception& e)
			{
				QLM_LOG_ERROR(category, std::string("A handler of the I/O thread threw: ") + e.what());
			}
			catch (...)
			{
				QLM_LOG_ERROR(category, "A handler of the I/O thread threw");
			}
		}
	}

	/// "Connection error <value> : <what>: <message>"
	inline std::string connectionErrorText(const boost::system::error_code& ec, const char* what)
	{
		return "Connection error " + std::to_string(ec.value()) + " : " + what + ": " + ec.message();
	}

	/// What an accept loop does after a failed accept.
	enum class AcceptRetry
	{
		Now,    ///< the failure concerned one pending connection only
		Later,  ///< the process or system ran out of resources: retry after a pause
		Never   ///< the acceptor is closed or unusable: end the loop
	};

	inline AcceptRetry classifyAcceptError(const boost::system::error_code& ec)
	{
		if (ec == boost::asio::error::operation_aborted)
			return AcceptRetry::Never;
		if (ec.category() != boost::system::system_category())
			return AcceptRetry::Never;
		switch (ec.value())
		{
		case ECONNABORTED:
		case EPROTO:
		case EINTR:
		case EAGAIN:
		case EPERM:
		case ENETDOWN:
		case ENOPROTOOPT:
		case EHOSTDOWN:
		case ENONET:
		case EHOSTUNREACH:
		case EOPNOTSUPP:
		case ENETUNREACH:
		case ECONNRESET:
			return AcceptRetry::Now;
		case EMFILE:
		case ENFILE:
		case ENOBUFS:
		case ENOMEM:
			return AcceptRetry::Later;
		default:
			return AcceptRetry::Never;
		}
	}

	/// Pause before re-arming an accept that failed for lack of resources.
	constexpr int acceptRetryDelayMs = 100;
}
