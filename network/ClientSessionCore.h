#pragma once

// Only the clients' sources include this header: it pulls in Boost.Asio and Boost.Thread.

#include "network/OutgoingQueue.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Quellmar::Network::Detail
{
	/// What a client session has whatever its protocol: its own I/O context and I/O
	/// thread, the resolve of the server's name, the connected flag with the connect wait,
	/// and the outgoing queue. The protocol connects to the resolved endpoints, reads and
	/// writes.
	///
	/// The session is torn down by a thread other than its own I/O thread, which joins the
	/// I/O thread (`close`). Closed on its own I/O thread (a callback of the client that
	/// disconnects or destroys the client), it only ends its connection there; the I/O
	/// thread ends by itself once the handlers left have run, and the join is left to the
	/// next `close` from another thread. Destroyed on its own I/O thread (the last handler
	/// that held it), it lets the thread end by itself: the thread holds the context it runs.
	class ClientSessionCore : public std::enable_shared_from_this<ClientSessionCore>
	{
	public:
		using tcp = boost::asio::ip::tcp;
		using error_code = boost::system::error_code;

		virtual ~ClientSessionCore();

		ClientSessionCore(const ClientSessionCore&) = delete;
		ClientSessionCore& operator=(const ClientSessionCore&) = delete;

		/// Keeps "host:port" for the logs and starts resolving; nothing runs before
		/// `connectAndRun`, nothing at all once the session was closed.
		virtual void setup(const std::string& host, const std::string& port);

		/// Starts the I/O thread and waits until the session is connected, closed, or more
		/// than `timeoutMs` have passed, checking every 50 ms (the first check at once; a
		/// time-out of 0 still waits one step); logs "Connection time : " and returns the
		/// flag. A closed session starts nothing and returns false.
		virtual bool connectAndRun(int timeoutMs);

		/// Ends the connection. From another thread than the session's I/O thread it tears the
		/// session down and joins the I/O thread: no handler runs afterwards. On the I/O thread
		/// itself it ends the connection's work there (`endOnIoThread`) and leaves the rest to a
		/// later `close` from another thread. Always true.
		bool close();

		bool isConnected() const { return m_connected; }
		/// Clears the connected flag.
		void stop() { m_connected = false; }

		/// True on the session's own I/O thread (in one of its handlers, or a callback they make).
		bool onIoThread() const { return m_ioThreadId->load() == std::this_thread::get_id(); }

		/// Queues a message; never waits for the network. Dropped when the session takes
		/// no more messages.
		void sendMessage(OutgoingQueue::Message message);

		void setQueueLimit(std::size_t bytes) { m_queue.setLimit(bytes); }

	protected:
		/// Drops of the session's queue are also counted in `totalDrops`.
		ClientSessionCore(const char* category, std::size_t queueLimit, std::atomic<std::size_t>& totalDrops);

		/// Connects to the resolved endpoints; on the I/O thread.
		virtual void connectTo(const tcp::resolver::results_type& endpoints) = 0;
		/// Has the session's next write started on its stream's strand.
		virtual void requestWrite() = 0;
		/// Whether `sendMessage` queues at all.
		virtual bool takesMessages() const { return true; }

		/// The protocol's teardown from another thread than the I/O thread: ends the
		/// connection, stops and joins the I/O thread (`stopIo`), releases the stream and the
		/// I/O context (`releaseIo`). Called again after it has run, it does nothing.
		virtual void closeFromOutside() = 0;
		/// The protocol's end of the connection on its own I/O thread: the connection counts
		/// as ended (`m_ended` is set before) and no callback reaches the client any more; what
		/// is pending ends (the socket closed, or a closing handshake within a bounded time),
		/// so that the I/O context runs out of work. Never waits, never joins.
		virtual void endOnIoThread() = 0;

		/// Stops the I/O context and joins the I/O thread: no handler runs afterwards. Never
		/// called on the I/O thread.
		void stopIo();
		/// Destroys the resolver and the I/O context with the handlers still pending (after
		/// the protocol has released its stream).
		void releaseIo();
		/// Whether an I/O thread was started and its context still has work to run.
		bool ioRunning() const;

		/// "Ignore error (connection closed already)" at debug level when the peer ended the
		/// connection, "Connection error <value> : <what>: <message>" at error level otherwise.
		void fail(error_code ec, const char* what) const;

		const char* const m_category;
		/// Shared with the I/O thread, which holds it while it runs it.
		std::shared_ptr<boost::asio::io_context> m_ioContext;
		std::unique_ptr<tcp::resolver> m_resolver;
		std::atomic<bool> m_connected{false};
		/// `close` has run, on whichever thread: nothing starts again, no callback reaches the
		/// client any more.
		std::atomic<bool> m_ended{false};
		std::string m_hostAndPort;
		OutgoingQueue m_queue;

	private:
		/// Guards the start, the join and the release of the I/O thread and its context
		/// against a `close` from another thread (a client that connects without its own lock).
		mutable std::mutex m_ioMutex;
		std::unique_ptr<boost::thread> m_ioThread;
		/// The I/O thread's id, set by the thread itself before it runs the context.
		const std::shared_ptr<std::atomic<std::thread::id>> m_ioThreadId = std::make_shared<std::atomic<std::thread::id>>();
	};
}
