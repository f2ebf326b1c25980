#include "network/SessionClient.h"

#include "network/ClientSessionCore.h"
#include "network/NetworkDetail.h"

namespace Quellmar::Network::Detail
{
	template<typename T>
	bool SessionClient<T>::connectSession(const std::string& host, int port, int timeoutMs, bool holdLockWhileWaiting, const MakeSession& make)
	{
		std::unique_lock<std::mutex> lock(m_sessionMutex);
		// Never leave an earlier session to end on its own I/O thread. Sessions are closed
		// without the lock, which a callback on their I/O threads may be waiting for; a session
		// that a concurrent connect made meanwhile is closed as well.
		Sessions previous;
		takeSessionsToClose(previous, /*current*/ true);
		while (!previous.empty())
		{
			lock.unlock();
			closeSessions(previous);
			lock.lock();
			takeSessionsToClose(previous, /*current*/ true);
		}
		m_session = make(m_queueLimit, m_dropped);
		auto session = m_session;
		if (!holdLockWhileWaiting)
			lock.unlock();
		session->setup(host, std::to_string(port));
		return session->connectAndRun(timeoutMs);
	}

	template<typename T>
	void SessionClient<T>::setOutgoingQueueLimit(std::size_t bytes)
	{
		std::lock_guard<std::mutex> lock(m_sessionMutex);
		m_queueLimit = bytes;
		if (m_session)
			m_session->setQueueLimit(bytes);
	}

	template<typename T>
	bool SessionClient<T>::sessionConnected() const
	{
		std::lock_guard<std::mutex> lock(m_sessionMutex);
		return m_session && m_session->isConnected();
	}

	template<typename T>
	void SessionClient<T>::disconnectSession()
	{
		Sessions sessions;
		bool pause = false;
		{
			std::lock_guard<std::mutex> lock(m_sessionMutex);
			// The pause lets the current session's last writes go before its end; not in one of
			// its own callbacks, whose thread would only be held up by it.
			pause = m_session && !m_session->onIoThread();
			takeSessionsToClose(sessions, /*current*/ true);
		}
		if (sessions.empty())
			return;
		if (pause)
			sleepMs(50);
		closeSessions(sessions);
	}

	template<typename T>
	void SessionClient<T>::takeSessionsToClose(Sessions& sessions, bool current)
	{
		if (current && m_session)
		{
			m_session->stop();
			sessions.push_back(std::move(m_session));
		}
		for (auto it = m_endedSessions.begin(); it != m_endedSessions.end();)
		{
			if ((*it)->onIoThread())
				++it;
			else
			{
				sessions.push_back(std::move(*it));
				it = m_endedSessions.erase(it);
			}
		}
	}

	template<typename T>
	void SessionClient<T>::closeSessions(Sessions& sessions)
	{
		for (auto& session : sessions)
		{
			session->close();
			if (session->onIoThread())
			{
				// Ended in one of its own callbacks: its thread is joined by the next caller from
				// another thread, or ends by itself when the client goes first.
				std::lock_guard<std::mutex> lock(m_sessionMutex);
				m_endedSessions.push_back(std::move(session));
			}
			session.reset();
		}
		sessions.clear();
	}

	template<typename T>
	void SessionClient<T>::sendToSession(OutgoingQueue::Message message)
	{
		std::lock_guard<std::mutex> lock(m_sessionMutex);
		if (m_session && m_session->isConnected())
			m_session->sendMessage(std::move(message));
	}

	template class SessionClient<std::string>;
	template class SessionClient<ByteBuffer>;
}
