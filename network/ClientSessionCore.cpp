#include "network/ClientSessionCore.h"

#include "network/NetworkDetail.h"

#include <boost/asio/strand.hpp>

#include <chrono>

namespace Quellmar::Network::Detail
{
	ClientSessionCore::ClientSessionCore(const char* category, std::size_t queueLimit, std::atomic<std::size_t>& totalDrops)
		: m_category(category)
		, m_ioContext(std::make_shared<net::io_context>())
		, m_resolver(std::make_unique<tcp::resolver>(net::make_strand(*m_ioContext)))
		, m_queue(queueLimit, &totalDrops, [this](std::size_t burst) {
			QLM_LOG_WARN(m_category, "Outgoing queue of server " + m_hostAndPort + " over its limit of " + std::to_string(m_queue.limit()) +
				" bytes: dropped " + std::to_string(burst) + " oldest messages");
		})
	{
	}

	ClientSessionCore::~ClientSessionCore()
	{
		// The I/O context goes with the session: its thread must be done with it first.
		if (m_ioThread && m_ioThread->joinable())
		{
			if (m_ioThread->get_id() != boost::this_thread::get_id())
				stopIo();
			else
			{
				// Handlers of the I/O thread hold the session while they run; the last of
				// them may drop it there only when nobody closed the session.
				QLM_LOG_ERROR(m_category, "Client session of " + m_hostAndPort + " destroyed on its own I/O thread");
				m_ioContext->stop();
				// The thread holds the context it runs: it goes when the thread ends.
				m_ioThread->detach();
			}
		}
	}

	void ClientSessionCore::setup(const std::string& host, const std::string& port)
	{
		m_hostAndPort = host + ":" + port;
		m_resolver->async_resolve(host, port, [self = shared_from_this()](error_code ec, tcp::resolver::results_type results) {
			if (ec)
				return self->fail(ec, "resolve");
			self->connectTo(results);
		});
	}

	bool ClientSessionCore::connectAndRun(int timeoutMs)
	{
		const auto start = std::chrono::system_clock::now();
		if (m_ioThread && m_ioThread->joinable() && m_ioContext->stopped())
		{
			// The earlier thread ran out of work and has returned: the context runs again.
			m_ioThread->join();
			m_ioThread.reset();
			m_ioContext->restart();
		}
		// A thread that still runs the context serves the new work too. The thread holds the
		// context it runs, so that it can never be destroyed under it.
		if (!m_ioThread)
			m_ioThread = std::make_unique<boost::thread>([context = m_ioContext] { context->run(); });

		long long elapsed = 0;
		while (true)
		{
			if (m_connected)
				break;
			if (elapsed > timeoutMs)
				break;
			sleepMs(50);
			elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - start).count();
		}
		QLM_LOG_DEBUG(m_category, "Connection time : " + std::to_string(elapsed) + " ms");
		return m_connected;
	}

	void ClientSessionCore::sendMessage(OutgoingQueue::Message message)
	{
		if (!takesMessages())
			return;
		if (m_queue.push(std::move(message)))
			requestWrite();
	}

	void ClientSessionCore::stopIo()
	{
		m_ioContext->stop();
		if (m_ioThread && m_ioThread->joinable())
			m_ioThread->join();
		m_ioThread.reset();
	}

	void ClientSessionCore::releaseIo()
	{
		m_resolver.reset();
		m_ioContext.reset();
	}

	void ClientSessionCore::fail(error_code ec, const char* what) const
	{
		if (ec == net::error::eof)
			QLM_LOG_DEBUG(m_category, "Ignore error (connection closed already)");
		else
			QLM_LOG_ERROR(m_category, connectionErrorText(ec, what));
	}
}
