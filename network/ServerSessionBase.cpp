#include "network/ServerSessionBase.h"

#include "host/core/Log.h"

namespace Quellmar::Network::Detail
{
	ServerSessionBase::ServerSessionBase(const char* category, const std::string& remoteHost, int remotePort, bool takesMessages,
		std::size_t queueLimit, std::atomic<std::size_t>& totalDrops)
		: m_category(category)
		, m_queue(queueLimit, &totalDrops)
		, m_takesMessages(takesMessages)
		, m_remoteHost(remoteHost)
		, m_remotePort(remotePort)
	{
	}

	void ServerSessionBase::skipMessage() const
	{
		QLM_LOG_DEBUG(m_category, "Message not queued for client " + peerText() + ": its handshake is not complete");
	}

	void ServerSessionBase::sendMessage(OutgoingQueue::Message message)
	{
		if (!takesMessages())
			return;
		const auto pushed = m_queue.push(std::move(message));
		if (pushed.burstToReport > 0)
			reportDrops(pushed.burstToReport);
		if (pushed.startWrite)
			requestWrite();
	}

	bool ServerSessionBase::endOnce()
	{
		if (m_ended.exchange(true))
			return false;
		refuseMessages();
		if (const std::size_t burst = m_queue.close())
			reportDrops(burst);
		return true;
	}

	std::optional<OutgoingQueue::Message> ServerSessionBase::finishWrite()
	{
		auto finished = m_queue.finishWrite();
		if (finished.burstToReport > 0)
			reportDrops(finished.burstToReport);
		return std::move(finished.message);
	}

	void ServerSessionBase::reportDrops(std::size_t burst) const
	{
		QLM_LOG_WARN(m_category, "Outgoing queue of client " + peerText() + " over its limit of " + std::to_string(m_queue.limit()) +
			" bytes: dropped " + std::to_string(burst) + " oldest messages");
	}
}
