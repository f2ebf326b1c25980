#pragma once

#include "host/core/ByteBuffer.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace Quellmar
{
	/// The fixed 28-byte header in front of every encoded video packet on the video channel.
	///
	/// One message is the header followed by exactly `payloadSize` bytes of the packet as the
	/// encoder returned it. Integers are in the sender's native byte order (little-endian on the
	/// hosts the system runs on), without padding:
	///
	/// | offset | size | field |
	/// |---|---|---|
	/// | 0 | 4 | codec (`VideoEncoder::Codec` value) |
	/// | 4 | 4 | frame id within the coded sequence |
	/// | 8 | 8 | send time, system clock in milliseconds |
	/// | 16 | 4 | width of the sequence's frames |
	/// | 20 | 4 | height of the sequence's frames |
	/// | 24 | 4 | payload size in bytes |
	struct VideoPacketHeader
	{
		/// Bytes of the header.
		static constexpr std::size_t headerSize = 28;
		/// Largest width or height a reader accepts.
		static constexpr std::int32_t maxDimension = 16384;

		std::int32_t codec = 0;
		std::int32_t frameId = 0;
		std::int64_t sendTime = 0;
		std::int32_t width = 0;
		std::int32_t height = 0;
		std::int32_t payloadSize = 0;

		/// Writes the 28 header bytes to `destination`.
		void writeTo(char* destination) const;

		/// A message of this header followed by `payloadSize` bytes copied from `payload` (which
		/// may be null only when the size is 0). An empty buffer for a negative size.
		ByteBuffer makeMessage(const void* payload) const;

		/// Reads and checks the header of a received message. A message shorter than the header, a
		/// payload size below 0 or beyond the message's end, and a width or height outside 1 to
		/// `maxDimension` are refused: the result is empty and `error` (when given) names the
		/// fault. Bytes after the announced payload are ignored. Nothing is read past the end.
		static std::optional<VideoPacketHeader> read(const ByteBufferView& message, std::string* error = nullptr);

		/// The payload of a message whose header `read` accepted: `payloadSize` bytes from offset 28.
		ByteBufferView payload(const ByteBufferView& message) const;

		bool operator==(const VideoPacketHeader& other) const;
		bool operator!=(const VideoPacketHeader& other) const { return !(*this == other); }
	};
}
