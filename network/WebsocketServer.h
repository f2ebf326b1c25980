#pragma once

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

	/// WebSocket server: listens on one numeric address and port, accepts any number of
	/// clients, delivers every WebSocket message of any client on `signalMessageReceived`
	/// and broadcasts every `sendMessage` to all clients (text messages for
	/// T = `std::string`, binary messages for T = `ByteBuffer`).
	///
	/// Clients are announced on `signalClientEvent`: (true, host, port, refuse flag) when
	/// accepted, where a slot may set the flag to refuse the client; (false, host, port,
	/// nullptr) exactly once when a listed client leaves or when the server is destroyed.
	///
	/// The constructor throws `boost::system::system_error` when the host text is not a
	/// numeric address. A failed set-up (port out of range, open, bind, listen) is logged
	/// and leaves the server not ready to run.
	template<typename T>
	class WebsocketServer : public ServerConnectionBase<T>
	{
	public:
		class Listener;
		class ServerSession;

		WebsocketServer(const std::string& host, int port, int threads);
		~WebsocketServer() override;

		WebsocketServer(const WebsocketServer&) = delete;
		WebsocketServer& operator=(const WebsocketServer&) = delete;

		void sendMessage(T message) override;
		/// Starts accepting with the configured number of I/O threads; false when the set-up failed.
		bool run() override;
		/// Flags every session to deliver no more messages; accepting and writing go on.
		bool stop() override;
		bool isRunning() const override;
		std::size_t connectedClients() const override;
		std::string address() const override;

		/// True when the set-up (address, port, bind, listen) succeeded.
		bool isReadyToRun() const;
		/// The port the listener is bound to (the system's choice for port 0); 0 when not bound.
		unsigned short boundPort() const;

		static ConnectionBlueprint<T> blueprint();

		/// (connected, remote host, remote port, refuse flag or null)
		SignalImpl<true, bool, std::string, int, bool*> signalClientEvent;

	private:
		friend class Listener;
		friend class ServerSession;

		/// Removes the session from the list; true when it was listed.
		bool removeSession(const ServerSession* session);

		std::vector<std::shared_ptr<ServerSession>> m_sessions;
		mutable std::mutex m_sessionsMutex;
		std::atomic<std::size_t> m_sessionCount{0};
		std::atomic<bool> m_destroying{false};
		std::shared_ptr<Listener> m_listener;
		std::string m_host;
		int m_port;
	};

	extern template class WebsocketServer<std::string>;
	extern template class WebsocketServer<ByteBuffer>;
}
