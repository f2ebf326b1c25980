#include "network/ServerListener.h"

#include "network/NetworkDetail.h"
#include "network/SessionList.h"

#include <boost/asio/strand.hpp>

#include <algorithm>

namespace Quellmar::Network::Detail
{
	ServerListener::ServerListener(const ListenerProfile& profile, const net::ip::address& address, int port, int threads, SessionList& sessions,
		AcceptHandler acceptHandler)
		: m_profile(profile)
		, m_threadCount(threads)
		, m_ioContext(std::make_shared<net::io_context>(threads))
		, m_acceptor(std::make_unique<tcp::acceptor>(*m_ioContext))
		, m_sessions(sessions)
		, m_serverGone(sessions.serverGoneFlag())
		, m_acceptHandler(std::move(acceptHandler))
	{
		if (!isValidPort(port))
		{
			QLM_LOG_ERROR(m_profile.category, invalidPortText(port));
			m_connectionFailure = true;
			return;
		}
		const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
		error_code ec;
		const char* step = "open";
		m_acceptor->open(endpoint.protocol(), ec);
		if (!ec)
		{
			step = m_profile.reuseAddressStep;
			m_acceptor->set_option(net::socket_base::reuse_address(true), ec);
		}
		if (!ec)
		{
			step = "bind";
			m_acceptor->bind(endpoint, ec);
		}
		if (!ec)
		{
			step = "listen";
			m_acceptor->listen(m_profile.backlog, ec);
		}
		if (ec)
		{
			fail(ec, step);
			m_connectionFailure = true;
		}
	}

	ServerListener::~ServerListener()
	{
		joinThreads();
		QLM_LOG_DEBUG(m_profile.category, "Listener deconstructed");
		m_ioThreads.clear();
		m_retryTimer.reset();
		m_acceptor.reset();
		m_ioContext.reset();
	}

	bool ServerListener::startAndRun()
	{
		if (m_connectionFailure)
		{
			QLM_LOG_ERROR(m_profile.category, "Cannot run the server: its set-up failed");
			return false;
		}
		if (!m_ioThreads.empty())
		{
			// Already started: a second run only marks the server running again.
			m_connected = true;
			return true;
		}
		doAccept();
		m_ioThreads.reserve(static_cast<std::size_t>(std::max(0, m_threadCount)));
		for (int i = 0; i < m_threadCount; ++i)
			m_ioThreads.emplace_back([context = m_ioContext]() mutable {
				context->run();
				// A thread left to end by itself may hold the last share of the context: it goes here.
				context.reset();
			});
		m_connected = true;
		return m_connected;
	}

	void ServerListener::doAccept()
	{
		m_acceptor->async_accept(makeConnectionStrand(*m_ioContext), [self = shared_from_this()](error_code ec, tcp::socket socket) {
			self->onAccept(ec, std::move(socket));
		});
	}

	void ServerListener::onAccept(error_code ec, tcp::socket socket)
	{
		if (*m_serverGone || m_sessions.isClosed())
			return;
		if (ec)
		{
			fail(ec, "accept");
			switch (classifyAcceptError(ec))
			{
			case AcceptRetry::Now:
				doAccept();
				break;
			case AcceptRetry::Later:
				retryAcceptLater();
				break;
			case AcceptRetry::Never:
				QLM_LOG_ERROR(m_profile.category, "The server stops accepting clients");
				break;
			}
			return;
		}

		std::string host;
		int port = 0;
		error_code endpointError;
		const tcp::endpoint remote = socket.remote_endpoint(endpointError);
		if (endpointError && !m_profile.takeClientWithoutAddress)
		{
			// The client has already gone.
			fail(endpointError, "accept");
			doAccept();
			return;
		}
		if (!endpointError)
		{
			host = remote.address().to_string();
			port = remote.port();
			QLM_LOG_INFO(m_profile.category, "Connection established from client " + host + ":" + std::to_string(port));
		}
		m_acceptHandler(std::move(socket), host, port);
		// A slot of the server's may have destroyed it (on this thread), and its list with it.
		if (!*m_serverGone && !m_sessions.isClosed())
			doAccept();
	}

	bool ServerListener::stop()
	{
		m_connected = false;
		const std::size_t expected = m_sessions.size();
		const std::size_t flagged = m_sessions.stopAll();
		sleepMs(500);
		if (flagged == expected)
			return true;
		QLM_LOG_WARN("", "Error while closing the sessions");
		return false;
	}

	void ServerListener::stopThreads()
	{
		if (m_threadsStopped || !m_ioContext)
			return;
		m_threadsStopped = true;
		m_ioContext->stop();
		sleepMs(500);
		joinThreads();
	}

	void ServerListener::joinThreads()
	{
		const auto self = boost::this_thread::get_id();
		for (auto& thread : m_ioThreads)
		{
			if (!thread.joinable())
				continue;
			if (thread.get_id() == self)
				thread.detach();
			else
				thread.join();
		}
	}

	bool ServerListener::onIoThread() const
	{
		return m_ioContext && m_ioContext->get_executor().running_in_this_thread();
	}

	void ServerListener::cancel()
	{
		stopThreads();
		m_retryTimer.reset();
		m_acceptor.reset();
		m_ioContext.reset();
	}

	void ServerListener::fail(error_code ec, const char* what)
	{
		if (ec == net::error::operation_aborted)
			QLM_LOG_WARN(m_profile.category, m_profile.abortedText);
		else if (ec == net::error::address_in_use && m_profile.addressInUseIsWarning)
		{
			QLM_LOG_WARN(m_profile.category, connectionErrorText(ec, what));
			m_connectionFailure = true;
		}
		else
			QLM_LOG_ERROR(m_profile.category, connectionErrorText(ec, what));
	}

	unsigned short ServerListener::boundPort() const
	{
		if (!m_acceptor || !m_acceptor->is_open())
			return 0;
		error_code ec;
		const auto endpoint = m_acceptor->local_endpoint(ec);
		return ec ? 0 : endpoint.port();
	}

	void ServerListener::retryAcceptLater()
	{
		if (!m_retryTimer)
			m_retryTimer = std::make_unique<net::steady_timer>(*m_ioContext);
		m_retryTimer->expires_after(std::chrono::milliseconds(acceptRetryDelayMs));
		m_retryTimer->async_wait([self = shared_from_this()](error_code ec) {
			if (!ec && !*self->m_serverGone && !self->m_sessions.isClosed())
				self->doAccept();
		});
	}
}
