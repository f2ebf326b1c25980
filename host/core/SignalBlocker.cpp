/*
 * Sets a blocked flag on construction and puts back the value it replaced, so of properly nested
 * guards only the outermost unblocks.
 */
#include "host/core/SignalBlocker.h"

#include "host/core/SignalBase.h"
#include "host/core/SignalConnection.h"

namespace Quellmar
{
	SignalBlocker::SignalBlocker(SignalBase& signal)
		: m_signal(&signal)
		, m_previous(signal.setBlocked(true))
	{
	}

	SignalBlocker::SignalBlocker(SignalConnection& connection)
		: m_connection(&connection)
		, m_previous(connection.blocked.exchange(true))
	{
	}

	// The shared handle keeps the connection alive until the destructor has written its flag.
	SignalBlocker::SignalBlocker(const std::shared_ptr<SignalConnection>& connection)
		: m_sharedConnection(connection)
		, m_connection(connection.get())
		, m_previous(connection ? connection->blocked.exchange(true) : false)
	{
	}

	SignalBlocker::~SignalBlocker()
	{
		if (m_signal)
			m_signal->setBlocked(m_previous);
		else if (m_connection)
			m_connection->blocked.store(m_previous);
	}
}
