#include "network/SessionClient.h"

#include "network/ClientSessionCore.h"
#include "network/NetworkDetail.h"

namespace Quellmar::Network::Detail
{
	template<typename T>
	SessionClient<T>::SessionClient(const char* name)
		: m_callbacks(name)
	{
	}

	template<typename T>
	bool SessionClient<T>::connect(int timeoutMs)
	{
		const Threading::CallbackGate::Call call(m_callbacks);
		return connectClient(timeoutMs);
	}

	template<typename T>
	typename SessionClient<T>::ConnectOutcome SessionClient<T>::connectSession(const std::string& host, int port, int timeoutMs, bool holdLockWhileWaiting,
		const MakeSession& make)
	{
		markWaitingInCallbackOf(m_callbacks);
		Session session;
		{
			std::lock_guard<std::mutex> control(m_controlMutex);
			// Never leave an earlier session running.
			if (const Session previous = takeSession())
				endSession(previous, /*pause*/ false);
			{
				std::lock_guard<std::mutex> lock(m_sessionMutex);
				if (m_ending)
					return ConnectOutcome::Ended;
				m_session = make(m_queueLimit, m_dropped, m_callbacks.ref());
				session = m_session;
			}
			session->setup(host, std::to_string(port));
			session->start(m_callbacks);
		}
		std::unique_lock<std::mutex> lock(m_sessionMutex, std::defer_lock);
		if (holdLockWhileWaiting)
			lock.lock();
		if (session->waitConnected(timeoutMs))
			return ConnectOutcome::Connected;
		return session->isClosed() ? ConnectOutcome::Ended : ConnectOutcome::Failed;
	}

	template<typename T>
	void SessionClient<T>::disconnect()
	{
		const Threading::CallbackGate::Call call(m_callbacks);
		markWaitingInCallbackOf(m_callbacks);
		std::lock_guard<std::mutex> control(m_controlMutex);
		if (const Session session = takeSession())
			endSession(session, /*pause*/ true);
		else if (mayWaitForThreadsOf(m_callbacks))
			m_callbacks.joinEnded();
	}

	template<typename T>
	void SessionClient<T>::endForDestruction()
	{
		markWaitingInCallbackOf(m_callbacks);
		Session session;
		{
			std::lock_guard<std::mutex> control(m_controlMutex);
			{
				std::lock_guard<std::mutex> lock(m_sessionMutex);
				m_ending = true;
			}
			session = takeSession();
		}
		const bool wait = mayWaitForThreadsOf(m_callbacks);
		// First, so that a callback under way that waits for the session (a connect in a slot)
		// returns; its thread passes nothing any more.
		if (session)
			session->close(wait);
		// No callback passes from now on; one under way on another thread has returned.
		m_callbacks.shut();
		// A `connect` on another thread returns once its session was closed.
		m_callbacks.waitForCalls();
		m_callbacks.endThreads();
		m_callbacks.joinEndedForDestruction();
		if (session)
			session->release();
	}

	template<typename T>
	typename SessionClient<T>::Session SessionClient<T>::takeSession()
	{
		Session session;
		{
			std::lock_guard<std::mutex> lock(m_sessionMutex);
			session = std::move(m_session);
		}
		if (!session)
			return session;
		session->stop();
		// The only current thread is this session's: it passes no callback any more.
		m_callbacks.endThreads();
		return session;
	}

	template<typename T>
	void SessionClient<T>::endSession(const Session& session, bool pause)
	{
		const bool wait = mayWaitForThreadsOf(m_callbacks);
		// The pause lets the session's last writes go before its end; not in a callback, whose
		// thread would only be held up by it.
		if (pause && wait)
			sleepMs(50);
		session->close(wait);
		if (wait)
			m_callbacks.joinEnded();
		session->release();
	}

	template<typename T>
	bool SessionClient<T>::isConnected() const
	{
		std::lock_guard<std::mutex> lock(m_sessionMutex);
		return m_session && m_session->isConnected();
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
	void SessionClient<T>::sendToSession(OutgoingQueue::Message message)
	{
		std::lock_guard<std::mutex> lock(m_sessionMutex);
		if (m_session && m_session->isConnected())
			m_session->sendMessage(std::move(message));
	}

	template class SessionClient<std::string>;
	template class SessionClient<ByteBuffer>;
}
