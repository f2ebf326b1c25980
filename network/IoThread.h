#pragma once

// Only the connections' sources include this header: it pulls in Boost.Asio.

#include "host/core/CallbackGate.h"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace Quellmar::Network::Detail
{
	/// The I/O context of one run of a connection (a client session, a run of a UDP socket) and
	/// the one thread of the owner's callback gate that runs it. The thread holds the connection
	/// while it runs.
	///
	/// The owner ends the run with `close`. From a thread that may wait, it then stops the context
	/// (`stop`) and joins its threads. Otherwise (in a callback of the owner, on one of its
	/// threads) the connection ends its pending operations instead, and the thread ends when the
	/// context runs out of work. Either way the owner then calls `release`: the connection's
	/// stream is released once no handler can run any more, at once when the thread is done or
	/// never started, otherwise by the thread itself when it is done; then the context goes, with
	/// the handlers still pending.
	class IoThread
	{
	public:
		/// `category` for the log of a handler that throws; `releaseStream` releases what the
		/// handlers use (sockets, streams), once.
		IoThread(const char* category, std::function<void()> releaseStream);
		~IoThread();
		IoThread(const IoThread&) = delete;
		IoThread& operator=(const IoThread&) = delete;

		/// The context; until the release.
		boost::asio::io_context& context() { return *m_context; }

		/// Starts the thread as a thread of `gate`, holding `holder` (the connection) while it
		/// runs; nothing once closed or started. True when started now.
		bool start(Threading::CallbackGate& gate, std::shared_ptr<const void> holder);
		/// Marks the run closed: nothing starts any more. False when it was closed already.
		bool close();
		bool isClosed() const { return m_closed; }
		/// Stops the context: the thread returns from the handler it runs and ends.
		void stop();
		/// Whether the thread was started and still runs the context, which has work.
		bool running() const;
		/// After `close` and what the connection did to end: releases the stream and the context now
		/// when the thread is done or never started; otherwise the thread does so when it is done.
		/// Until then the thread releases nothing, also when it is done.
		void release();

	private:
		void run();
		/// Whether the release is due now (and claims it). Under `m_mutex`.
		bool claimRelease();
		void releaseNow();

		const char* const m_category;
		const std::function<void()> m_releaseStream;
		mutable std::mutex m_mutex;
		std::shared_ptr<boost::asio::io_context> m_context;
		std::atomic<bool> m_closed{false};
		bool m_started = false;
		bool m_done = false;
		bool m_releaseAllowed = false;
		bool m_released = false;
	};

	/// Whether the calling thread may wait for the threads of `gate`: it is neither inside one of
	/// its callbacks nor one of its threads (which may wait at the gate behind it, or be itself).
	inline bool mayWaitForThreadsOf(const Threading::CallbackGate& gate) { return !gate.insideOnThisThread() && !gate.isOwnThread(); }

	/// For a call that may wait for the threads of `gate` (a join, a start, which joins the ended
	/// ones) or for a lock held across such a wait: in a callback of `gate`, marks the calling
	/// thread as waiting for an end (`CallbackGate::markWaiting`), so that such waits on other
	/// threads do not wait for it.
	inline void markWaitingInCallbackOf(const Threading::CallbackGate& gate)
	{
		if (gate.insideOnThisThread())
			Threading::CallbackGate::markWaiting(gate.id());
	}
}
