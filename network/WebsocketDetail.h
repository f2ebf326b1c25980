#pragma once

// What the WebSocket client and server share. Only their sources include it: it pulls in
// Boost.Beast.

#include "host/core/ByteBuffer.h"
#include "network/NetworkDetail.h"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace Quellmar::Network::Detail
{
	namespace beast = boost::beast;
	namespace websocket = boost::beast::websocket;

	/// Largest incoming WebSocket message: 1 GiB.
	constexpr std::size_t kWebsocketReadLimit = 1073741824;
	/// One read of a message grows its buffer by at most this much beyond what has arrived:
	/// a frame header announcing a huge message does not take that memory before its bytes come.
	constexpr std::size_t kWebsocketReadStep = std::size_t(4) << 20;

	/// The buffer a WebSocket session reads each message into (Beast's dynamic buffer):
	/// a message larger than `kCopiedMessage` becomes the received message as it is, without
	/// a copy; a smaller one is copied out and the buffer kept for the next message, so that
	/// a small message holds no more memory than its bytes.
	class MessageReadBuffer
	{
	public:
		using const_buffers_type = boost::asio::const_buffer;
		using mutable_buffers_type = boost::asio::mutable_buffer;

		static constexpr std::size_t kCopiedMessage = std::size_t(64) << 10;

		std::size_t size() const noexcept { return m_size; }
		std::size_t max_size() const noexcept { return kWebsocketReadLimit; }
		std::size_t capacity() const noexcept { return m_bytes.size(); }
		const_buffers_type data() const noexcept { return {m_bytes.data(), m_size}; }

		mutable_buffers_type prepare(std::size_t n)
		{
			if (n > max_size() - m_size)
				throw std::length_error("WebSocket message buffer overflow");
			// New bytes are not zeroed: what arrives overwrites them, and only what has arrived
			// is read. Space prepared before and not used is kept. A message that has outgrown
			// `kCopiedMessage` gets at once the space of the last large one (a message in many
			// frames, read frame by frame, is not regrown and moved for each), but never more
			// than `kWebsocketReadStep` beyond what has arrived.
			if (m_bytes.size() < m_size + n)
			{
				std::size_t size = m_size + n;
				if (size > kCopiedMessage)
					size = std::max(size, std::min(m_lastLarge, m_size + kWebsocketReadStep));
				m_bytes.resizeForOverwrite(size);
			}
			return {m_bytes.data() + m_size, n};
		}

		void commit(std::size_t n) noexcept { m_size += std::min(n, m_bytes.size() - m_size); }

		void consume(std::size_t n) noexcept
		{
			n = std::min(n, m_size);
			if (n < m_size)
				std::memmove(m_bytes.data(), m_bytes.data() + n, m_size - n);
			m_size -= n;
		}

		/// The message read so far, as a byte buffer of its own; the buffer starts empty.
		ByteBuffer takeBytes()
		{
			if (m_size <= kCopiedMessage)
			{
				ByteBuffer copy = ByteBuffer::copyFrom(m_bytes.data(), m_size);
				m_size = 0;
				return copy;
			}
			m_bytes.resize(m_size);
			m_lastLarge = m_size;
			m_size = 0;
			return std::move(m_bytes);
		}

		/// Forgets the message read so far; a large buffer is released.
		void clear()
		{
			if (m_bytes.size() > kCopiedMessage)
				m_bytes = ByteBuffer();
			m_size = 0;
		}

	private:
		ByteBuffer m_bytes; ///< its size is the space prepared so far
		std::size_t m_size = 0; ///< bytes of the message read so far
		std::size_t m_lastLarge = 0; ///< size of the last message handed over without a copy
	};

	/// The received message as the connection's message type, taken out of the read buffer.
	template<typename T>
	T takeMessage(MessageReadBuffer& buffer)
	{
		if constexpr (std::is_same_v<T, ByteBuffer>)
			return buffer.takeBytes();
		else
		{
			const auto bytes = buffer.data();
			T message(static_cast<const char*>(bytes.data()), bytes.size());
			buffer.clear();
			return message;
		}
	}

	/// Frame size of the server's large outgoing messages. Measured with 1 MiB messages (to
	/// one client, to eight clients) against one frame per message and frames of 4 KiB
	/// (Beast's default), 64 KiB and 1 MiB: 256 KiB frames are the fastest overall (64 KiB
	/// is as fast to one client, a fifth slower in a broadcast).
	constexpr std::size_t kWebsocketFrameSize = std::size_t(256) << 10;

	/// Longest header of a WebSocket frame (8-byte length and mask key).
	constexpr std::size_t kWebsocketFrameHeaderLimit = 14;
	/// Messages a server session writes synchronously into its write-combining layer in one
	/// turn of its strand before it lets the other work of the strand run.
	constexpr std::size_t kWebsocketWritesPerTurn = 64;

	/// Frame size of the client's large outgoing messages, and the steps it masks them in:
	/// the client masks each frame into a buffer of this size before writing it. Measured
	/// with 1 MiB messages from a client at 64 KiB, 128 KiB and 256 KiB: 64 KiB is the
	/// fastest (the best direct Beast sender uses 64 KiB too).
	constexpr std::size_t kWebsocketClientFrameSize = std::size_t(64) << 10;

	/// Sets the kind of the outgoing messages (text or binary) and the read limit. A message
	/// up to `frameSize` goes out as one frame; a larger one is split into frames of that
	/// size (a message in several frames is the same message to every peer).
	template<typename Stream>
	void configureMessages(Stream& stream, bool text, std::size_t frameSize = kWebsocketFrameSize)
	{
		if (text)
			stream.text(true);
		else
			stream.binary(true);
		stream.read_message_max(kWebsocketReadLimit);
		stream.auto_fragment(true);
		stream.write_buffer_bytes(frameSize);
	}
}
