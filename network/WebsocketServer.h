#pragma once

#include "network/ListeningServer.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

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
	/// Clients are announced in the order they were accepted, each after the departures of the
	/// listed clients that had gone already when it came (they closed or reset their
	/// connection): a client that reconnects at once finds its old session gone.
	///
	/// The constructor throws `boost::system::system_error` when the host text is not a
	/// numeric address. A failed set-up (port out of range, open, bind, listen) is logged
	/// and leaves the server not ready to run.
	///
	/// Every signal comes on one of the I/O threads (the departures announced by the destruction
	/// on the destroying thread). A slot may stop the server, run it again or destroy it (see
	/// `Detail::ListeningServer` and docs/architecture.md, "Ending an owner from its own
	/// callback"); a client whose arrival slot stopped or destroyed the server is not taken.
	template<typename T>
	class WebsocketServer : public Detail::ListeningServer<T>
	{
	public:
		class ServerSession;

		WebsocketServer(const std::string& host, int port, int threads);
		~WebsocketServer() override;

		/// The configured host text, ":" and the configured port.
		std::string address() const override;

		static ConnectionBlueprint<T> blueprint();

		/// A server (not running yet) on a free port of the system's choice up to `maxPort`,
		/// for peers that take no higher port: one bound beyond it is made again (a few times)
		/// while it is held, so that the system picks another port; the last one made is
		/// returned whatever its port. Throws as the constructor does.
		static std::unique_ptr<WebsocketServer> onFreePortUpTo(const std::string& host, unsigned short maxPort, int threads);

		/// A client that answers nothing for this long (no message, no control frame; the
		/// server pings a client it has not heard from for half of it) is disconnected with a
		/// warning: a peer that vanished without closing its connection. 0, the default: no
		/// limit of this server's own. For the clients accepted from now on.
		void setAnswerLimit(std::chrono::milliseconds limit);
		std::chrono::milliseconds answerLimit() const;

		/// (connected, remote host, remote port, refuse flag or null)
		SignalImpl<true, bool, std::string, int, bool*> signalClientEvent;

	private:
		class Admission;

		std::string m_host;
		int m_port;
		std::atomic<long long> m_answerLimitMs{0};
	};

	extern template class WebsocketServer<std::string>;
	extern template class WebsocketServer<ByteBuffer>;
}
