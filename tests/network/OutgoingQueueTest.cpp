#include "network/OutgoingQueue.h"

#include <gtest/gtest.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <memory>
#include <optional>
#include <string>
#include <vector>

using Quellmar::ByteBuffer;
using Quellmar::Network::Detail::OutgoingQueue;

namespace OutgoingQueueTests
{
	std::shared_ptr<const std::string> text(std::size_t size, char fill) { return std::make_shared<const std::string>(size, fill); }

	const std::string& textOf(const OutgoingQueue::Message& message) { return *std::get<std::shared_ptr<const std::string>>(message); }

	/// Bytes the heap has handed out: the allocator's blocks with their headers (under a
	/// sanitizer, whose allocator keeps its own books, the bytes asked for).
	std::size_t heapInUse()
	{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
		return __sanitizer_get_current_allocated_bytes();
#else
		const struct mallinfo2 info = mallinfo2();
		return info.uordblks + info.hblkhd;
#endif
	}

	/// A fresh message of `size` bytes of the given type, made as a connection's
	/// `sendMessage` makes it (one shared object per message).
	OutgoingQueue::Message freshMessage(bool bytes, std::size_t size)
	{
		if (bytes)
			return std::make_shared<const ByteBuffer>(ByteBuffer(size));
		return std::make_shared<const std::string>(std::string(size, 'x'));
	}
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
	// The three waiting messages of 100 bytes count the overhead a message costs at least.
	EXPECT_EQ(queue.queuedBytes(), 3 * OutgoingQueue::kMessageOverhead);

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

TEST(OutgoingQueue, TinyMessagesCountWhatTheyCostAgainstTheBound)
{
	// What a queued message costs the heap beyond its bytes, measured for small sizes of both
	// message types: the overhead a message counts is at least that, so a bound of tiny
	// messages holds; a message of any size costs at most its bytes and the overhead.
	constexpr std::size_t kCount = 20000;
	for (const bool bytes : {false, true})
		for (const std::size_t size : {std::size_t(1), std::size_t(10), std::size_t(15), std::size_t(16), std::size_t(24), std::size_t(100), std::size_t(1000)})
		{
			SCOPED_TRACE(std::string(bytes ? "ByteBuffer" : "std::string") + " of " + std::to_string(size) + " bytes");
			std::optional<OutgoingQueue> queue(std::in_place, std::size_t(1) << 30);
			const std::size_t before = heapInUse();
			for (std::size_t i = 0; i < kCount; ++i)
				queue->push(freshMessage(bytes, size));
			const std::size_t perMessage = (heapInUse() - before) / kCount;
			EXPECT_LE(perMessage, size + OutgoingQueue::kMessageOverhead);
			if (size <= 16)
			{
				EXPECT_LE(perMessage, OutgoingQueue::kMessageOverhead) << "a tiny message costs more than it counts";
			}
			EXPECT_EQ(queue->queuedBytes(), kCount * std::max(size, OutgoingQueue::kMessageOverhead));
			queue.reset();
		}
}

TEST(OutgoingQueue, TenByteMessagesToAReaderThatNeverReadsStayWithinTheBound)
{
	// Nothing is written: the peer reads nothing. 8 MiB of 10-byte messages counted at their
	// bytes alone would be 838,860 messages and about 90 MB of heap.
	constexpr std::size_t kLimit = std::size_t(8) << 20;
	constexpr std::size_t kSlack = std::size_t(1) << 20;
	for (const bool bytes : {false, true})
	{
		SCOPED_TRACE(bytes ? "ByteBuffer" : "std::string");
		std::size_t reported = 0;
		std::optional<OutgoingQueue> queue(std::in_place, kLimit, nullptr, [&](std::size_t burst) { reported += burst; });
		const std::size_t before = heapInUse();
		std::size_t peak = 0;
		constexpr std::size_t kSent = 2 * kLimit / OutgoingQueue::kMessageOverhead;
		for (std::size_t i = 0; i < kSent; ++i)
		{
			queue->push(freshMessage(bytes, 10));
			EXPECT_LE(queue->queuedBytes(), kLimit);
			if (i % 1024 == 0)
				peak = std::max(peak, heapInUse());
		}
		peak = std::max(peak, heapInUse());
		EXPECT_EQ(queue->queuedBytes(), kLimit);
		EXPECT_EQ(queue->queuedMessages(), kLimit / OutgoingQueue::kMessageOverhead);
		EXPECT_EQ(queue->droppedMessages(), kSent - kLimit / OutgoingQueue::kMessageOverhead);
		EXPECT_LE(peak - std::min(peak, before), kLimit + kSlack) << "heap grew by " << (peak - before) / 1024 << " KiB";
		queue->close();
		EXPECT_EQ(reported, queue->droppedMessages());
		queue.reset();
	}
}

TEST(OutgoingQueue, AByteStreamQueueRefusesAndClosesInsteadOfDroppingFromItsMiddle)
{
	struct Case
	{
		const char* name;
		std::size_t limit;
		std::size_t messageLimit;
		int pushesThatFit; ///< of 200 bytes, after four being written
		OutgoingQueue::Overflow expected;
	};
	const Case cases[] = {
		{"bytes", 1000, 0, 1, {false, 1200, 1000}},
		{"bytes, with a message bound that is not reached", 1000, 6, 1, {false, 1200, 1000}},
		{"messages", 1 << 20, 5, 1, {true, 6, 5}},
		{"messages before bytes", 1000, 4, 0, {true, 5, 4}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::size_t reportedDrops = 0;
		OutgoingQueue queue(c.limit, nullptr, [&](std::size_t burst) { reportedDrops += burst; });
		queue.setMessageLimit(c.messageLimit);
		std::vector<OutgoingQueue::Overflow> overflows;
		queue.endOnOverflow([&](const OutgoingQueue::Overflow& overflow) { overflows.push_back(overflow); });

		for (int i = 0; i < 4; ++i)
			queue.push(text(200, static_cast<char>('a' + i)));
		ASSERT_EQ(queue.beginWriteBatch(64, 1 << 20), 4u);
		std::weak_ptr<const std::string> waiting;
		for (int i = 0; i < c.pushesThatFit; ++i)
		{
			auto message = text(200, 'e');
			waiting = message;
			EXPECT_FALSE(queue.push(std::move(message))) << "a write is in progress";
		}
		EXPECT_TRUE(overflows.empty());

		// The next message would take the queue over its bound: refused, and the queue closes.
		EXPECT_FALSE(queue.push(text(200, 'f')));
		ASSERT_EQ(overflows.size(), 1u);
		EXPECT_EQ(overflows[0].byMessages, c.expected.byMessages);
		EXPECT_EQ(overflows[0].wouldHold, c.expected.wouldHold);
		EXPECT_EQ(overflows[0].limit, c.expected.limit);
		EXPECT_EQ(OutgoingQueue::overflowText(overflows[0]),
			std::to_string(c.expected.limit) + (c.expected.byMessages ? " messages with " : " bytes with ") + std::to_string(c.expected.wouldHold) +
				(c.expected.byMessages ? " messages queued" : " bytes queued"));
		EXPECT_TRUE(queue.overflowed());
		EXPECT_TRUE(queue.isClosed());
		EXPECT_TRUE(waiting.expired()) << "what waited is released with the link";
		EXPECT_EQ(queue.droppedMessages(), 0u);
		EXPECT_EQ(reportedDrops, 0u);

		// The write in progress finishes as it can; nothing more is taken and the handler ran once.
		EXPECT_EQ(queue.queuedBytes(), 800u);
		std::vector<OutgoingQueue::Message> written;
		queue.finishWriteBatch(written);
		EXPECT_EQ(written.size(), 4u);
		EXPECT_FALSE(queue.push(text(1, 'g')));
		EXPECT_EQ(queue.beginWriteBatch(64, 1 << 20), 0u);
		EXPECT_EQ(overflows.size(), 1u);
	}

	// A message that finds nothing held is taken whatever its size, as when dropping.
	OutgoingQueue lone(1000);
	int overflows = 0;
	lone.endOnOverflow([&](const OutgoingQueue::Overflow&) { ++overflows; });
	EXPECT_TRUE(lone.push(text(5000, 'a')));
	EXPECT_FALSE(lone.isClosed());
	EXPECT_EQ(overflows, 0);
}
