#include "host/core/ByteBuffer.h"

#include <gtest/gtest.h>

#include <cstring>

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
