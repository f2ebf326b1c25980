/*
 * Holds one link's outgoing messages within a byte bound and a message bound and passes them to a
 * single writer. When `push` returns true the caller starts writing; the writer then alternates a
 * begin call with its matching finish call until begin yields nothing, which marks it idle so that
 * the next `push` starts it again. The counters change together under `m_mutex`, while the burst
 * reporter and the overflow handler run after it is released and so may call back into the queue.
 */
#include "network/OutgoingQueue.h"

#include <algorithm>

namespace Quellmar::Network::Detail
{
	const char* OutgoingQueue::data(const Message& message)
	{
		// One generic lambda serves both alternatives; the shared pointer is dereferenced
		// unchecked, so a message must not hold null.
		return std::visit([](const auto& m) { return m->data(); }, message);
	}

	std::size_t OutgoingQueue::size(const Message& message)
	{
		return std::visit([](const auto& m) { return m->size(); }, message);
	}

	std::size_t OutgoingQueue::cost(const Message& message)
	{
		// A 10-byte message counts 128, a 5000-byte one 5000.
		return std::max(size(message), kMessageOverhead);
	}

	std::string OutgoingQueue::overflowText(const Overflow& overflow)
	{
		const char* unit = overflow.byMessages ? " messages" : " bytes";
		return std::to_string(overflow.limit) + unit + " with " + std::to_string(overflow.wouldHold) + unit + " queued";
	}

	OutgoingQueue::OutgoingQueue(std::size_t limit, std::atomic<std::size_t>* totalDrops, BurstReporter reportBurst)
		: m_limit(limit)
		, m_totalDrops(totalDrops)
		, m_reportBurst(std::move(reportBurst))
	{
	}

