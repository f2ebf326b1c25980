/*
 * Joins a listener, a session list and a callback gate into the server behaviour shared by both
 * message types. Outgoing messages go to the session list, while run and stop switch the gate and
 * leave the listener in place. Final shutdown is a separate path: stopIoThreads first, then
 * releaseListener.
 */
#include "network/ListeningServer.h"

#include "network/IoThread.h"
#include "network/NetworkDetail.h"
#include "network/ServerListener.h"
#include "network/ServerSessionBase.h"

namespace Quellmar::Network::Detail
{
	template<typename T>
	ListeningServer<T>::ListeningServer(const char* name)
		: m_callbacks(name)
	{
	}

	template<typename T>
	ListeningServer<T>::~ListeningServer() = default;

	template<typename T>
	void ListeningServer<T>::sendMessage(T message)
	{
		broadcast(std::move(message));
	}

	template<typename T>
	std::size_t ListeningServer<T>::broadcast(T message)
	{
		// One shared object for every client: no copy per client.
		return m_sessions->broadcast(OutgoingQueue::Message(std::make_shared<const T>(std::move(message))));
	}

	template<typename T>
	bool ListeningServer<T>::run()
	{
		{
			std::lock_guard<std::mutex> lock(m_runMutex);
			// A failed start returns before the gate is opened, so this call lets no callback
			// through and leaves m_running as it was.
			if (!m_listener->start(m_callbacks))
				return false;
		}
		m_callbacks.open();
		m_running = true;
		return true;
	}

	template<typename T>
	bool ListeningServer<T>::stop()
	{
		m_running = false;
		m_callbacks.close();
		// In a callback or on an I/O thread the pause is skipped, since sleeping there would hold
		// up the thread that serves the clients.
		if (mayWait())
			sleepMs(500);
		return true;
	}

	template<typename T>
	bool ListeningServer<T>::isRunning() const
	{
		return m_running;
	}

	template<typename T>
	std::size_t ListeningServer<T>::connectedClients() const
	{
		return m_sessions->size();
	}

	template<typename T>
	bool ListeningServer<T>::isReadyToRun() const
	{
		return !m_listener->isConnectionFailure();
	}

	template<typename T>
	unsigned short ListeningServer<T>::boundPort() const
	{
		return m_listener->boundPort();
	}

	template<typename T>
	bool ListeningServer<T>::closeClient(const std::string& host, int port)
	{
		const auto session = m_sessions->find(host, port);
		// A null session ends the expression before the call and gives false.
		return session && session->requestClose();
	}

	template<typename T>
	bool ListeningServer<T>::mayWait() const
	{
		return mayWaitForThreadsOf(m_callbacks);
	}

	template<typename T>
	void ListeningServer<T>::stopIoThreads(bool pause)
	{
		m_running = false;
		m_listener->stopThreads(m_callbacks, pause);
	}

	template<typename T>
	void ListeningServer<T>::releaseListener()
	{
		m_listener->cancel();
	}

	// The member bodies are visible only in this source, so users of the header's extern templates
	// link against these two instantiations; another T would need its own line here.
	template class ListeningServer<std::string>;
	template class ListeningServer<ByteBuffer>;
}
