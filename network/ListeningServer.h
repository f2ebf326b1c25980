#pragma once

#include "host/core/CallbackGate.h"
#include "network/ServerConnectionBase.h"
#include "network/SessionList.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

namespace Quellmar::Network::Detail
{
	class ServerListener;

	/// What the TCP and the WebSocket server share: one listener (I/O context, acceptor,
	/// I/O threads, accept loop), the list of client sessions with the broadcast, and the
	/// server's callback gate, which owns the I/O threads. Each server makes its listener in its
	/// constructor and adds the sessions of its protocol.
	///
	/// Ending from its own callback (docs/architecture.md, "Ending an owner from its own
	/// callback"): every signal of the server (received, sent, the client events) comes on one of
	/// its I/O threads, inside a pass of the server's gate; the passes of all I/O threads are
	/// serialised. A slot may stop the server, run it again or destroy it, whatever the number of
	/// I/O threads, clients and queued messages: the other I/O threads wait at the gate, and are
	/// refused once the server was stopped or destroyed; destroyed in a callback, the server leaves
	/// them and the calling thread to end by themselves.
	template<typename T>
	class ListeningServer : public ServerConnectionBase<T>
	{
	public:
		using Listener = ServerListener;

		~ListeningServer() override;

		ListeningServer(const ListeningServer&) = delete;
		ListeningServer& operator=(const ListeningServer&) = delete;

		/// Queues the message for every listed client, all sharing one immutable copy of it;
		/// dropped when there is none.
		void sendMessage(T message) override;
		/// As `sendMessage`; returns the number of clients that queued the message: 0 when it
		/// was dropped, for no client was ready for messages (none is listed, or the protocol's
		/// handshake of each is not complete yet).
		std::size_t broadcast(T message);
		/// Starts accepting with the configured number of I/O threads (the first time) and lets
		/// the server's signals come; false when the set-up failed.
		bool run() override;
		/// Stops the server's callbacks: once it has returned, no signal of the server is emitted
		/// until `run()` (a callback under way on another I/O thread has returned, unless it waits
		/// for an end itself; in a callback it returns at once, and the emission under way
		/// finishes its remaining slots). The listed clients stay connected and still get the
		/// broadcasts; what they send meanwhile is read and dropped, and their departures are not
		/// announced; a client that arrives meanwhile is refused. Outside a callback, pauses
		/// 500 ms afterwards. Always true.
		bool stop() override;
		bool isRunning() const override;
		std::size_t connectedClients() const override;
		/// Clients that a broadcast would reach now: listed, with the protocol's handshake
		/// complete and the session not ended. A snapshot.
		std::size_t readyClients() const { return m_sessions->takingMessages(); }

		/// True when the set-up (port, open, bind, listen) succeeded.
		bool isReadyToRun() const;
		/// The port the listener is bound to (the system's choice for port 0); 0 when not bound.
		unsigned short boundPort() const;

		/// Bound of the bytes queued for each client (default `kDefaultOutgoingQueueLimit`;
		/// every message counts at least `OutgoingQueue::kMessageOverhead`): beyond it the
		/// WebSocket server drops the oldest waiting messages for that client, counted and
		/// logged as one warning per burst, and the TCP server ends that client's session
		/// (see `TCPSocketServer`). Applies to the listed clients and those to come.
		void setOutgoingQueueLimit(std::size_t bytes) { m_sessions->setQueueLimit(bytes); }
		std::size_t outgoingQueueLimit() const { return m_sessions->queueLimit(); }
		/// Bound of the messages queued for each client (0, the default: none), on top of the
		/// byte bound and treated alike.
		void setOutgoingMessageLimit(std::size_t messages) { m_sessions->setQueueMessageLimit(messages); }
		std::size_t outgoingMessageLimit() const { return m_sessions->queueMessageLimit(); }
		/// (host, port) of every client whose queue is full by the message bound and whose
		/// writes have made no progress for `duration`: a client that reads nothing.
		std::vector<std::pair<std::string, int>> stalledClients(std::chrono::steady_clock::duration duration) const
		{
			return m_sessions->stalled(duration);
		}
		/// Ends the session of the client with this address and port from the server's side;
		/// its departure is announced as for any other. False when there is no such client.
		/// (The TCP server's client gets what was written before, then the end of the stream.)
		bool closeClient(const std::string& host, int port);
		/// Messages dropped so far for the bound, over all clients.
		std::size_t droppedMessages() const { return m_sessions->droppedMessages(); }

	protected:
		/// `name` names the server in the gate's log messages.
		explicit ListeningServer(const char* name);

		/// Whether the calling thread may wait for the I/O threads: it is neither in a callback of
		/// the server nor one of its I/O threads.
		bool mayWait() const;
		/// The last steps of a concrete server's destructor, once its gate is shut: stops the I/O
		/// context, pauses 500 ms when `pause` and joins the I/O threads (but the calling one and
		/// those that wait at the gate behind it: they end by themselves) ...
		void stopIoThreads(bool pause);
		/// ... then, once the destructor holds no session any more, releases the listener's
		/// acceptor and its share of the I/O context.
		void releaseListener();

		/// The gate of the server's callbacks; owns the I/O threads. First: it goes last.
		Threading::CallbackGate m_callbacks;
		const std::shared_ptr<SessionList> m_sessions = std::make_shared<SessionList>();
		std::shared_ptr<Listener> m_listener;

	private:
		std::atomic<bool> m_running{false};
		/// Serialises the start of the listener.
		std::mutex m_runMutex;
	};

	extern template class ListeningServer<std::string>;
	extern template class ListeningServer<ByteBuffer>;
}
