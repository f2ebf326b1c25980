#include "network/SessionClient.h"

#include "network/ClientSessionCore.h"
#include "network/NetworkDetail.h"

namespace Quellmar::Network::Detail
{
	template<typename T>
	bool SessionClient<T>::connectSession(const std::string& host, int port, int timeoutMs, bool holdLockWhileWaiting, const MakeSession& make)
	{
		std::unique_lock<std::mutex> lock(m_sessionMutex);
		// Never leave an earlier session to end on its own I/O thread.
		if (m_session)
		{
			auto previous = std::move(m_session);
			previous->stop();
			previous->close();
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
		std::shared_ptr<ClientSessionCore> session;
		{
			std::lock_guard<std::mutex> lock(m_sessionMutex);
			if (!m_session)
				return;
			m_session->stop();
			session = std::move(m_session);
		}
		sleepMs(50);
		session->close();
		session.reset();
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
