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
		if (!m_ioThread || !m_ioThread->joinable())
			return;
		if (!onIoThread())
		{
			stopIo();
			return;
		}
		// The last handler that held the session dropped it (its client was ended or destroyed
		// in one of its callbacks): the thread cannot wait for itself. It runs no handler of the
		// session after this one, ends by itself when this handler has returned, and holds the
		// context it runs, which goes with it.
		QLM_LOG_DEBUG(m_category, "Client session of " + m_hostAndPort + " released on its own I/O thread");
		m_ioContext->stop();
		m_ioThread->detach();
	}

	void ClientSessionCore::setup(const std::string& host, const std::string& port)
	{
		std::lock_guard<std::mutex> lock(m_ioMutex);
		if (m_ended || !m_resolver)
			return;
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
		{
			std::lock_guard<std::mutex> lock(m_ioMutex);
			// A session closed meanwhile (by another thread, or in a callback) starts nothing again.
			if (m_ended || !m_ioContext)
				return false;
			if (m_ioThread && m_ioThread->joinable() && m_ioContext->stopped() && !onIoThread())
			{
				// The earlier thread ran out of work and has returned: the context runs again.
				m_ioThread->join();
				m_ioThread.reset();
				m_ioContext->restart();
			}
			// A thread that still runs the context serves the new work too. The thread holds the
			// context it runs, so that it can never be destroyed under it.
			if (!m_ioThread)
				m_ioThread = std::make_unique<boost::thread>([context = m_ioContext, id = m_ioThreadId]() mutable {
					id->store(std::this_thread::get_id());
					context->run();
					// Thread ids are reused: an ended thread is no longer the I/O thread.
					id->store(std::thread::id());
					// A thread left to end by itself may hold the last share of the context: it goes here.
					context.reset();
				});
		}

		long long elapsed = 0;
		while (true)
		{
			if (m_connected || m_ended)
				break;
			if (elapsed > timeoutMs)
				break;
			sleepMs(50);
			elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - start).count();
		}
		QLM_LOG_DEBUG(m_category, "Connection time : " + std::to_string(elapsed) + " ms");
		return m_connected;
	}

	bool ClientSessionCore::close()
	{
		if (onIoThread())
		{
			// In a callback of the client, on this very thread: it cannot be joined here.
			if (!m_ended.exchange(true))
			{
				m_connected = false;
				m_queue.close();
				endOnIoThread();
			}
			return true;
		}
		m_ended = true;
		closeFromOutside();
		return true;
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
		std::unique_ptr<boost::thread> thread;
		{
			std::lock_guard<std::mutex> lock(m_ioMutex);
			if (m_ioContext)
				m_ioContext->stop();
			thread = std::move(m_ioThread);
		}
		if (!thread || !thread->joinable())
			return;
		if (onIoThread())
		{
			// Never reached by the clients (see `close`); a thread cannot wait for itself.
			thread->detach();
			return;
		}
		thread->join();
	}

	void ClientSessionCore::releaseIo()
	{
		std::lock_guard<std::mutex> lock(m_ioMutex);
		m_resolver.reset();
		m_ioContext.reset();
	}

	bool ClientSessionCore::ioRunning() const
	{
		std::lock_guard<std::mutex> lock(m_ioMutex);
		return m_ioThread && m_ioContext && !m_ioContext->stopped();
	}

	void ClientSessionCore::fail(error_code ec, const char* what) const
	{
		if (ec == net::error::eof)
			QLM_LOG_DEBUG(m_category, "Ignore error (connection closed already)");
		else
			QLM_LOG_ERROR(m_category, connectionErrorText(ec, what));
	}
}
