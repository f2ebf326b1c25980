#include "network/ListeningServer.h"

#include "network/ServerListener.h"
#include "network/ServerSessionBase.h"

namespace Quellmar::Network::Detail
{
	template<typename T>
	ListeningServer<T>::ListeningServer() = default;

	template<typename T>
	ListeningServer<T>::~ListeningServer() = default;

	template<typename T>
	void ListeningServer<T>::sendMessage(T message)
	{
		// One shared object for every client: no copy per client.
		m_sessions.broadcast(OutgoingQueue::Message(std::make_shared<const T>(std::move(message))));
	}

	template<typename T>
	bool ListeningServer<T>::run()
	{
		return m_listener->startAndRun();
	}

	template<typename T>
	bool ListeningServer<T>::stop()
	{
		return m_listener->stop();
	}

	template<typename T>
	bool ListeningServer<T>::isRunning() const
	{
		return m_listener->isConnected();
	}

	template<typename T>
	std::size_t ListeningServer<T>::connectedClients() const
	{
		return m_sessions.size();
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
		const auto session = m_sessions.find(host, port);
		return session && session->requestClose();
	}

	template class ListeningServer<std::string>;
	template class ListeningServer<ByteBuffer>;
}
