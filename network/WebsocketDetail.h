#pragma once

// What the WebSocket client and server share. Only their sources include it: it pulls in
// Boost.Beast.

#include "network/NetworkDetail.h"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace Quellmar::Network::Detail
{
	namespace beast = boost::beast;
	namespace websocket = boost::beast::websocket;

	/// Largest incoming WebSocket message: 1 GiB.
	constexpr std::size_t kWebsocketReadLimit = 1073741824;
	/// A read buffer that grew beyond this for one message is released after it: kept at
	/// the size of its largest message, it would hold that memory for the life of the session.
	constexpr std::size_t kKeptReadBuffer = std::size_t(1) << 20;

	/// Sets the kind of the outgoing messages (text or binary) and the read limit, and
	/// writes one frame per message: splitting into 4 KiB frames costs several times the
	/// throughput on fast links.
	template<typename Stream>
	void configureMessages(Stream& stream, bool text)
	{
		if (text)
			stream.text(true);
		else
			stream.binary(true);
		stream.read_message_max(kWebsocketReadLimit);
		stream.auto_fragment(false);
	}
}
