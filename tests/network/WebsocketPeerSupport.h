#pragma once

// What the WebSocket peer tests share (WebsocketPeerTest.cpp: exchanges and handshakes,
// WebsocketLargeMessagePeerTest.cpp: large and fragmented messages, WebsocketEndingPeerTest.cpp:
// the end of a session right after a burst): the Python that sees Debian's websockets package,
// and the line the Python peers print for a message received whole.

#include <boost/crc.hpp>

#include <string>
#include <type_traits>

namespace Quellmar::Test::WebsocketPeer
{
	/// Debian's Python, which sees the python3-websockets package.
	inline const char* const kPython = "/usr/bin/python3";

	/// The line the Python peer prints for a message received whole.
	template<typename T>
	std::string receivedLine(const std::string& bytes)
	{
		boost::crc_32_type crc;
		crc.process_bytes(bytes.data(), bytes.size());
		return std::string("RECV ") + (std::is_same_v<T, std::string> ? "str " : "bytes ") + std::to_string(bytes.size()) + " " + std::to_string(crc.checksum());
	}
}
