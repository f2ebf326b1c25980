#pragma once

#include "host/core/SignalReceiver.h"
#include "network/ClientConnectionBase.h"
#include "network/NetworkConnectionsUtils.h"

#include <memory>
#include <mutex>
#include <string>

namespace Quellmar::Network
{
	template<typename T>
	struct ConnectionBlueprint;

	/// Plain TCP client: every completed read (at most 8192 bytes) is one message, every
	/// `sendMessage` is written to the byte stream without framing. The text client
	/// reports each successfully written message on `signalMessageSent`.
	///
	/// Each `connect` makes a new session with its own I/O context and I/O thread; a
	/// session that existed before is closed first. After the peer has closed the
	/// connection or a read has failed, `isConnected()` is false and messages are refused.
	template<typename T>
	class TCPSocketClient : public ClientConnectionBase<T>, public SignalReceiver
	{
	public:
		class ClientSession;

		TCPSocketClient(const std::string& host, int port);
		~TCPSocketClient() override;

		TCPSocketClient(const TCPSocketClient&) = delete;
		TCPSocketClient& operator=(const TCPSocketClient&) = delete;

		void sendMessage(T message) override;
		bool connect(int timeoutMs) override;
		bool isConnected() const override;
		void disconnect() override;

		static ConnectionBlueprint<T> blueprint();

	private:
		friend class ClientSession;

		std::shared_ptr<ClientSession> m_session;
		IPAddress m_host;
		int m_port;
		mutable std::mutex m_sessionMutex;
	};

	extern template class TCPSocketClient<std::string>;
	extern template class TCPSocketClient<ByteBuffer>;
}
