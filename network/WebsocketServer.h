#pragma once

#include "network/ListeningServer.h"

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstddef>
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

		/// A client whose WebSocket handshake has not completed this long after its connection was
		/// accepted (it sent nothing, or part of a request) is disconnected with a warning and its
		/// departure announced: a peer that never showed itself a client. 0, the default: no limit
		/// of this server's own (the handshake may take 30 s). For the clients accepted from now on.
		void setHandshakeLimit(std::chrono::milliseconds limit) { m_handshakeLimitMs = std::max<long long>(limit.count(), 0); }
		std::chrono::milliseconds handshakeLimit() const { return std::chrono::milliseconds(m_handshakeLimitMs.load()); }

		/// Largest incoming message of any WebSocket server: 1 GiB.
		static constexpr std::size_t kReadLimit = std::size_t(1) << 30;

		/// Largest message a client may send, at most (and by default) `kReadLimit`. A client whose
		/// message would exceed it is disconnected with a warning that names it and the limit;
		/// no more of that message is read than the limit (its frame header's length is
		/// not trusted). For the clients accepted from now on.
		void setReadLimit(std::size_t bytes) { m_readLimit = std::min(std::max<std::size_t>(bytes, 1), kReadLimit); }
		std::size_t readLimit() const { return m_readLimit.load(); }

		/// (connected, remote host, remote port, refuse flag or null)
		SignalImpl<true, bool, std::string, int, bool*> signalClientEvent;

	private:
		class Admission;

		std::string m_host;
		int m_port;
		std::atomic<long long> m_answerLimitMs{0};
		std::atomic<long long> m_handshakeLimitMs{0};
		std::atomic<std::size_t> m_readLimit{kReadLimit};
	};

	extern template class WebsocketServer<std::string>;
	extern template class WebsocketServer<ByteBuffer>;
}
