#include "host/core/SignalReceiver.h"

#include "host/core/SignalConnection.h"

#include <algorithm>

namespace Quellmar
{
	SignalReceiver::SignalReceiver() = default;

	SignalReceiver::SignalReceiver(const SignalReceiver&)
		: SignalReceiver()
	{
	}

	SignalReceiver& SignalReceiver::operator=(const SignalReceiver&)
	{
		return *this;
	}

	SignalReceiver::~SignalReceiver()
	{
		disconnectAll();
	}

	void SignalReceiver::addConnection(std::shared_ptr<SignalConnection> connection) const
	{
		if (!connection)
			return;
		std::lock_guard<std::mutex> lock(m_mutex);
		m_connections.push_back(std::move(connection));
	}

	void SignalReceiver::removeConnection(SignalConnection* connection) const
	{
		std::shared_ptr<SignalConnection> released;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			auto it = std::find_if(m_connections.begin(), m_connections.end(),
								   [connection](const std::shared_ptr<SignalConnection>& c) { return c.get() == connection; });
			if (it == m_connections.end())
				return;
			released = std::move(*it);
			m_connections.erase(it);
		}
		// `released` may hold the last share of the handle; it goes after the unlock.
	}

	void SignalReceiver::disconnectAll() const
	{
		std::vector<std::shared_ptr<SignalConnection>> connections;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			connections.swap(m_connections);
		}
		// Without our mutex held: each signal locks itself and then calls back into
		// removeConnection, which finds nothing left to forget.
		for (const auto& connection : connections)
			connection->disconnect();
	}

	size_t SignalReceiver::connectionCount() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_connections.size();
	}
}
