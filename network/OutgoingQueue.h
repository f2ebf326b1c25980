#pragma once

#include "host/core/ByteBuffer.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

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
	/// The writer takes a message with `beginWrite`, which moves it out of the waiting line
	/// into a slot of its own, so that the bytes an asynchronous write refers to stay where
	/// they are whatever happens to the waiting messages; `finishWrite` hands it back.
	///
	/// Bounded in bytes: when a new message takes the queue over its limit, the oldest
	/// waiting messages are dropped until the rest fits (never the message being written,
	/// never the new one), and counted. Drops that follow one another form a burst, handed
	/// out once for one log line: when the queue has drained, when the burst has lasted
	/// `burstReportInterval`, or when the queue is closed.
	class OutgoingQueue
	{
	public:
		/// One message of either connection type; both put the same bytes on the wire.
		using Message = std::variant<std::string, ByteBuffer>;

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

		/// Drops every waiting message and takes no more; the one being written stays until
		/// its write has finished.
		void close();
		bool isClosed() const;

		void setLimit(std::size_t bytes);
		std::size_t limit() const;
		/// Messages dropped for the bound so far.
		std::size_t droppedMessages() const;
		/// Bytes held: the message being written and those waiting.
		std::size_t queuedBytes() const;

	private:
		void dropOldestWaiting();
		std::size_t takeBurst();
		void report(std::size_t burst) const;

		mutable std::mutex m_mutex;
		std::deque<Message> m_waiting;
		std::optional<Message> m_writing;
		bool m_writerActive = false; ///< a write is in progress or about to be started
		bool m_closed = false;
		std::size_t m_bytes = 0;
		std::size_t m_limit;
		std::size_t m_dropped = 0;
		std::size_t m_burst = 0;
		std::chrono::steady_clock::time_point m_burstStart;
		std::atomic<std::size_t>* m_totalDrops;
		BurstReporter m_reportBurst;
	};
}
