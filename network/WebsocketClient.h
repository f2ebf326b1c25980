#pragma once

#include "network/SessionClient.h"

#include <atomic>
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
	///
	/// `signalMessageReceived` comes on the session's I/O thread. A slot may disconnect,
	/// connect again or destroy the client, also while a `connect` is under way on another
	/// thread (see `Detail::SessionClient` and docs/architecture.md, "Ending an owner from its
	/// own callback"); a disconnect there starts the closing handshake, which the I/O thread
	/// completes (or gives up after a bounded time) before it ends by itself.
	template<typename T>
	class WebsocketClient : public Detail::SessionClient<T>
	{
	public:
		class ClientSession;

		WebsocketClient(const std::string& host, int port);
		~WebsocketClient() override;

		static ConnectionBlueprint<T> blueprint();

		/// Off by default: `connect` waits for its whole time-out however the attempt fails. On: a
		/// server that refuses the opening handshake (it closes or resets the connection before
		/// its answer, or answers with another status than 101) ends the wait of `connect` at
		/// once, with false and a warning that says how it refused. What the server does not
		/// answer, an unreachable server and a failed resolve still take the whole time-out.
		/// Applies to the connects to come.
		void setConnectReturnsOnRefusal(bool on) { m_returnOnRefusal = on; }

	private:
		bool connectClient(int timeoutMs) override;

		std::string m_host;
		int m_port;
		std::atomic<bool> m_returnOnRefusal{false};
	};

	extern template class WebsocketClient<std::string>;
	extern template class WebsocketClient<ByteBuffer>;
}
