#pragma once

// Only the clients' sources include this header: it pulls in Boost.Asio and Boost.Thread.

#include "network/OutgoingQueue.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <memory>
#include <string>

namespace Quellmar::Network::Detail
{
	/// What a client session has whatever its protocol: its own I/O context and I/O
	/// thread, the resolve of the server's name, the connected flag with the connect wait,
	/// and the outgoing queue. The protocol connects to the resolved endpoints, reads and
	/// writes; the session is torn down by the thread that closes it, never by its own I/O
	/// thread.
	class ClientSessionCore : public std::enable_shared_from_this<ClientSessionCore>
	{
	public:
		using tcp = boost::asio::ip::tcp;
		using error_code = boost::system::error_code;

		virtual ~ClientSessionCore();

		ClientSessionCore(const ClientSessionCore&) = delete;
		ClientSessionCore& operator=(const ClientSessionCore&) = delete;

		/// Keeps "host:port" for the logs and starts resolving; nothing runs before `connectAndRun`.
		virtual void setup(const std::string& host, const std::string& port);

		/// Starts the I/O thread and waits until the session is connected or more than
		/// `timeoutMs` have passed, checking every 50 ms (the first check at once; a time-out
		/// of 0 still waits one step); logs "Connection time : " and returns the flag.
		virtual bool connectAndRun(int timeoutMs);

		/// Ends the connection and tears the session down from the calling thread (never the
		/// session's own I/O thread); no handler runs afterwards. Always true.
		virtual bool close() = 0;

		bool isConnected() const { return m_connected; }
		/// Clears the connected flag.
		void stop() { m_connected = false; }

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

		/// Stops the I/O context and joins the I/O thread: no handler runs afterwards.
		void stopIo();
		/// Destroys the resolver and the I/O context with the handlers still pending (after
		/// the protocol has released its stream).
		void releaseIo();

		/// "Ignore error (connection closed already)" at debug level when the peer ended the
		/// connection, "Connection error <value> : <what>: <message>" at error level otherwise.
		void fail(error_code ec, const char* what) const;

		const char* const m_category;
		/// Shared with the I/O thread, which holds it while it runs it.
		std::shared_ptr<boost::asio::io_context> m_ioContext;
		std::unique_ptr<tcp::resolver> m_resolver;
		std::atomic<bool> m_connected{false};
		std::unique_ptr<boost::thread> m_ioThread;
		std::string m_hostAndPort;
		OutgoingQueue m_queue;
	};
}
