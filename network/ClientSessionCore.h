#pragma once

// Only the clients' sources include this header: it pulls in Boost.Asio.

#include "host/core/CallbackGate.h"
#include "network/IoThread.h"
#include "network/OutgoingQueue.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace Quellmar::Network::Detail
{
	/// What a client session has whatever its protocol: its own I/O context, run by one thread
	/// of the client's callback gate (`IoThread`); the resolve of the server's name; the
	/// connected flag with the connect wait; and the outgoing queue. The protocol connects to the
	/// resolved endpoints, reads and writes.
	///
	/// A session may outlive its client (its pending handlers hold it): it reaches the client
	/// only inside a pass of the client's gate (`m_callbacks`), and touches nothing of the client
	/// once a pass was refused or found the client no longer open (docs/architecture.md, "Ending
	/// an owner from its own callback").
	///
	/// The I/O thread holds the session while it runs. The client ends a session with `close`:
	/// from a thread that may wait, the connection is ended (within a bounded time) and the I/O
	/// context stopped; the client then joins the thread and calls `release`. In a callback of
	/// the client or on one of its threads, the end is only started (on the stream's strand):
	/// what is pending ends, the I/O context runs out of work, and the I/O thread releases the
	/// stream itself when it is done.
	class ClientSessionCore : public std::enable_shared_from_this<ClientSessionCore>
	{
	public:
		using tcp = boost::asio::ip::tcp;
		using error_code = boost::system::error_code;

		virtual ~ClientSessionCore();

		ClientSessionCore(const ClientSessionCore&) = delete;
		ClientSessionCore& operator=(const ClientSessionCore&) = delete;

		/// Keeps "host:port" for the logs and starts resolving; nothing once closed.
		void setup(const std::string& host, const std::string& port);
		/// Starts the I/O thread as a thread of `gate` (the client's); nothing once closed or when
		/// started already.
		void start(Threading::CallbackGate& gate);
		/// Waits until the session is connected, closed, refused (`m_refused`), or more than
		/// `timeoutMs` have passed, checking every 50 ms (the first check at once; a time-out of 0
		/// still waits one step); logs "Connection time : " and returns the connected flag.
		bool waitConnected(int timeoutMs);

		/// Ends the connection, once. `mayWait`: the caller is neither in a callback of the
		/// client nor on one of its threads; the connection is ended within a bounded time and
		/// the I/O context stopped, so that the client can join the I/O thread. Otherwise the end
		/// is started on the stream's strand and the I/O thread ends when it runs out of work.
		/// Either way the queue takes no more messages.
		void close(bool mayWait);
		/// Releases the stream and the I/O context once no handler can run any more: now when the
		/// I/O thread is done (or never started), otherwise by the I/O thread when it is done.
		/// After `close`.
		void release();

		bool isConnected() const { return m_connected; }
		/// Clears the connected flag.
		void stop() { m_connected = false; }
		/// Whether `close` was called.
		bool isClosed() const { return m_io.isClosed(); }

		/// Queues a message; never waits for the network. Dropped when the session takes
		/// no more messages.
		void sendMessage(OutgoingQueue::Message message);

		void setQueueLimit(std::size_t bytes) { m_queue.setLimit(bytes); }

	protected:
		/// Drops of the session's queue are also counted in `totalDrops`. `callbacks` is the
		/// client's gate, through which the session reaches the client.
		ClientSessionCore(const char* category, std::size_t queueLimit, std::atomic<std::size_t>& totalDrops, Threading::CallbackGate::Ref callbacks);

		/// Connects to the resolved endpoints; on the I/O thread.
		virtual void connectTo(const tcp::resolver::results_type& endpoints) = 0;
		/// Has the session's next write started on its stream's strand.
		virtual void requestWrite() = 0;
		/// Whether `sendMessage` queues at all.
		virtual bool takesMessages() const { return true; }

		/// The protocol's end of the connection from a thread that may wait, before the I/O
		/// context is stopped: what it waits for is bounded (a closing handshake).
		virtual void endConnection() = 0;
		/// The protocol's end of the connection from a thread that must not wait: started on the
		/// stream's strand; what is pending ends, so that the I/O context runs out of work.
		virtual void endConnectionSoon() = 0;
		/// Releases the stream; no handler runs any more.
		virtual void releaseStream() = 0;

		/// Whether the I/O thread was started and still runs the context, which has work.
		bool ioRunning() const { return m_io.running(); }

		/// "Ignore error (connection closed already)" at debug level when the peer ended the
		/// connection or the client closed the session, "Connection error <value> : <what>:
		/// <message>" at error level otherwise.
		void fail(error_code ec, const char* what) const;

		const char* const m_category;
		/// The I/O context and its thread, which holds the session while it runs.
		IoThread m_io;
		std::unique_ptr<tcp::resolver> m_resolver;
		std::atomic<bool> m_connected{false};
		/// The server refused the connection, and the protocol ends the connect wait for that:
		/// the session never connects. Set on the I/O thread once the reason was logged.
		std::atomic<bool> m_refused{false};
		std::string m_hostAndPort;
		OutgoingQueue m_queue;
		/// The client's gate: every callback into the client passes it.
		const Threading::CallbackGate::Ref m_callbacks;

	private:
		/// Guards the resolver against the release.
		std::mutex m_resolverMutex;
	};
}
