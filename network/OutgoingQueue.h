#pragma once

#include "host/core/ByteBuffer.h"

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace Quellmar::Network::Detail
{
	/// The messages a session still has to write to its peer, in the order they were given:
	/// the one being written and those waiting behind it. Thread-safe; one writer at a time.
	///
	/// The writer takes a message with `beginWrite`, which moves it out of the waiting line
	/// into a slot of its own, so that the bytes an asynchronous write refers to stay where
	/// they are whatever happens to the waiting messages; `finishWrite` hands it back.
	class OutgoingQueue
	{
	public:
		/// One message of either connection type; both put the same bytes on the wire.
		using Message = std::variant<std::string, ByteBuffer>;

		static const char* data(const Message& message);
		static std::size_t size(const Message& message);

		OutgoingQueue() = default;
		OutgoingQueue(const OutgoingQueue&) = delete;
		OutgoingQueue& operator=(const OutgoingQueue&) = delete;

		struct Pushed
		{
			bool taken = false;      ///< false when the queue is closed
			bool startWrite = false; ///< no write was active: the caller starts one
		};
		/// Appends the message.
		Pushed push(Message message);

		/// Moves the oldest waiting message into the writing slot and returns it; it stays
		/// valid and unmoved until `finishWrite`. Null when a write is already in progress,
		/// nothing waits or the queue is closed; the writer is then idle.
		const Message* beginWrite();

		/// Ends the write in progress and hands its message back (empty when none).
		std::optional<Message> finishWrite();

		/// Drops every waiting message and takes no more; the one being written stays
		/// until its write has finished.
		void close();
		bool isClosed() const;

		/// Bytes held: the message being written and those waiting.
		std::size_t queuedBytes() const;

	private:
		mutable std::mutex m_mutex;
		std::deque<Message> m_waiting;
		std::optional<Message> m_writing;
		bool m_writerActive = false; ///< a write is in progress or about to be started
		bool m_closed = false;
		std::size_t m_bytes = 0;
	};
}
