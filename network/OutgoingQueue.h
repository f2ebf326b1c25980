#pragma once

#include "host/core/ByteBuffer.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace Quellmar::Network
{
	/// Default bound of the bytes one session holds for its peer: the message being written
	/// and those waiting behind it (64 MiB). Every client and server has a setter.
	constexpr std::size_t kDefaultOutgoingQueueLimit = std::size_t(64) << 20;
}

namespace Quellmar::Network::Detail
{
	/// The messages a session still has to write to its peer, in the order they were given:
	/// the one being written and those waiting behind it. Thread-safe; one writer at a time.
	///
	/// The writer takes a message with `beginWrite` (or several with `beginWriteBatch`),
	/// which moves it out of the waiting line into a slot of its own, so that the bytes an
	/// asynchronous write refers to stay where they are whatever happens to the waiting
	/// messages; `finishWrite` hands it back.
	///
	/// Bounded in bytes: every message counts its bytes, but at least `kMessageOverhead`
	/// (what holding a message costs beyond its bytes), so that the bound holds for tiny
	/// messages too. What happens when a new message would take the queue over its bound
	/// depends on the link:
	/// - a link whose messages stand alone (WebSocket, UDP) drops the oldest waiting
	///   messages until the rest fits (never a message being written, never the new one),
	///   and counts them. Drops that follow one another form a burst, handed out once for
	///   one log line: when the queue has drained, when the burst has lasted
	///   `burstReportInterval`, or when the queue is closed;
	/// - a byte stream (TCP, see `endOnOverflow`) must never lose bytes from its middle: the
	///   queue refuses the message, closes, and its owner ends the link. The peer sees the
	///   connection closed after an unbroken prefix of what was sent.
	/// A message that arrives when nothing is held is always taken, whatever its size.
	class OutgoingQueue
	{
	public:
		/// One message of either connection type; both put the same bytes on the wire. Held
		/// once, shared and never changed, from `sendMessage` to the last write: a server
		/// queues the same message for every client.
		using Message = std::variant<std::shared_ptr<const std::string>, std::shared_ptr<const ByteBuffer>>;

		static constexpr std::chrono::seconds burstReportInterval{10};

		static const char* data(const Message& message);
		static std::size_t size(const Message& message);

		/// What a queued message costs beyond its bytes, measured on this platform (64-bit
		/// glibc): its entry in the waiting line (the variant, 24 bytes), the allocation of
		/// the shared message object (control block and string or byte buffer: 48 to 64
		/// bytes with the allocator's header) and the header and rounding of its bytes' own
		/// block (up to 24 bytes), rounded up. OutgoingQueueTest measures it.
		static constexpr std::size_t kMessageOverhead = 128;
		/// What a message counts against the byte bound: its bytes, at least `kMessageOverhead`.
		static std::size_t cost(const Message& message);

		/// Why a queue that ends its link on overflow refused a message: the bytes (or, for
		/// the message bound, the messages) it would have held with it, and the bound.
		struct Overflow
		{
			bool byMessages = false;
			std::size_t wouldHold = 0;
			std::size_t limit = 0;
		};
		/// Called once, without the queue's lock, on the thread of the refused push.
		using OverflowHandler = std::function<void(const Overflow& overflow)>;
		/// "<limit> bytes with <would hold> bytes queued" (messages for the message bound).
		static std::string overflowText(const Overflow& overflow);

		/// Called, without the queue's lock, with the number of messages of a burst of drops.
		using BurstReporter = std::function<void(std::size_t dropped)>;

		/// `totalDrops`, when given, also counts every drop (a connection's total over its
		/// sessions); `reportBurst` logs a burst.
		explicit OutgoingQueue(std::size_t limit = kDefaultOutgoingQueueLimit, std::atomic<std::size_t>* totalDrops = nullptr,
			BurstReporter reportBurst = {});
		OutgoingQueue(const OutgoingQueue&) = delete;
		OutgoingQueue& operator=(const OutgoingQueue&) = delete;

		/// From now on a message that would take the queue over a bound (bytes or messages)
		/// is refused and closes the queue, and `handler` is called (once) to end the link;
		/// nothing is dropped from the middle. To be set before the first push.
		void endOnOverflow(OverflowHandler handler);

