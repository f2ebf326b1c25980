#include "network/OutgoingQueue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using Quellmar::ByteBuffer;
using Quellmar::Network::Detail::OutgoingQueue;

namespace OutgoingQueueTests
{
	std::shared_ptr<const std::string> text(std::size_t size, char fill) { return std::make_shared<const std::string>(size, fill); }

	const std::string& textOf(const OutgoingQueue::Message& message) { return *std::get<std::shared_ptr<const std::string>>(message); }
}

using namespace OutgoingQueueTests;

TEST(OutgoingQueue, BatchTakesTheOldestMessagesInOrderWithinItsBounds)
{
	OutgoingQueue queue(1 << 20);
	std::vector<std::shared_ptr<const std::string>> pushed;
	for (char c = 'a'; c <= 'f'; ++c)
	{
		pushed.push_back(text(100, c));
		const bool startsWriter = queue.push(pushed.back());
		EXPECT_EQ(startsWriter, c == 'a');
	}

	// Three messages fit 300 bytes; the fourth would not.
	ASSERT_EQ(queue.beginWriteBatch(64, 300), 3u);
	EXPECT_EQ(queue.beginWriteBatch(64, 300), 0u) << "one write at a time";
	std::vector<OutgoingQueue::Message> written;
	queue.finishWriteBatch(written);
	ASSERT_EQ(written.size(), 3u);
	for (std::size_t i = 0; i < written.size(); ++i)
	{
		// The very object given to the queue: shared, never copied.
		EXPECT_EQ(std::get<std::shared_ptr<const std::string>>(written[i]).get(), pushed[i].get());
	}
	EXPECT_EQ(queue.queuedBytes(), 300u);

	// At most two messages, whatever the bytes.
	ASSERT_EQ(queue.beginWriteBatch(2, 1 << 20), 2u);
	EXPECT_EQ(textOf(queue.writing(0))[0], 'd');
	EXPECT_EQ(textOf(queue.writing(1))[0], 'e');
	queue.finishWriteBatch(written);

	// A message larger than the byte bound still goes, alone.
	queue.push(text(5000, 'g'));
	ASSERT_EQ(queue.beginWriteBatch(64, 300), 1u);
	EXPECT_EQ(textOf(queue.writing(0))[0], 'f');
	queue.finishWriteBatch(written);
	ASSERT_EQ(queue.beginWriteBatch(64, 300), 1u);
	EXPECT_EQ(textOf(queue.writing(0)).size(), 5000u);
	queue.finishWriteBatch(written);

	// Nothing left: the writer goes idle and the next push starts it again.
	EXPECT_EQ(queue.beginWriteBatch(64, 300), 0u);
	EXPECT_EQ(queue.queuedBytes(), 0u);
	EXPECT_TRUE(queue.push(text(1, 'h')));
}

TEST(OutgoingQueue, BoundDropsWaitingMessagesButNeverABatchBeingWritten)
{
	OutgoingQueue queue(1000);
	for (int i = 0; i < 4; ++i)
		queue.push(text(200, static_cast<char>('a' + i)));
	ASSERT_EQ(queue.beginWriteBatch(64, 1 << 20), 4u);

	// 800 bytes are being written; each new 200-byte message pushes the oldest waiting one out.
	queue.push(text(200, 'e'));
	queue.push(text(200, 'f'));
	EXPECT_EQ(queue.droppedMessages(), 1u);
	EXPECT_EQ(queue.queuedBytes(), 1000u);

	std::vector<OutgoingQueue::Message> written;
	queue.finishWriteBatch(written);
	ASSERT_EQ(written.size(), 4u);
	EXPECT_EQ(textOf(written[3])[0], 'd');
	ASSERT_EQ(queue.beginWriteBatch(64, 1 << 20), 1u);
	EXPECT_EQ(textOf(queue.writing(0))[0], 'f');

	// Closing keeps the batch in flight valid until it is finished.
	queue.close();
	EXPECT_EQ(queue.queuedBytes(), 200u);
	EXPECT_EQ(textOf(queue.writing(0))[0], 'f');
	queue.finishWriteBatch(written);
	EXPECT_EQ(queue.queuedBytes(), 0u);
	EXPECT_FALSE(queue.push(text(1, 'g')));
}

TEST(OutgoingQueue, SingleWritesAndBatchesShareOneWritingSlot)
{
	OutgoingQueue queue(1 << 20);
	const auto bytes = std::make_shared<const ByteBuffer>(ByteBuffer::fromString("binary"));
	queue.push(bytes);
	queue.push(text(3, 'x'));
	const OutgoingQueue::Message* first = queue.beginWrite();
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(std::string(OutgoingQueue::data(*first), OutgoingQueue::size(*first)), "binary");
	EXPECT_EQ(queue.beginWriteBatch(64, 1 << 20), 0u);
	const auto done = queue.finishWrite();
	ASSERT_TRUE(done.has_value());
	EXPECT_EQ(std::get<std::shared_ptr<const ByteBuffer>>(*done).get(), bytes.get());
	ASSERT_EQ(queue.beginWriteBatch(64, 1 << 20), 1u);
	EXPECT_EQ(queue.beginWrite(), nullptr);
}

TEST(OutgoingQueue, MessageLimitDropsTheOldestWaitingAndMarksAStalledWriter)
{
	std::size_t reported = 0;
	OutgoingQueue queue(1 << 20, nullptr, [&](std::size_t burst) { reported += burst; });
	queue.setMessageLimit(3);
	EXPECT_EQ(queue.messageLimit(), 3u);
	queue.push(text(10, 'a'));
	ASSERT_NE(queue.beginWrite(), nullptr);   // 'a' is being written
	for (char c = 'b'; c <= 'f'; ++c)
		queue.push(text(10, c));
	// 'a' (being written) stays, and the two newest waiting ones: 'b', 'c' and 'd' were dropped.
	EXPECT_EQ(queue.queuedMessages(), 3u);
	EXPECT_EQ(queue.droppedMessages(), 3u);
	EXPECT_TRUE(queue.isStalled(std::chrono::seconds(0)));
	EXPECT_FALSE(queue.isStalled(std::chrono::hours(1))) << "a write began just now";

	// The write finishes: the burst is reported once the queue drained, by the message bound.
	queue.finishWrite();
	EXPECT_FALSE(queue.isStalled(std::chrono::seconds(0))) << "no longer full";
	std::vector<char> order;
	while (const auto* message = queue.beginWrite())
	{
		order.push_back(textOf(*message)[0]);
		queue.finishWrite();
	}
	EXPECT_EQ(order, (std::vector<char>{'e', 'f'}));
	EXPECT_EQ(reported, 3u);
	EXPECT_TRUE(queue.lastBurstByMessages());

	// Without a message limit nothing is ever stalled.
	OutgoingQueue unbounded(1 << 20);
	for (int i = 0; i < 100; ++i)
		unbounded.push(text(1, 'x'));
	EXPECT_FALSE(unbounded.isStalled(std::chrono::seconds(0)));
	EXPECT_EQ(unbounded.droppedMessages(), 0u);
}
