/*
 * Carries a client session from name lookup to shutdown, leaving the protocol to its virtual
 * hooks. The resolve started by setup passes its endpoints to connectTo, while waitConnected polls
 * the atomic flags. sendMessage only queues and requests a write. close takes a waiting or a
 * non-waiting route, and the callback given to m_io drops the stream, then the resolver.
 */
#include "network/ClientSessionCore.h"

#include "network/NetworkDetail.h"

#include <boost/asio/strand.hpp>

#include <chrono>

namespace Quellmar::Network::Detail
{
	ClientSessionCore::ClientSessionCore(const char* category, std::size_t queueLimit, std::atomic<std::size_t>& totalDrops,
		Threading::CallbackGate::Ref callbacks)
		: m_category(category)
		, m_io(category, [this] {
			releaseStream();
			std::lock_guard<std::mutex> lock(m_resolverMutex);
			m_resolver.reset();
		})
		, m_resolver(std::make_unique<tcp::resolver>(net::make_strand(m_io.context())))
		, m_queue(queueLimit, &totalDrops, [this](std::size_t burst) {
			QLM_LOG_WARN(m_category, "Outgoing queue of server " + m_hostAndPort + " over its limit of " + std::to_string(m_queue.limit()) +
				" bytes: dropped " + std::to_string(burst) + " oldest messages");
		})
		, m_callbacks(std::move(callbacks))
	{
	}

	ClientSessionCore::~ClientSessionCore() = default;

	void ClientSessionCore::setup(const std::string& host, const std::string& port)
	{
		// The callback given to m_io resets the resolver under this mutex, so it cannot vanish
		// between the check and async_resolve.
		std::lock_guard<std::mutex> lock(m_resolverMutex);
		if (isClosed() || !m_resolver)
			return;
		m_hostAndPort = host + ":" + port;
		// The handler's reference keeps the session alive during the resolve; a shared_ptr must
		// already own the session.
		m_resolver->async_resolve(host, port, [self = shared_from_this()](error_code ec, tcp::resolver::results_type results) {
			if (self->isClosed())
				return;
			if (ec)
				return self->fail(ec, "resolve");
			self->connectTo(results);
		});
	}

	void ClientSessionCore::start(Threading::CallbackGate& gate)
	{
		m_io.start(gate, shared_from_this());
	}

	bool ClientSessionCore::waitConnected(int timeoutMs)
	{
		const auto start = std::chrono::system_clock::now();
		long long elapsed = 0;
		while (true)
		{
			// Tested before the time-out, so a connection made during the last sleep still counts.
			// With timeoutMs 100 and sleeps of exactly 50 ms, 100 > 100 is false and a third sleep
			// ends the wait at 150.
			if (m_connected || m_refused || isClosed())
				break;
			if (elapsed > timeoutMs)
				break;
			sleepMs(50);
			elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - start).count();
		}
		QLM_LOG_DEBUG(m_category, "Connection time : " + std::to_string(elapsed) + " ms");
		return m_connected;
	}

	void ClientSessionCore::close(bool mayWait)
	{
		if (!m_io.close())
			return;
		m_connected = false;
		if (!mayWait)
		{
			m_queue.close();
			endConnectionSoon();
			return;
		}
		// Messages whose write completes meanwhile still go out.
		endConnection();
		m_queue.close();
		// Comes after endConnection, whose bounded closing handshake may still need the running
		// context.
		m_io.stop();
	}

	void ClientSessionCore::release() { m_io.release(); }

	void ClientSessionCore::sendMessage(OutgoingQueue::Message message)
	{
		if (!takesMessages())
			return;
		if (m_queue.push(std::move(message)))
			requestWrite();
	}

	void ClientSessionCore::fail(error_code ec, const char* what) const
	{
		// A session that the client closed ends its operations on purpose.
		if (ec == net::error::eof || isClosed())
			QLM_LOG_DEBUG(m_category, "Ignore error (connection closed already)");
		else
			QLM_LOG_ERROR(m_category, connectionErrorText(ec, what));
	}
}
