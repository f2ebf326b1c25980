#pragma once

// What the WebSocket client and server share. Only their sources include it: it pulls in
// Boost.Beast.

#include "host/core/ByteBuffer.h"
#include "network/NetworkDetail.h"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <type_traits>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/random.h>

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
	///
	/// It holds at most its limit (`kWebsocketReadLimit` unless set lower): a message that
	/// would grow it beyond fails the read (Beast's `error::buffer_overflow`) before more of
	/// its bytes are read, whatever size its frame header announced.
	class MessageReadBuffer
	{
	public:
		using const_buffers_type = boost::asio::const_buffer;
		using mutable_buffers_type = boost::asio::mutable_buffer;

		static constexpr std::size_t kCopiedMessage = std::size_t(64) << 10;

		/// Largest message the buffer takes; at most `kWebsocketReadLimit`. Before the first read.
		void setLimit(std::size_t limit) noexcept { m_limit = std::min(std::max<std::size_t>(limit, 1), kWebsocketReadLimit); }

		std::size_t size() const noexcept { return m_size; }
		std::size_t max_size() const noexcept { return m_limit; }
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
					size = std::min(std::max(size, std::min(m_lastLarge, m_size + kWebsocketReadStep)), max_size());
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
		std::size_t m_limit = kWebsocketReadLimit;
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

	/// Bytes the kernel holds for a socket that have not been read yet (0 for a closed socket).
	inline int unreadBytes(tcp::socket& socket)
	{
		int unread = 0;
		if (!socket.is_open() || ::ioctl(socket.native_handle(), FIONREAD, &unread) != 0)
			return 0;
		return unread;
	}

	/// What the kernel knows of a connection's peer.
	enum class PeerState
	{
		Connected,
		Closed,            ///< the peer closed its end, and nothing it sent is left unread
		ClosedWithUnread,  ///< the peer closed its end after bytes not read yet
		Reset              ///< the connection was reset
	};

	/// The peer's state now, without waiting; a socket closed by this side counts as connected
	/// (its end is under way).
	inline PeerState probePeer(tcp::socket& socket)
	{
		if (!socket.is_open())
			return PeerState::Connected;
		pollfd probe{socket.native_handle(), POLLRDHUP, 0};
		if (::poll(&probe, 1, 0) <= 0)
			return PeerState::Connected;
		if (probe.revents & POLLERR)
			return PeerState::Reset;
		if (probe.revents & (POLLRDHUP | POLLHUP))
			return unreadBytes(socket) > 0 ? PeerState::ClosedWithUnread : PeerState::Closed;
		return PeerState::Connected;
	}

	/// Frame size of the messages a server writes through Beast's stream (those that its
	/// write-combining layer gathers, and any written after the stream has closed). Its
	/// larger messages go out as one frame each, framed by the session itself
	/// (`makeFrameHeader`): measured with 1 MiB messages to one and to eight clients
	/// against frames of 64 KiB and 256 KiB written through Beast, that is the fastest.
	constexpr std::size_t kWebsocketFrameSize = std::size_t(256) << 10;

	/// Longest header of a WebSocket frame (8-byte length and mask key).
	constexpr std::size_t kWebsocketFrameHeaderLimit = 14;
	using FrameHeader = std::array<unsigned char, kWebsocketFrameHeaderLimit>;
	using MaskKey = std::array<unsigned char, 4>;

	/// Writes the header of one frame that holds a whole message of `size` bytes (final
	/// frame; text or binary; the length in its shortest form) into `header`, with the mask
	/// key when `mask` is given (a client's frame); returns its length.
	inline std::size_t makeFrameHeader(FrameHeader& header, bool text, std::size_t size, const MaskKey* mask = nullptr)
	{
		header[0] = static_cast<unsigned char>(0x80 | (text ? 0x1 : 0x2));
		const unsigned char masked = mask ? 0x80 : 0x00;
		std::size_t n;
		if (size < 126)
		{
			header[1] = static_cast<unsigned char>(masked | size);
			n = 2;
		}
		else if (size <= 0xffff)
		{
			header[1] = static_cast<unsigned char>(masked | 126);
			header[2] = static_cast<unsigned char>(size >> 8);
			header[3] = static_cast<unsigned char>(size);
			n = 4;
		}
		else
		{
			header[1] = static_cast<unsigned char>(masked | 127);
			const auto length = static_cast<std::uint64_t>(size);
			for (int i = 0; i < 8; ++i)
				header[static_cast<std::size_t>(2 + i)] = static_cast<unsigned char>(length >> (8 * (7 - i)));
			n = 10;
		}
		if (mask)
		{
			std::memcpy(header.data() + n, mask->data(), mask->size());
			n += mask->size();
		}
		return n;
	}

	/// A client's mask key for one frame, from the system's random source: a peer on the
	/// way cannot predict it.
	inline MaskKey makeMaskKey()
	{
		MaskKey key{};
		if (getrandom(key.data(), key.size(), 0) != static_cast<ssize_t>(key.size()))
		{
			std::random_device device;
			const auto value = device();
			std::memcpy(key.data(), &value, key.size());
		}
		return key;
	}

	/// Copies `size` bytes from `in` to `out`, masked with `key` (the payload of one frame).
	inline void copyMasked(char* out, const char* in, std::size_t size, const MaskKey& key)
	{
		unsigned char repeated[8];
		std::memcpy(repeated, key.data(), 4);
		std::memcpy(repeated + 4, key.data(), 4);
		std::uint64_t mask8;
		std::memcpy(&mask8, repeated, 8);
		std::size_t i = 0;
		for (; i + 8 <= size; i += 8)
		{
			std::uint64_t word;
			std::memcpy(&word, in + i, 8);
			word ^= mask8;
			std::memcpy(out + i, &word, 8);
		}
		for (; i < size; ++i)
			out[i] = static_cast<char>(in[i] ^ static_cast<char>(key[i & 3]));
	}

	/// Messages a server session writes synchronously into its write-combining layer in one
	/// turn of its strand before it lets the other work of the strand run.
	constexpr std::size_t kWebsocketWritesPerTurn = 64;

	/// The steps in which the client masks its outgoing messages: each message goes out as
	/// one frame, masked step by step into a buffer of this size and written from there.
	/// Measured with 1 MiB messages from a client: one frame per message is faster than
	/// frames of 64 KiB; steps of 64 KiB are as fast as masking the whole message at once
	/// (the best direct Beast senders) and hold less memory.
	constexpr std::size_t kWebsocketClientMaskStep = std::size_t(64) << 10;
	/// Largest message a client masks whole into a buffer of its own (kept for the next
	/// one) and writes as one frame through its write-combining layer; a larger message goes
	/// through Beast, masked in steps of `kWebsocketClientMaskStep`, and the buffer stays
	/// bounded. Measured with 1 MiB messages: masking the whole message and writing it in
	/// as few socket writes as the socket takes is the fastest.
	constexpr std::size_t kWebsocketClientWholeLimit = std::size_t(8) << 20;

	/// Sets the kind of the outgoing messages (text or binary) and the read limit, and how
	/// Beast writes them: with `fragment`, a message up to `bufferSize` goes out as one
	/// frame and a larger one is split into frames of that size (a message in several
	/// frames is the same message to every peer); without, every message is one frame and
	/// `bufferSize` only sets the steps a client masks it in.
	template<typename Stream>
	void configureMessages(Stream& stream, bool text, std::size_t bufferSize, bool fragment)
	{
		if (text)
			stream.text(true);
		else
			stream.binary(true);
		stream.read_message_max(kWebsocketReadLimit);
		stream.auto_fragment(fragment);
		stream.write_buffer_bytes(bufferSize);
	}
}
