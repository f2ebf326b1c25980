#include "host/core/ByteBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace Quellmar;

TEST(ByteBuffer, SizedBufferIsZeroedAndWritable)
{
	ByteBuffer buffer(5);
	ASSERT_EQ(buffer.size(), 5u);
	for (std::size_t i = 0; i < buffer.size(); ++i)
		EXPECT_EQ(buffer.data()[i], 0);
	std::memcpy(buffer.data(), "hello", 5);
	EXPECT_EQ(buffer.toString(), "hello");
}

TEST(ByteBuffer, CopyFromCopiesTheBytesIncludingZeros)
{
	const char raw[] = {'a', '\0', 'b', '\xff'};
	ByteBuffer buffer = ByteBuffer::copyFrom(raw, sizeof raw);
	ASSERT_EQ(buffer.size(), 4u);
	EXPECT_NE(buffer.data(), raw);
	EXPECT_EQ(std::memcmp(buffer.data(), raw, 4), 0);

	EXPECT_TRUE(ByteBuffer::copyFrom(nullptr, 10).empty());
	EXPECT_TRUE(ByteBuffer::copyFrom(raw, 0).empty());
}

TEST(ByteBuffer, CopyIsIndependentMoveEmptiesTheSource)
{
	ByteBuffer original = ByteBuffer::fromString("payload");
	ByteBuffer copy(original);
	copy.data()[0] = 'P';
	EXPECT_EQ(original.toString(), "payload");
	EXPECT_EQ(copy.toString(), "Payload");

	const char* bytes = original.data();
	ByteBuffer moved(std::move(original));
	EXPECT_EQ(moved.data(), bytes);
	EXPECT_TRUE(original.empty());    // NOLINT: checking the moved-from state on purpose

	ByteBuffer assigned;
	assigned = std::move(moved);
	EXPECT_EQ(assigned.toString(), "payload");
	EXPECT_TRUE(moved.empty());    // NOLINT
}

// Copies are made as one block over storage that may hold older bytes: the copy has the
// bytes of its source and nothing else, and growing still zeroes the new bytes.
TEST(ByteBuffer, CopyAssignmentReplacesTheBytesAndGrowingStillZeroes)
{
	const ByteBuffer longer = ByteBuffer::fromString("a longer payload");
	const ByteBuffer shorter = ByteBuffer::fromString("short");
	ByteBuffer target = longer;
	target = shorter;
	EXPECT_EQ(target.toString(), "short");
	target = longer;
	EXPECT_EQ(target.toString(), "a longer payload");
	const ByteBuffer& self = target;
	target = self;
	EXPECT_EQ(target.toString(), "a longer payload");
	target = ByteBuffer();
	EXPECT_TRUE(target.empty());
	EXPECT_TRUE(ByteBuffer(ByteBuffer()).empty());

	// The storage keeps its old bytes past the new size; growing again shows zeros.
	ByteBuffer grown = ByteBuffer::fromString("xxxxxxxx");
	grown.resize(2);
	grown.resize(8);
	EXPECT_EQ(grown.toString(), std::string("xx\0\0\0\0\0\0", 8));
	grown.clear();
	grown.resize(3);
	EXPECT_EQ(grown.toString(), std::string(3, '\0'));
}

TEST(ByteBuffer, ViewsSeeTheBytesWithoutOwningThem)
{
	ByteBuffer buffer = ByteBuffer::fromString("0123456789");
	ByteBufferView view(buffer);
	EXPECT_EQ(view.data(), buffer.data());
	EXPECT_EQ(view.size(), 10u);
	EXPECT_EQ(view.subView(2, 3).toString(), "234");
	EXPECT_EQ(view.subView(8, 100).toString(), "89");
	EXPECT_TRUE(view.subView(10, 1).empty());
	EXPECT_TRUE(ByteBufferView(nullptr, 5).empty());
	EXPECT_EQ(ByteBuffer::copyFrom(view.subView(5, 5)).toString(), "56789");
}

TEST(ByteBuffer, LargeBlocksAreRoundedToQuarterOctaves)
{
	using Cache = Detail::LargeBlockCache;
	const struct
	{
		std::size_t request;
		std::size_t block;
	} cases[] = {
		{Cache::kMinBlock, Cache::kMinBlock},
		{Cache::kMinBlock + 1, Cache::kMinBlock + Cache::kMinBlock / 4},
		{300 * 1024, 320 * 1024},
		{std::size_t(1) << 20, std::size_t(1) << 20},
		{(std::size_t(1) << 20) + 1, (std::size_t(5) << 20) / 4},
		{(std::size_t(7) << 20) / 4 + 1, std::size_t(2) << 20},
	};
	for (const auto& c : cases)
		EXPECT_EQ(Cache::blockSize(c.request), c.block) << c.request;
}

TEST(ByteBuffer, ReleasedLargeBlockIsReusedZeroedAndTheCacheStaysBounded)
{
	using Cache = Detail::LargeBlockCache;
	const std::size_t size = std::size_t(1) << 20;
	const char* first = nullptr;
	{
		ByteBuffer buffer(size);
		std::memset(buffer.data(), 0x5a, size);
		first = buffer.data();
	}
	EXPECT_GE(Cache::keptBytes(), size);
	{
		// The same block again, but a sized buffer is still all zeros.
		ByteBuffer buffer(size);
		EXPECT_EQ(buffer.data(), first);
		for (std::size_t i = 0; i < size; i += 4093)
			ASSERT_EQ(buffer.data()[i], 0) << i;
		// A copy of a large buffer is a buffer of its own with the same bytes.
		buffer.data()[size - 1] = 'x';
		ByteBuffer copy(buffer);
		EXPECT_NE(copy.data(), buffer.data());
		EXPECT_EQ(copy, buffer);
	}

	// Far more released at once than the cache keeps: the rest goes back to the heap.
	{
		std::vector<ByteBuffer> burst;
		for (int i = 0; i < 80; ++i)
			burst.emplace_back(size);
	}
	EXPECT_LE(Cache::keptBytes(), Cache::kMaxKeptBytes);
	EXPECT_GT(Cache::keptBytes(), 0u);
}

TEST(ByteBuffer, LargeBuffersGrowAcrossSizeClassesAndKeepTheirBytes)
{
	ByteBuffer buffer;
	std::string expected;
	for (int i = 0; i < 40; ++i)
	{
		const std::string chunk(100 * 1024 + i, static_cast<char>('a' + i % 26));
		buffer.append(chunk.data(), chunk.size());
		expected += chunk;
	}
	EXPECT_EQ(buffer.toString(), expected);
	buffer.resize(Detail::LargeBlockCache::kMinBlock - 1);
	EXPECT_EQ(buffer.toString(), expected.substr(0, Detail::LargeBlockCache::kMinBlock - 1));
}
