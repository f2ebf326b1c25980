/*
 * Takes messages into a server session's outgoing queue until the session ends. A send checks the
 * session's flags, pushes to the queue and asks the derived class for a write. An overflow drops
 * the oldest messages with a warning or, after `endOnOverflow()`, closes the connection.
 */
#include "network/ServerSessionBase.h"

#include "host/core/Log.h"
#include "network/SessionList.h"

namespace Quellmar::Network::Detail
{
	// `m_queue` is built from `m_sessions`, which must therefore stay declared before it. Its drop
	// handler reads the peer's address, initialised later, so it must not run during construction.
	ServerSessionBase::ServerSessionBase(const char* category, const std::string& remoteHost, int remotePort, bool takesMessages,
		std::shared_ptr<SessionList> sessions, Threading::CallbackGate::Ref callbacks)
		: m_category(category)
		, m_sessions(std::move(sessions))
		, m_callbacks(std::move(callbacks))
		, m_queue(m_sessions->queueLimit(), &m_sessions->dropCounter(), [this](std::size_t burst) {
			if (m_queue.lastBurstByMessages())
				QLM_LOG_WARN(m_category, "Outgoing queue of client " + peerText() + " over its limit of " + std::to_string(m_queue.messageLimit()) +
					" messages: dropped " + std::to_string(burst) + " oldest messages");
			else
				QLM_LOG_WARN(m_category, "Outgoing queue of client " + peerText() + " over its limit of " + std::to_string(m_queue.limit()) +
					" bytes: dropped " + std::to_string(burst) + " oldest messages");
		})
		, m_takesMessages(takesMessages)
		, m_remoteHost(remoteHost)
		, m_remotePort(remotePort)
	{
	}

	void ServerSessionBase::endOnOverflow()
	{
		m_queue.endOnOverflow([this](const OutgoingQueue::Overflow& overflow) {
			// Before the close is requested, so that broadcasts already skip the session while it
			// ends.
			refuseMessages();
			QLM_LOG_WARN(m_category, "Outgoing queue of client " + peerText() + " over its limit of " + OutgoingQueue::overflowText(overflow) + ": connection closed");
			requestClose();
		});
	}

	void ServerSessionBase::skipMessage() const
	{
		QLM_LOG_DEBUG(m_category, "Message not queued for client " + peerText() + ": its handshake is not complete");
	}

	bool ServerSessionBase::sendMessage(OutgoingQueue::Message message)
	{
		if (!takesMessages())
			return false;
		if (m_queue.push(std::move(message)))
			requestWrite();
		// A closed queue (the session's end, or an overflow that ends the link) took nothing.
		return !m_queue.isClosed();
	}

	bool ServerSessionBase::endOnce()
	{
		// The exchange lets one caller through, even when two threads end the session together.
		if (m_ended.exchange(true))
			return false;
		refuseMessages();
		m_queue.close();
		return true;
	}
}
