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
	/// Bounded in bytes: when a new message takes the queue over its limit, the oldest
	/// waiting messages are dropped until the rest fits (never a message being written,
	/// never the new one), and counted. Drops that follow one another form a burst, handed
	/// out once for one log line: when the queue has drained, when the burst has lasted
	/// `burstReportInterval`, or when the queue is closed.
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

		/// Called, without the queue's lock, with the number of messages of a burst of drops.
		using BurstReporter = std::function<void(std::size_t dropped)>;

		/// `totalDrops`, when given, also counts every drop (a connection's total over its
		/// sessions); `reportBurst` logs a burst.
		explicit OutgoingQueue(std::size_t limit = kDefaultOutgoingQueueLimit, std::atomic<std::size_t>* totalDrops = nullptr,
			BurstReporter reportBurst = {});
		OutgoingQueue(const OutgoingQueue&) = delete;
		OutgoingQueue& operator=(const OutgoingQueue&) = delete;

		/// Appends the message, dropping the oldest waiting ones when it does not fit. True
		/// when no write was active: the caller then starts one.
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
		/// Bytes held: the message being written and those waiting.
		std::size_t queuedBytes() const;

	private:
		void dropOldestWaiting();
		bool overMessageLimit() const;
		std::size_t takeBurst();
		void report(std::size_t burst) const;

		mutable std::mutex m_mutex;
		std::deque<Message> m_waiting;
		std::vector<Message> m_writing; ///< the write in progress: empty, one message or a gathered batch
		std::size_t m_writingBytes = 0;
		bool m_writerActive = false; ///< a write is in progress or about to be started
		bool m_closed = false;
		std::size_t m_bytes = 0;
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
