/*
 * Lets byte-level code handle std::string and ByteBuffer through the same static calls, chosen at
 * compile time. The primary template has no definition, so using another message type fails to
 * compile until it gets a specialisation.
 */
#pragma once

#include "host/core/ByteBuffer.h"

#include <cstddef>
#include <string>

namespace Quellmar::Network
{
	/// How the connections turn bytes into messages and back, per message type.
	template<typename T>
	struct MessageTraits;

	template<>
	struct MessageTraits<std::string>
	{
		static constexpr bool isText = true;
		// The explicit size keeps embedded zero bytes: three bytes 'a', 0, 'b' give a string of
		// size 3.
		static std::string fromBytes(const char* data, std::size_t size) { return std::string(data, size); }
		static const char* data(const std::string& message) { return message.data(); }
		static std::size_t size(const std::string& message) { return message.size(); }
	};

	template<>
	struct MessageTraits<ByteBuffer>
	{
		static constexpr bool isText = false;
		static ByteBuffer fromBytes(const char* data, std::size_t size) { return ByteBuffer::copyFrom(data, size); }
		static const char* data(const ByteBuffer& message) { return message.data(); }
		static std::size_t size(const ByteBuffer& message) { return message.size(); }
	};
}
