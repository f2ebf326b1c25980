#pragma once

// Shared by the decoder and remote video tests: where the key frames of the project's mpeg4
// messages are, read from the bitstream itself (not from what the decoder under test says).
#include "host/core/ByteBuffer.h"
#include "video/VideoPacketHeader.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Quellmar::VideoTest
{
	/// Whether an mpeg4 message's payload holds an intra-coded picture: a VOP start code
	/// (00 00 01 B6) whose coding type (its first two bits) is 0.
	inline bool isMpeg4KeyFrame(const ByteBuffer& message)
	{
		const auto header = VideoPacketHeader::read(message.view());
		if (!header)
			return false;
		const ByteBufferView payload = header->payload(message.view());
		const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
		for (std::size_t i = 0; i + 4 < payload.size(); ++i)
			if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && bytes[i + 3] == 0xB6)
				return (bytes[i + 4] >> 6) == 0;
		return false;
	}

	/// Index of the first key frame at or after `from` (the size when there is none).
	inline std::size_t nextMpeg4KeyFrame(const std::vector<ByteBuffer>& messages, std::size_t from)
	{
		while (from < messages.size() && !isMpeg4KeyFrame(messages[from]))
			++from;
		return from;
	}
}
