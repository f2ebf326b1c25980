#pragma once

// A viewer of the live-streaming server on a plain socket of the test (no WebSocket library): its
// upgrade request, the frames it reads and the frames it sends.
#include "support/RawSocket.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace LiveStreamingTests
{
	using Quellmar::Test::RawSocket;

	/// Reads WebSocket frames from `bytes` on (more from the socket as needed) until a binary one
	/// has come whole: true then; false when the connection ends or nothing comes in time.
	inline bool binaryFrameArrives(RawSocket& viewer, std::string bytes, std::chrono::steady_clock::time_point deadline)
	{
		std::size_t at = 0;
		const auto need = [&](std::size_t count) {
			while (bytes.size() < at + count)
			{
				const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
				if (left.count() <= 0)
					return false;
				const std::string more = viewer.readSome(left);
				if (more.empty())
					return false;
				bytes += more;
			}
			return true;
		};
		while (need(2))
		{
			const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
			const int opcode = byte(0) & 0x0f;
			std::uint64_t length = byte(1) & 0x7f;
			std::size_t header = 2;
			const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
			if (!need(header + extra))
				return false;
			if (extra > 0)
			{
				length = 0;
				for (std::size_t i = 0; i < extra; ++i)
					length = (length << 8) | byte(2 + i);
			}
			header += extra;
			if (!need(header + length))
				return false;
			if (opcode == 2)
				return true;
			at += header + length;
		}
		return false;
	}

	/// Connects to the port and does the WebSocket handshake (waiting up to `timeout` for the
	/// answer). True when the server upgraded the connection; `rest` then holds what came after
	/// the answer.
	inline bool openViewer(RawSocket& viewer, unsigned short port, std::chrono::milliseconds timeout, std::string* rest = nullptr)
	{
		viewer = RawSocket::connectTo(port);
		if (!viewer.isValid() || !viewer.sendAll(Quellmar::Test::websocketUpgradeRequest(port)))
			return false;
		const std::string response = viewer.readUntil("\r\n\r\n", timeout);
		const auto end = response.find("\r\n\r\n");
		if (response.rfind("HTTP/1.1 101", 0) != 0 || end == std::string::npos)
			return false;
		if (rest)
			*rest = response.substr(end + 4);
		return true;
	}

	/// A viewer on a plain socket: connects, asks for the WebSocket upgrade and waits for its first
	/// video packet. True when it was served so.
	inline bool servedAt(RawSocket& viewer, unsigned short port)
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
		std::string rest;
		return openViewer(viewer, port, std::chrono::seconds(20), &rest) && binaryFrameArrives(viewer, rest, deadline);
	}

	/// The header of a client's frame (final, masked with the key 0): `opcode` 1 text, 2 binary,
	/// 8 close; a payload of `length` bytes follows (masked with the key 0: as it is).
	inline std::string clientFrameHeader(int opcode, std::uint64_t length)
	{
		std::string header(1, static_cast<char>(0x80 | opcode));
		if (length < 126)
			header += static_cast<char>(0x80 | length);
		else if (length <= 0xffff)
		{
			header += static_cast<char>(0x80 | 126);
			header += static_cast<char>(length >> 8);
			header += static_cast<char>(length & 0xff);
		}
		else
		{
			header += static_cast<char>(0x80 | 127);
			for (int i = 7; i >= 0; --i)
				header += static_cast<char>((length >> (8 * i)) & 0xff);
		}
		return header + std::string(4, '\0');
	}
}
