// The buffer WebSocket sessions read each message into: small messages are copied out and the
// buffer kept, large ones handed over as they are; a large message gets the space of the last
// large one at once, but never more than the read step beyond what has arrived.

#include "network/WebsocketDetail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace MessageReadBufferTests
{
	using Quellmar::ByteBuffer;
	using Quellmar::Network::Detail::kWebsocketReadStep;
	using Quellmar::Network::Detail::MessageReadBuffer;

	/// Reads `size` bytes of the pattern into the buffer in pieces of `piece`, as a session does.
	void readMessage(MessageReadBuffer& buffer, std::size_t size, std::size_t piece)
	{
		for (std::size_t done = 0; done < size;)
		{
			const std::size_t n = std::min(piece, size - done);
			auto space = buffer.prepare(n);
			char* bytes = static_cast<char*>(space.data());
			for (std::size_t i = 0; i < n; ++i)
				bytes[i] = static_cast<char>((done + i) * 7);
			buffer.commit(n);
			done += n;
		}
	}

	bool holdsPattern(const ByteBuffer& bytes, std::size_t size)
	{
		if (bytes.size() != size)
			return false;
		for (std::size_t i = 0; i < size; ++i)
			if (bytes.data()[i] != static_cast<char>(i * 7))
				return false;
		return true;
	}
}

using namespace MessageReadBufferTests;

TEST(MessageReadBuffer, MessagesComeOutWholeAndTheSpaceOfALargeOneIsBoundedByTheReadStep)
{
	MessageReadBuffer buffer;
	constexpr std::size_t small = 1000;
	constexpr std::size_t large = std::size_t(1) << 20;
	constexpr std::size_t huge = 3 * kWebsocketReadStep;

	readMessage(buffer, small, 300);
	EXPECT_TRUE(holdsPattern(buffer.takeBytes(), small));
	EXPECT_EQ(buffer.size(), 0u);

	// A large message read in 256 KiB frames, then one of the same size: the second gets the
	// whole space with its first frame.
	readMessage(buffer, large, 256 << 10);
	EXPECT_TRUE(holdsPattern(buffer.takeBytes(), large));
	buffer.prepare(MessageReadBuffer::kCopiedMessage + 1);
	EXPECT_EQ(buffer.capacity(), large);
	buffer.clear();

	// After a message of several read steps, a smaller large message takes at most one read
	// step beyond what has arrived, not the space of the earlier one.
	readMessage(buffer, huge, kWebsocketReadStep);
	EXPECT_TRUE(holdsPattern(buffer.takeBytes(), huge));
	const std::size_t next = MessageReadBuffer::kCopiedMessage + 1;
	buffer.prepare(next);
	EXPECT_GT(buffer.capacity(), next);
	EXPECT_LE(buffer.capacity(), kWebsocketReadStep);
	buffer.clear();
	readMessage(buffer, next, next);
	EXPECT_TRUE(holdsPattern(buffer.takeBytes(), next));
}
