#include "network/ClientSessionCore.h"

#include "network/NetworkDetail.h"

#include <boost/asio/strand.hpp>

#include <chrono>

namespace Quellmar::Network::Detail
{
	ClientSessionCore::ClientSessionCore(const char* category, std::size_t queueLimit, std::atomic<std::size_t>& totalDrops)
		: m_category(category)
		, m_ioContext(std::make_unique<net::io_context>())
		, m_resolver(std::make_unique<tcp::resolver>(net::make_strand(*m_ioContext)))
		, m_queue(queueLimit, &totalDrops, [this](std::size_t burst) {
			QLM_LOG_WARN(m_category, "Outgoing queue of server " + m_hostAndPort + " over its limit of " + std::to_string(m_queue.limit()) +
				" bytes: dropped " + std::to_string(burst) + " oldest messages");
		})
	{
	}

	ClientSessionCore::~ClientSessionCore()
	{
		if (m_ioThread && m_ioThread->joinable())
			m_ioThread->detach();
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
		if (m_ioThread && m_ioThread->joinable())
			m_ioThread->detach();
		net::io_context* context = m_ioContext.get();
		m_ioThread = std::make_unique<boost::thread>([context] { context->run(); });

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
