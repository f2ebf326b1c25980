#include "network/OutgoingQueue.h"

namespace Quellmar::Network::Detail
{
	const char* OutgoingQueue::data(const Message& message)
	{
		return std::visit([](const auto& m) { return m.data(); }, message);
	}

	std::size_t OutgoingQueue::size(const Message& message)
	{
		return std::visit([](const auto& m) { return m.size(); }, message);
	}

	OutgoingQueue::OutgoingQueue(std::size_t limit, std::atomic<std::size_t>* totalDrops, BurstReporter reportBurst)
		: m_limit(limit)
		, m_totalDrops(totalDrops)
		, m_reportBurst(std::move(reportBurst))
	{
	}

	bool OutgoingQueue::push(Message message)
	{
		bool startWrite = false;
		std::size_t burst = 0;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (m_closed)
				return false;
			m_bytes += size(message);
			m_waiting.push_back(std::move(message));
			if (m_bytes > m_limit)
			{
				dropOldestWaiting();
				if (m_burst > 0 && std::chrono::steady_clock::now() - m_burstStart >= burstReportInterval)
					burst = takeBurst();
			}
			startWrite = !m_writerActive;
			m_writerActive = true;
		}
		report(burst);
		return startWrite;
	}

	const OutgoingQueue::Message* OutgoingQueue::beginWrite()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (m_writing)
			return nullptr;
		if (m_closed || m_waiting.empty())
		{
			m_writerActive = false;
			return nullptr;
		}
		m_writerActive = true;
		m_writing.emplace(std::move(m_waiting.front()));
		m_waiting.pop_front();
		return &*m_writing;
	}

	std::optional<OutgoingQueue::Message> OutgoingQueue::finishWrite()
	{
		std::optional<Message> result;
		std::size_t burst = 0;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (!m_writing)
				return result;
			m_bytes -= size(*m_writing);
			result.emplace(std::move(*m_writing));
			m_writing.reset();
			if (m_waiting.empty())
				burst = takeBurst();
		}
		report(burst);
		return result;
	}

	void OutgoingQueue::close()
	{
		std::size_t burst = 0;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_closed = true;
			m_waiting.clear();
			m_waiting.shrink_to_fit();
			m_bytes = m_writing ? size(*m_writing) : 0;
			burst = takeBurst();
		}
		report(burst);
	}

	bool OutgoingQueue::isClosed() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_closed;
	}

	void OutgoingQueue::setLimit(std::size_t bytes)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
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

	void OutgoingQueue::dropOldestWaiting()
	{
		std::size_t dropped = 0;
		while (m_bytes > m_limit && m_waiting.size() > 1)
		{
			m_bytes -= size(m_waiting.front());
			m_waiting.pop_front();
			++dropped;
		}
		if (dropped == 0)
			return;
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
		const std::size_t burst = m_burst;
		m_burst = 0;
		return burst;
	}
}