		/// Appends the message, dropping the oldest waiting ones when it does not fit (or,
		/// see `endOnOverflow`, refusing it and closing). True when no write was active:
		/// the caller then starts one.
		bool push(Message message);

		/// Moves the oldest waiting message into the writing slot and returns it; it stays
		/// valid and unmoved until `finishWrite`. Null when a write is already in progress,
		/// nothing waits or the queue is closed; the writer is then idle.
		const Message* beginWrite();

		/// Ends the write in progress and hands its message back (none when no write was in progress).
		std::optional<Message> finishWrite();

		/// As `beginWrite`, for a writer that gathers several messages into one write (TCP,
		/// which keeps no message boundaries): moves the oldest waiting messages, up to
		/// `maxMessages` and, after the first, up to `maxBytes` in all, into the writing slot
		/// and returns how many; 0 when the writer is idle.
		std::size_t beginWriteBatch(std::size_t maxMessages, std::size_t maxBytes);
		/// Message `index` of the write in progress; for the writer only, between
		/// `beginWriteBatch` and `finishWriteBatch`.
		const Message& writing(std::size_t index) const { return m_writing[index]; }
		/// Ends the write in progress and moves its messages, in order, into `written`
		/// (cleared first; empty when no write was in progress).
		void finishWriteBatch(std::vector<Message>& written);

		/// Drops every waiting message and takes no more; the one being written stays until
		/// its write has finished.
		void close();
		bool isClosed() const;
		/// Takes messages again after `close`, empty, for a link that starts anew. Only while
		/// no writer runs (what a write still held is dropped).
		void reopen();

		void setLimit(std::size_t bytes);
		std::size_t limit() const;
		/// Bound of the messages held (the one being written and those waiting); 0, the
		/// default, for none. Beyond it the oldest waiting messages are dropped as for bytes.
		void setMessageLimit(std::size_t messages);
		std::size_t messageLimit() const;
		/// Messages held: the one being written and those waiting.
		std::size_t queuedMessages() const;
		/// True when a message limit is set, the queue holds that many messages and no write
		/// has finished (nor begun after an idle time) for at least `duration`: a peer that
		/// reads nothing.
		bool isStalled(std::chrono::steady_clock::duration duration) const;
		/// Whether the drops of the burst last reported were made for the message limit.
		bool lastBurstByMessages() const { return m_lastBurstByMessages; }
		/// Messages dropped for the bound so far.
		std::size_t droppedMessages() const;
		/// Bytes held, as counted against the bound (see `cost`): the message being written
		/// and those waiting.
		std::size_t queuedBytes() const;
		/// True once a push was refused for a bound (see `endOnOverflow`).
		bool overflowed() const;

	private:
		void dropOldestWaiting();
		bool overMessageLimit() const;
		/// For a queue that ends its link on overflow: whether `message` (of `cost` bytes)
		/// would take it over a bound, and which.
		std::optional<Overflow> wouldOverflow(std::size_t cost) const;
		void closeLocked();
		std::size_t takeBurst();
		void report(std::size_t burst) const;

		mutable std::mutex m_mutex;
		std::deque<Message> m_waiting;
		std::vector<Message> m_writing; ///< the write in progress: empty, one message or a gathered batch
		std::size_t m_writingBytes = 0; ///< cost of the write in progress
		bool m_writerActive = false; ///< a write is in progress or about to be started
		bool m_closed = false;
		std::size_t m_bytes = 0; ///< cost of everything held
		OverflowHandler m_overflowHandler; ///< set: the link ends on overflow
		bool m_overflowed = false;
		std::size_t m_limit;
		std::size_t m_messageLimit = 0;
		std::size_t m_dropped = 0;
		bool m_burstByMessages = false;
		std::atomic<bool> m_lastBurstByMessages{false};
		std::chrono::steady_clock::time_point m_lastProgress = std::chrono::steady_clock::now();
		std::size_t m_burst = 0;
		std::chrono::steady_clock::time_point m_burstStart;
		std::atomic<std::size_t>* m_totalDrops;
		BurstReporter m_reportBurst;
	};
}
