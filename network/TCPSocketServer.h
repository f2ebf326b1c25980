#pragma once

#include "network/ListeningServer.h"
#include "network/NetworkConnectionsUtils.h"

#include <string>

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
	/// A byte stream keeps no message boundaries, so nothing is dropped from it: a message
	/// that would take a client's outgoing queue over its bound (`setOutgoingQueueLimit`,
	/// `setOutgoingMessageLimit`) ends that client's session instead (logged once with the
	/// client's address, what would be queued and the bound; its departure reported as for
	/// any other). The client receives what was written before, then the end of the stream.
	///
	/// The host text serves `address()` only. A failed set-up (port out of range, open,
	/// bind, listen) is logged and leaves the server not ready to run.
	///
	/// Every signal comes on one of the I/O threads. A slot may stop the server, run it again or
	/// destroy it (see `Detail::ListeningServer` and docs/architecture.md, "Ending an owner from
	/// its own callback"); each message of a batch of written messages is reported only while the
	/// server is still running.
	template<typename T>
	class TCPSocketServer : public Detail::ListeningServer<T>
	{
	public:
		class ServerSession;

		TCPSocketServer(const std::string& host, int port, int threads);
		~TCPSocketServer() override;

		/// Logs "Stopping" and stops the server's callbacks (see `ListeningServer::stop`).
		bool stop() override;
		/// The host text (as `IPAddress` keeps it), ":" and the configured port.
		std::string address() const override;

		static ConnectionBlueprint<T> blueprint();

	private:
		IPAddress m_host;
		int m_port;
	};

	extern template class TCPSocketServer<std::string>;
	extern template class TCPSocketServer<ByteBuffer>;
}
