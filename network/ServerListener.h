#pragma once

// Only the servers' sources include this header: it pulls in Boost.Asio.

#include "host/core/CallbackGate.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Quellmar::Network::Detail
{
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

	/// A server's listener: its I/O context, TCP acceptor and accept loop, and the start and
	/// stop of the I/O threads, which are threads of the server's callback gate. Every accepted
	/// connection gets a strand of its own and is handed, inside a pass of the server's gate,
	/// to the server's accept handler (with the client's address and port) after the log
	/// "Connection established from client ". A client that comes while no callback passes
	/// (the server stopped) is not taken: its connection is closed at once.
	///
	/// Held through shared pointers: a pending accept keeps the listener alive, also after the
	/// server has gone; the listener then reaches nothing of the server.
	class ServerListener : public std::enable_shared_from_this<ServerListener>
	{
	public:
		using tcp = boost::asio::ip::tcp;
		using error_code = boost::system::error_code;
		/// Called inside `pass`, a pass of the server's gate: after a callback of its own, the
		/// handler touches nothing of the server once `pass.open()` is false. Returns true when
		/// the next connection may be accepted at once; false when the handler takes the
		/// connection on later, and then calls `acceptNext()` (connections are taken on in the
		/// order they were accepted).
		using AcceptHandler = std::function<bool(tcp::socket&& socket, const std::string& host, int port, const Threading::CallbackGate::Pass& pass)>;

		/// Opens, configures, binds and listens at once; a failed step is logged and leaves
		/// the listener not listening and marked as failed (`isConnectionFailure()`).
		/// `callbacks` is the server's gate.
		ServerListener(const ListenerProfile& profile, const boost::asio::ip::address& address, int port, int threads,
			Threading::CallbackGate::Ref callbacks, AcceptHandler acceptHandler);
		~ServerListener();

		ServerListener(const ServerListener&) = delete;
		ServerListener& operator=(const ServerListener&) = delete;

		/// Arms the first accept and starts the I/O threads as threads of `gate` (the server's),
		/// once; false when the set-up failed.
		bool start(Threading::CallbackGate& gate);
		/// Stops the I/O context; pauses 500 ms when `pause` and it was started; ends the I/O threads of `gate` and
		/// joins them but the calling one and those that wait at the gate behind it, which end by
		/// themselves (the server was destroyed in one of its callbacks). No handler runs on a
		/// joined thread afterwards; the pending operations stay. Once only.
		void stopThreads(Threading::CallbackGate& gate, bool pause);
		/// Ends accepting for good and releases the acceptor and the listener's share of the I/O
		/// context: the pending operations go with the context when the last I/O thread that
		/// holds it has ended. After `stopThreads`.
		void cancel();

		void fail(error_code ec, const char* what);
		/// Arms the next accept, after a handler that returned false; nothing once cancelled.
		void acceptNext() { doAccept(); }
		/// Closes the connection of a client that came while the server is stopped, with the
		/// log line that says so.
		void refuseStopped(tcp::socket& socket) const;

		bool isConnectionFailure() const { return m_connectionFailure; }
		/// The port the acceptor is bound to (the system's choice for port 0); 0 when not bound.
		unsigned short boundPort() const;

		boost::asio::io_context& ioContext() { return *m_ioContext; }

	private:
		/// Arms one accept; nothing once cancelled.
		void doAccept();
		void onAccept(error_code ec, tcp::socket socket);
		void retryAcceptLater();

		const ListenerProfile m_profile;
		int m_threadCount;
		std::atomic<bool> m_connectionFailure{false};
		bool m_started = false;
		bool m_threadsStopped = false; ///< see `stopThreads`
		/// Guards the acceptor, the retry timer, the context reference and `m_cancelled` against
		/// the end of the server on another thread.
		mutable std::mutex m_acceptMutex;
		bool m_cancelled = false;
		/// Shared with the I/O threads, which hold it while they run it.
		std::shared_ptr<boost::asio::io_context> m_ioContext;
		std::unique_ptr<tcp::acceptor> m_acceptor;
		std::unique_ptr<boost::asio::steady_timer> m_retryTimer;
		const Threading::CallbackGate::Ref m_callbacks;
		AcceptHandler m_acceptHandler;
	};
}
