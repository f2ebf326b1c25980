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
	///
	/// Both signals come on the session's I/O thread. A slot may disconnect, connect again or
	/// destroy the client, also while a `connect` is under way on another thread (it returns
	/// false, logged at debug level only, when its session was ended meanwhile; the destruction
	/// waits for it); each message of a batch of written messages is reported only while the
	/// client is still open and the session still current (see `Detail::SessionClient` and
	/// docs/architecture.md, "Ending an owner from its own callback").
	template<typename T>
	class TCPSocketClient : public Detail::SessionClient<T>, public SignalReceiver
	{
	public:
		class ClientSession;

		TCPSocketClient(const std::string& host, int port);
		~TCPSocketClient() override;

		static ConnectionBlueprint<T> blueprint();

	private:
		bool connectClient(int timeoutMs) override;

		IPAddress m_host;
		int m_port;
	};

	extern template class TCPSocketClient<std::string>;
	extern template class TCPSocketClient<ByteBuffer>;
}