	void OutgoingQueue::endOnOverflow(OverflowHandler handler)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_overflowHandler = std::move(handler);
	}

	bool OutgoingQueue::push(Message message)
	{
		bool startWrite = false;
		std::size_t burst = 0;
		std::optional<Overflow> overflow;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (m_closed)
				return false;
			const std::size_t messageCost = cost(message);
			// Checked before the message is queued or counted, so a refused message never shows in
			// the totals of the queue.
			if (m_overflowHandler)
				overflow = wouldOverflow(messageCost);
			if (overflow)
			{
				// Nothing is dropped from the middle of a byte stream: what waits goes with the link.
				m_overflowed = true;
				closeLocked();
				burst = takeBurst();
			}
			else
			{
				// Counted before the bounds are checked: with a limit of 300, a third waiting
				// 10-byte message makes 384, and dropping the oldest brings it back to 256.
				m_bytes += messageCost;
				m_waiting.push_back(std::move(message));
				if (m_bytes > m_limit || overMessageLimit())
				{
					dropOldestWaiting();
					if (m_burst > 0 && std::chrono::steady_clock::now() - m_burstStart >= burstReportInterval)
						burst = takeBurst();
				}
				// The flag stays set until a begin call finds nothing to write. A caller that gets
				// true must therefore start a write, or later pushes return false and their
				// messages just wait.
				startWrite = !m_writerActive;
				// Restarts the stall clock, so that time spent idle does not count as a peer that
				// reads nothing.
				if (startWrite)
					m_lastProgress = std::chrono::steady_clock::now();
				m_writerActive = true;
			}
		}
		report(burst);
		// Set before the first push and never changed: read without the lock.
		if (overflow)
			m_overflowHandler(*overflow);
		return startWrite;
	}

	std::optional<OutgoingQueue::Overflow> OutgoingQueue::wouldOverflow(std::size_t cost) const
	{
		const std::size_t held = m_waiting.size() + m_writing.size();
		if (held == 0)
			return std::nullopt;
		// With a limit of 1000 and 900 held, a 10-byte message is refused: 900 + 128 = 1028, and
		// both 1028 and 1000 go into the result.
		if (m_bytes + cost > m_limit)
			return Overflow{false, m_bytes + cost, m_limit};
		if (m_messageLimit > 0 && held + 1 > m_messageLimit)
			return Overflow{true, held + 1, m_messageLimit};
		return std::nullopt;
	}

	const OutgoingQueue::Message* OutgoingQueue::beginWrite()
	{
		// A byte allowance of 0 still yields one message, because the first of a batch is taken
		// whatever its size.
		return beginWriteBatch(1, 0) == 1 ? &m_writing.front() : nullptr;
	}

	std::optional<OutgoingQueue::Message> OutgoingQueue::finishWrite()
	{
		std::optional<Message> result;
		std::size_t burst = 0;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (m_writing.empty())
				return result;
			m_bytes -= m_writingBytes;
			m_writingBytes = 0;
			m_lastProgress = std::chrono::steady_clock::now();
			// Hands back the front message only, so this pairs with `beginWrite`; a batch needs
			// `finishWriteBatch`. The writer stays marked active and has to ask for the next
			// message.
			result.emplace(std::move(m_writing.front()));
			m_writing.clear();
			if (m_waiting.empty())
				burst = takeBurst();
		}
		report(burst);
		return result;
	}

	std::size_t OutgoingQueue::beginWriteBatch(std::size_t maxMessages, std::size_t maxBytes)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// Leaves `m_writerActive` alone: the write in progress still owns the slot, and its finish
		// call leads to the next begin.
		if (!m_writing.empty())
			return 0;
		if (m_closed || m_waiting.empty())
		{
			m_writerActive = false;
			return 0;
		}
		m_writerActive = true;
		std::size_t bytes = 0;
		std::size_t counted = 0;
		while (!m_waiting.empty() && m_writing.size() < std::max<std::size_t>(maxMessages, 1))
		{
			const std::size_t next = size(m_waiting.front());
			// With `maxBytes` 1000 and sizes 600, 300 and 200, the first two go out together
			// (900); the third would make 1100 and waits for the next batch.
			if (!m_writing.empty() && bytes + next > maxBytes)
				break;
			bytes += next;
			// The gathering limit uses real bytes, the queue bound uses cost; the cost is kept so
			// that the finish call subtracts exactly what `push` added.
			counted += cost(m_waiting.front());
			m_writing.push_back(std::move(m_waiting.front()));
			m_waiting.pop_front();
		}
		m_writingBytes = counted;
		return m_writing.size();
	}

	void OutgoingQueue::finishWriteBatch(std::vector<Message>& written)
	{
		// Done before locking, so messages left from an earlier batch are released without holding
		// up other threads.
		written.clear();
		std::size_t burst = 0;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (m_writing.empty())
				return;
			m_bytes -= m_writingBytes;
			m_writingBytes = 0;
			m_lastProgress = std::chrono::steady_clock::now();
			for (auto& message : m_writing)
				written.push_back(std::move(message));
			m_writing.clear();
			if (m_waiting.empty())
				burst = takeBurst();
		}
		report(burst);
	}

	void OutgoingQueue::close()
	{
		std::size_t burst = 0;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			closeLocked();
			burst = takeBurst();
		}
		report(burst);
	}

	void OutgoingQueue::closeLocked()
	{
		m_closed = true;
		m_waiting.clear();
		m_waiting.shrink_to_fit();
		// The message being written is still held and its finish call will subtract this amount;
		// setting 0 here would make that subtraction wrap around.
		m_bytes = m_writingBytes;
	}

	void OutgoingQueue::reopen()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_closed = false;
		m_waiting.clear();
		m_writing.clear();
		m_writingBytes = 0;
		m_bytes = 0;
		m_writerActive = false;
		m_overflowed = false;
		m_lastProgress = std::chrono::steady_clock::now();
	}

	bool OutgoingQueue::isClosed() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_closed;
	}

	void OutgoingQueue::setLimit(std::size_t bytes)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// Nothing is dropped at once; a lower limit takes effect at the next `push`.
		m_limit = bytes;
	}

	std::size_t OutgoingQueue::limit() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_limit;
	}

	std::size_t OutgoingQueue::droppedMessages() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_dropped;
	}

	std::size_t OutgoingQueue::queuedBytes() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_bytes;
	}

	bool OutgoingQueue::overflowed() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_overflowed;
	}

	void OutgoingQueue::setMessageLimit(std::size_t messages)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_messageLimit = messages;
	}

	std::size_t OutgoingQueue::messageLimit() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_messageLimit;
	}

	std::size_t OutgoingQueue::queuedMessages() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_waiting.size() + m_writing.size();
	}

	bool OutgoingQueue::isStalled(std::chrono::steady_clock::duration duration) const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (m_closed || m_messageLimit == 0 || m_waiting.size() + m_writing.size() < m_messageLimit)
			return false;
		return std::chrono::steady_clock::now() - m_lastProgress >= duration;
	}

	bool OutgoingQueue::overMessageLimit() const
	{
		return m_messageLimit > 0 && m_waiting.size() + m_writing.size() > m_messageLimit;
	}

	void OutgoingQueue::dropOldestWaiting()
	{
		std::size_t dropped = 0;
		if (overMessageLimit())
			m_burstByMessages = true;
		// Stops at one waiting message, the one just pushed. With a limit of 300, a 200-byte write
		// in progress and a new 200-byte message, 400 stays held and nothing is dropped.
		while ((m_bytes > m_limit || overMessageLimit()) && m_waiting.size() > 1)
		{
			m_bytes -= cost(m_waiting.front());
			m_waiting.pop_front();
			++dropped;
		}
		if (dropped == 0)
			return;
		// Later drops of the same burst keep this start time, from which `push` measures the
		// reporting interval.
		if (m_burst == 0)
			m_burstStart = std::chrono::steady_clock::now();
		m_burst += dropped;
		m_dropped += dropped;
		if (m_totalDrops)
			m_totalDrops->fetch_add(dropped);
	}

	void OutgoingQueue::report(std::size_t burst) const
	{
		if (burst > 0 && m_reportBurst)
			m_reportBurst(burst);
	}

	std::size_t OutgoingQueue::takeBurst()
	{
		// Needs the lock held. Resetting the count here means that each drop is handed out in one
		// burst only.
		const std::size_t burst = m_burst;
		m_burst = 0;
		m_lastBurstByMessages = m_burstByMessages;
		m_burstByMessages = false;
		return burst;
	}
}
