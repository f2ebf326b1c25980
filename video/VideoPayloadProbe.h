#pragma once

#include "host/core/ByteBufferView.h"

#include <atomic>
#include <cstdint>

namespace Quellmar
{
	/// Whether the codec's parser reads the payload of a video message as a key frame (false when
	/// it cannot tell): a decoder opened before such a message can decode from it on. Makes a parser
	/// and copies the payload (padded for the parser) on each call: a decoder asks once per message,
	/// and only while it waits for a key frame. Each call counts one in `probes`.
	bool payloadIsKeyFrame(int codec, ByteBufferView payload, std::atomic<std::uint64_t>& probes);
}
