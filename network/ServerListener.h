#pragma once

// Only the servers' sources include this header: it pulls in Boost.Asio and Boost.Thread.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Quellmar::Network::Detail
{
	class SessionList;

	/// What tells the TCP listener from the WebSocket listener: log texts and a few rules.
	struct ListenerProfile
	{
		const char* category;           ///< log category of every message but the stop warning
		const char* reuseAddressStep;   ///< the reuse-address step's name in its failure log
		int backlog;                    ///< listen backlog
		const char* abortedText;        ///< warning logged for an operation-aborted error
		bool addressInUseIsWarning;     ///< an address in use is logged as a warning, not an error
		bool takeClientWithoutAddress;  ///< a client whose address can no longer be read is still taken on
	};

	/// A server's listener: its I/O context, TCP acceptor and I/O threads, the accept loop
	/// and the stop and cancel steps. Every accepted connection gets a strand of its own
	/// and is handed to the server's accept handler (with the client's address and port)
	/// after the log "Connection established from client ".
	///
	/// Held through shared pointers: a pending accept keeps the listener alive.
	class ServerListener : public std::enable_shared_from_this<ServerListener>
	{
	public:
		using tcp = boost::asio::ip::tcp;
		using error_code = boost::system::error_code;
		using AcceptHandler = std::function<void(tcp::socket&& socket, const std::string& host, int port)>;

		/// Opens, configures, binds and listens at once; a failed step is logged and leaves
		/// the listener not listening and marked as failed (`isConnectionFailure()`).
		ServerListener(const ListenerProfile& profile, const boost::asio::ip::address& address, int port, int threads, SessionList& sessions,
			AcceptHandler acceptHandler);
		~ServerListener();

		ServerListener(const ServerListener&) = delete;
		ServerListener& operator=(const ServerListener&) = delete;

		/// Arms the first accept and starts the I/O threads; false when the set-up failed.
		bool startAndRun();
		/// Arms one accept.
		void run() { doAccept(); }
		void doAccept();
		void onAccept(error_code ec, tcp::socket socket);

		/// Clears the running flag, flags every listed session, pauses 500 ms; false (with a
		/// warning) when the number of sessions changed meanwhile.
		bool stop();
		/// Stops the I/O context, pauses 500 ms, joins the I/O threads and destroys the
		/// acceptor and the I/O context with every operation still pending.
		void cancel();
		/// The first steps of `cancel`: stops the I/O context, pauses 500 ms and joins the
		/// I/O threads; no handler runs afterwards and the pending operations stay. Once only:
		/// a `cancel` after it goes on with the rest at once.
		///
		/// Called on one of the I/O threads (the server destroyed in one of its callbacks), it
		/// joins the others; that thread cannot wait for itself: it runs no handler after the
		/// one it is in, ends by itself once that has returned, and holds the I/O context until
		/// then (the pending operations go with the context).
		void stopThreads();
		/// True on one of the I/O threads (in a handler, or a callback it makes).
		bool onIoThread() const;
		void fail(error_code ec, const char* what);

		bool isConnected() const { return m_connected; }
		bool isConnectionFailure() const { return m_connectionFailure; }
		/// The port the acceptor is bound to (the system's choice for port 0); 0 when not bound.
		unsigned short boundPort() const;

		boost::asio::io_context& ioContext() { return *m_ioContext; }

	private:
		void retryAcceptLater();
		/// Joins the I/O threads but the calling one, which is detached (see `stopThreads`).
		void joinThreads();

		const ListenerProfile m_profile;
		int m_threadCount;
		std::atomic<bool> m_connected{false};
		std::atomic<bool> m_connectionFailure{false};
		bool m_threadsStopped = false; ///< see `stopThreads`
		/// Shared with the I/O threads, which hold it while they run it.
		std::shared_ptr<boost::asio::io_context> m_ioContext;
		std::vector<boost::thread> m_ioThreads;
		std::unique_ptr<tcp::acceptor> m_acceptor;
		std::unique_ptr<boost::asio::steady_timer> m_retryTimer;
		SessionList& m_sessions;
		/// See `SessionList::serverGoneFlag`: read before the list or the server is reached.
		const std::shared_ptr<const std::atomic<bool>> m_serverGone;
		AcceptHandler m_acceptHandler;
	};
}
