/*
 * Turns a video packet's header fields into 28 raw bytes and back. A sender's `makeMessage` sizes
 * one buffer, has `writeTo` fill its front and copies the payload behind it. A receiver calls
 * `read`, which checks the announced numbers against the message and the limits, and then
 * `payload` on the same message to get the packet bytes. Writing and reading share literal
 * offsets, so a layout change has to touch both sides and `headerSize` together.
 */
#include "video/VideoPacketHeader.h"

#include <cstring>

namespace Quellmar
{
	namespace
	{
		template <typename T>
		void put(char* destination, std::size_t offset, T value)
		{
			// Copied bytewise because an offset into a char buffer need not be aligned for T.
			// `sizeof(T)` decides how many bytes go out, so a field's type is part of the wire
			// format.
			std::memcpy(destination + offset, &value, sizeof(T));
		}

		template <typename T>
		T get(const char* source, std::size_t offset)
		{
			T value;
			std::memcpy(&value, source + offset, sizeof(T));
			return value;
		}
	}

	void VideoPacketHeader::writeTo(char* destination) const
	{
		put(destination, 0, codec);
		put(destination, 4, frameId);
		put(destination, 8, sendTime);
		put(destination, 16, width);
		put(destination, 20, height);
		put(destination, 24, payloadSize);
	}

	ByteBuffer VideoPacketHeader::makeMessage(const void* payload) const
	{
		// Tested before the cast below, where a size of -1 would turn into a huge unsigned length.
		if (payloadSize < 0 || (payloadSize > 0 && !payload))
			return ByteBuffer();
		ByteBuffer message(headerSize + static_cast<std::size_t>(payloadSize));
		writeTo(message.data());
		if (payloadSize > 0)
			std::memcpy(message.data() + headerSize, payload, static_cast<std::size_t>(payloadSize));
		return message;
	}

	std::optional<VideoPacketHeader> VideoPacketHeader::read(const ByteBufferView& message, std::string* error)
	{
		auto refuse = [error](std::string text) -> std::optional<VideoPacketHeader> {
			if (error)
				*error = std::move(text);
			return std::nullopt;
		};
		// Must come before the reads below: the last one takes bytes 24 to 27.
		if (message.size() < headerSize || !message.data())
			return refuse("Video message of " + std::to_string(message.size()) + " bytes is shorter than its " +
				std::to_string(headerSize) + "-byte header");
		const char* bytes = message.data();
		VideoPacketHeader header;
		header.codec = get<std::int32_t>(bytes, 0);
		header.frameId = get<std::int32_t>(bytes, 4);
		header.sendTime = get<std::int64_t>(bytes, 8);
		header.width = get<std::int32_t>(bytes, 16);
		header.height = get<std::int32_t>(bytes, 20);
		header.payloadSize = get<std::int32_t>(bytes, 24);
		if (header.payloadSize < 0)
			return refuse("Video message announces a negative payload size: " + std::to_string(header.payloadSize));
		// Cannot wrap, since the size was checked above. A 100-byte message leaves 72: an
		// announced payload of 72 passes, 73 is refused.
		const std::size_t available = message.size() - headerSize;
		if (static_cast<std::size_t>(header.payloadSize) > available)
			return refuse("Video message announces " + std::to_string(header.payloadSize) + " payload bytes but carries only " +
				std::to_string(available));
		if (header.width <= 0 || header.height <= 0 || header.width > maxDimension || header.height > maxDimension)
			return refuse("Video message announces an invalid frame size: " + std::to_string(header.width) + "x" +
				std::to_string(header.height) + " (1 to " + std::to_string(maxDimension) + " allowed)");
		if (error)
			error->clear();
		return header;
	}

	ByteBufferView VideoPacketHeader::payload(const ByteBufferView& message) const
	{
		// A payload of size 0 yields an empty view, just as a message too short for this header
		// does.
		if (payloadSize <= 0 || message.size() < headerSize + static_cast<std::size_t>(payloadSize))
			return ByteBufferView();
		return ByteBufferView(message.data() + headerSize, static_cast<std::size_t>(payloadSize));
	}

	bool VideoPacketHeader::operator==(const VideoPacketHeader& other) const
	{
		return codec == other.codec && frameId == other.frameId && sendTime == other.sendTime && width == other.width &&
			height == other.height && payloadSize == other.payloadSize;
	}
}
