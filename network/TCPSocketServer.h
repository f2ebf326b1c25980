#pragma once

#include "network/NetworkConnectionsUtils.h"
#include "network/ServerConnectionBase.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Quellmar::Network
{
	template<typename T>
	struct ConnectionBlueprint;

	/// Plain TCP server listening on every IPv4 interface at the configured port with the
	/// configured number of I/O threads. Every completed read of a client (at most 8192
	/// bytes) is one message; every `sendMessage` is written to all clients. Each
	/// successfully written message is reported on `signalMessageSent`; a client whose
	/// peer closes or resets the connection is reported on `signalClientConnectionChanged`
	/// with false.
	///
	/// The host text serves `address()` only. A failed set-up (port out of range, open,
	/// bind, listen) is logged and leaves the server not ready to run.
	template<typename T>
	class TCPSocketServer : public ServerConnectionBase<T>
	{
	public:
		class Listener;
		class ServerSession;

		TCPSocketServer(const std::string& host, int port, int threads);
		~TCPSocketServer() override;

		TCPSocketServer(const TCPSocketServer&) = delete;
		TCPSocketServer& operator=(const TCPSocketServer&) = delete;

		void sendMessage(T message) override;
		/// Starts accepting with the configured number of I/O threads; false when the set-up failed.
		bool run() override;
		/// Flags every client to deliver no more messages; accepting and writing go on.
		bool stop() override;
		bool isRunning() const override;
		std::size_t connectedClients() const override;
		std::string address() const override;

		bool isReadyToRun() const;
		/// The port the listener is bound to (the system's choice for port 0); 0 when not bound.
		unsigned short boundPort() const;

		static ConnectionBlueprint<T> blueprint();

	private:
		friend class Listener;
		friend class ServerSession;

		/// Removes the session from the list; true when it was listed.
		bool removeSession(const ServerSession* session);

		std::vector<std::shared_ptr<ServerSession>> m_sessions;
		mutable std::mutex m_sessionsMutex;
		std::atomic<bool> m_destroying{false};
		std::shared_ptr<Listener> m_listener;
		IPAddress m_host;
		int m_port;
	};

	extern template class TCPSocketServer<std::string>;
	extern template class TCPSocketServer<ByteBuffer>;
}
