#pragma once

#include "network/ClientConnectionBase.h"

#include <memory>
#include <mutex>
#include <string>

namespace Quellmar::Network
{
	template<typename T>
	struct ConnectionBlueprint;

	/// WebSocket client: connects to a server named by a host text and a port (request
	/// target "/", Host header "host:port"), delivers every WebSocket message it receives
	/// on `signalMessageReceived` and sends every `sendMessage` as one WebSocket message
	/// (text for T = `std::string`, binary for T = `ByteBuffer`). Never emits
	/// `signalMessageSent`.
	///
	/// Each `connect` makes a new session with its own I/O context and I/O thread; a
	/// session that existed before is closed first. After the peer has closed the
	/// connection or a read or write has failed, `isConnected()` is false and messages
	/// are refused.
	template<typename T>
	class WebsocketClient : public ClientConnectionBase<T>
	{
	public:
		class ClientSession;

		WebsocketClient(const std::string& host, int port);
		~WebsocketClient() override;

		WebsocketClient(const WebsocketClient&) = delete;
		WebsocketClient& operator=(const WebsocketClient&) = delete;

		void sendMessage(T message) override;
		bool connect(int timeoutMs) override;
		bool isConnected() const override;
		void disconnect() override;

		static ConnectionBlueprint<T> blueprint();

	private:
		friend class ClientSession;

		mutable std::mutex m_sessionMutex;
		std::shared_ptr<ClientSession> m_session;
		std::string m_host;
		int m_port;
	};

	extern template class WebsocketClient<std::string>;
	extern template class WebsocketClient<ByteBuffer>;
}
