/*
 * Keeps a server's running sessions and reaches them as a group for broadcasts, limits and
 * lookups. One mutex covers each change and each walk, so a walk sees no half-made change.
 * Sessions are started while it is held, and closing hands them to the caller, after which nothing
 * can be added.
 */
#include "network/SessionList.h"

#include "network/ServerSessionBase.h"

#include <algorithm>

namespace Quellmar::Network::Detail
{
	bool SessionList::add(const std::shared_ptr<ServerSessionBase>& session)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (m_closed)
			return false;
		session->setQueueMessageLimit(m_queueMessageLimit);
		m_sessions.push_back(session);
		m_count = m_sessions.size();
		// Still under the lock, so `close()` cannot come between listing and starting; `run()`
		// must not call back into this list on the same thread, as the mutex is not recursive.
		session->run();
		return true;
	}

	bool SessionList::remove(const ServerSessionBase* session)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// The pointer is only compared, never dereferenced.
		const auto it = std::find_if(m_sessions.begin(), m_sessions.end(), [session](const auto& entry) { return entry.get() == session; });
		if (it == m_sessions.end())
			return false;
		m_sessions.erase(it);
		m_count = m_sessions.size();
		return true;
	}

	std::size_t SessionList::takingMessages() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return static_cast<std::size_t>(std::count_if(m_sessions.begin(), m_sessions.end(), [](const auto& session) { return session->takesMessages(); }));
	}

	std::size_t SessionList::broadcast(OutgoingQueue::Message message)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		std::size_t queued = 0;
		// Sending lags one session behind, so the final one gets the message moved instead of
		// copied: with A, B and C, A is sent to at B, B at C, and C after the loop.
		ServerSessionBase* last = nullptr;
		for (const auto& session : m_sessions)
		{
			if (!session->takesMessages())
			{
				session->skipMessage();
				continue;
			}
			if (last && last->sendMessage(message))
				++queued;
			last = session.get();
		}
		if (last && last->sendMessage(std::move(message)))
			++queued;
		return queued;
	}

	std::vector<std::shared_ptr<ServerSessionBase>> SessionList::listed() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_sessions;
	}

	std::vector<std::shared_ptr<ServerSessionBase>> SessionList::close()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_closed = true;
		m_count = 0;
		std::vector<std::shared_ptr<ServerSessionBase>> taken;
		// The sessions leave with the list emptied, so the caller can end them without the lock; a
		// later `remove()` returns false, and a second `close()` returns an empty vector.
		taken.swap(m_sessions);
		return taken;
	}

	void SessionList::setQueueLimit(std::size_t bytes)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_queueLimit = bytes;
		for (const auto& session : m_sessions)
			session->setQueueLimit(bytes);
	}

	void SessionList::setQueueMessageLimit(std::size_t messages)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_queueMessageLimit = messages;
		for (const auto& session : m_sessions)
			session->setQueueMessageLimit(messages);
	}

	std::shared_ptr<ServerSessionBase> SessionList::find(const std::string& host, int port) const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// The earliest listed match wins; peers whose address could not be read all share an empty
		// host and port 0.
		for (const auto& session : m_sessions)
			if (session->remoteHost() == host && session->remotePort() == port)
				return session;
		return {};
	}

	std::vector<std::pair<std::string, int>> SessionList::stalled(std::chrono::steady_clock::duration duration) const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		std::vector<std::pair<std::string, int>> result;
		for (const auto& session : m_sessions)
			if (session->isStalled(duration))
				result.emplace_back(session->remoteHost(), session->remotePort());
		return result;
	}

	bool SessionList::isClosed() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_closed;
	}
}
