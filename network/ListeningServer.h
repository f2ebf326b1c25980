#pragma once

#include "network/ServerConnectionBase.h"
#include "network/SessionList.h"

#include <cstddef>
#include <memory>

namespace Quellmar::Network::Detail
{
	class ServerListener;

	/// What the TCP and the WebSocket server share: one listener (I/O context, acceptor,
	/// I/O threads, accept loop) and the list of client sessions with the broadcast. Each
	/// server makes its listener in its constructor and adds the sessions of its protocol.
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
		/// Starts accepting with the configured number of I/O threads; false when the set-up failed.
		bool run() override;
		/// Flags every session to deliver no more messages and pauses 500 ms; accepting and
		/// writing go on.
		bool stop() override;
		bool isRunning() const override;
		std::size_t connectedClients() const override;

		/// True when the set-up (port, open, bind, listen) succeeded.
		bool isReadyToRun() const;
		/// The port the listener is bound to (the system's choice for port 0); 0 when not bound.
		unsigned short boundPort() const;

		/// Bound of the bytes queued for each client (default `kDefaultOutgoingQueueLimit`;
		/// every message counts at least `OutgoingQueue::kMessageOverhead`): beyond it the
		/// WebSocket server drops the oldest waiting messages for that client, counted and
		/// logged as one warning per burst, and the TCP server ends that client's session
		/// (see `TCPSocketServer`). Applies to the listed clients and those to come.
		void setOutgoingQueueLimit(std::size_t bytes) { m_sessions.setQueueLimit(bytes); }
		std::size_t outgoingQueueLimit() const { return m_sessions.queueLimit(); }
		/// Bound of the messages queued for each client (0, the default: none), on top of the
		/// byte bound and treated alike.
		void setOutgoingMessageLimit(std::size_t messages) { m_sessions.setQueueMessageLimit(messages); }
		std::size_t outgoingMessageLimit() const { return m_sessions.queueMessageLimit(); }
		/// (host, port) of every client whose queue is full by the message bound and whose
		/// writes have made no progress for `duration`: a client that reads nothing.
		std::vector<std::pair<std::string, int>> stalledClients(std::chrono::steady_clock::duration duration) const
		{
			return m_sessions.stalled(duration);
		}
		/// Ends the session of the client with this address and port from the server's side;
		/// its departure is announced as for any other. False when there is no such client.
		/// (The TCP server's client gets what was written before, then the end of the stream.)
		bool closeClient(const std::string& host, int port);
		/// Messages dropped so far for the bound, over all clients.
		std::size_t droppedMessages() const { return m_sessions.droppedMessages(); }

	protected:
		ListeningServer();

		SessionList m_sessions;
		std::shared_ptr<Listener> m_listener;
	};

	extern template class ListeningServer<std::string>;
	extern template class ListeningServer<ByteBuffer>;
}
