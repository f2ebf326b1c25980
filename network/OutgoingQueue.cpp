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

	OutgoingQueue::Pushed OutgoingQueue::push(Message message)
	{
		Pushed result;
		std::lock_guard<std::mutex> lock(m_mutex);
		if (m_closed)
			return result;
		result.taken = true;
		m_bytes += size(message);
		m_waiting.push_back(std::move(message));
		if (!m_writerActive)
		{
			m_writerActive = true;
			result.startWrite = true;
		}
		return result;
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
		std::lock_guard<std::mutex> lock(m_mutex);
		std::optional<Message> result;
		if (!m_writing)
			return result;
		m_bytes -= size(*m_writing);
		result.emplace(std::move(*m_writing));
		m_writing.reset();
		return result;
	}

	void OutgoingQueue::close()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_closed = true;
		m_waiting.clear();
		m_waiting.shrink_to_fit();
		m_bytes = m_writing ? size(*m_writing) : 0;
	}

	bool OutgoingQueue::isClosed() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_closed;
	}

	std::size_t OutgoingQueue::queuedBytes() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_bytes;
	}
}
