#pragma once

#include "host/core/SignalReceiver.h"
#include "network/NetworkConnectionsUtils.h"
#include "network/SessionClient.h"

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
	/// The same holds after a message that would take the outgoing queue over its bound
	/// (`setOutgoingQueueLimit`): nothing is dropped from the byte stream; the connection is
	/// ended instead (logged once with the server's address, what would be queued and the
	/// bound), and the server receives what was written before, then the end of the stream.
	template<typename T>
	class TCPSocketClient : public Detail::SessionClient<T>, public SignalReceiver
	{
	public:
		class ClientSession;

		TCPSocketClient(const std::string& host, int port);
		~TCPSocketClient() override;

		bool connect(int timeoutMs) override;

		static ConnectionBlueprint<T> blueprint();

	private:
		IPAddress m_host;
		int m_port;
	};

	extern template class TCPSocketClient<std::string>;
	extern template class TCPSocketClient<ByteBuffer>;
}
