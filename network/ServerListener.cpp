/*
 * Opens a listening socket, then keeps one accept pending at a time and hands each connection to
 * the server's handler. The constructor does the socket set-up, and start() arms the first accept
 * and runs the I/O threads; from then on each finished accept leads to the next. Shutdown takes
 * two calls in order, stopThreads() and then cancel(). A mutex covers the members that cancel()
 * releases while handlers may still want them.
 */
#include "network/ServerListener.h"

#include "network/NetworkDetail.h"

#include <boost/asio/strand.hpp>

namespace Quellmar::Network::Detail
{
	ServerListener::ServerListener(const ListenerProfile& profile, const net::ip::address& address, int port, int threads,
		Threading::CallbackGate::Ref callbacks, AcceptHandler acceptHandler)
		: m_profile(profile)
		, m_threadCount(threads)
		, m_ioContext(std::make_shared<net::io_context>(threads))
		, m_acceptor(std::make_unique<tcp::acceptor>(*m_ioContext))
		, m_callbacks(std::move(callbacks))
		, m_acceptHandler(std::move(acceptHandler))
	{
		// A failed set-up does not throw: it sets the flag that makes start() return false.
		if (!isValidPort(port))
		{
			QLM_LOG_ERROR(m_profile.category, invalidPortText(port));
			m_connectionFailure = true;
			return;
		}
		const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
		error_code ec;
		// Names the step under way for the log. Each later step runs only while ec is clear, so
		// the name and the error belong together.
		const char* step = "open";
		m_acceptor->open(endpoint.protocol(), ec);
		if (!ec)
		{
			step = m_profile.reuseAddressStep;
			// Has to come before bind, since the option has no effect on an address already bound.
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
			// Set here for every failed step, because fail() sets the flag only for an address in
			// use that counts as a warning.
			m_connectionFailure = true;
		}
	}

	ServerListener::~ServerListener()
	{
		QLM_LOG_DEBUG(m_profile.category, "Listener deconstructed");
		// The timer and the acceptor refer to the context, so they go before it. After cancel()
		// all three are already empty.
		m_retryTimer.reset();
		m_acceptor.reset();
		m_ioContext.reset();
	}

	bool ServerListener::start(Threading::CallbackGate& gate)
	{
		if (m_connectionFailure)
		{
			QLM_LOG_ERROR(m_profile.category, "Cannot run the server: its set-up failed");
			return false;
		}
		if (m_started)
			return true;
		m_started = true;
		// Armed before the threads start, because io_context::run() returns as soon as the context
		// has no work.
		doAccept();
		// Each thread holds a share of the context and not of the listener, so the context
		// outlasts the listener while a thread still runs it.
		for (int i = 0; i < m_threadCount; ++i)
			gate.startThread([context = m_ioContext, category = m_profile.category] { runIoContext(*context, category); });
		return true;
	}

	void ServerListener::doAccept()
	{
		std::lock_guard<std::mutex> lock(m_acceptMutex);
		if (m_cancelled)
			return;
		m_acceptor->async_accept(makeConnectionStrand(*m_ioContext), [self = shared_from_this()](error_code ec, tcp::socket socket) {
			self->onAccept(ec, std::move(socket));
		});
	}

	void ServerListener::onAccept(error_code ec, tcp::socket socket)
	{
		if (ec)
		{
			{
				// The inner block releases the mutex before doAccept() or retryAcceptLater() locks
				// it again; std::mutex is not recursive, so holding on to it would deadlock.
				std::lock_guard<std::mutex> lock(m_acceptMutex);
				if (m_cancelled)
					return;
			}
			fail(ec, "accept");
			// Later waits on the timer, so a lasting error does not make the loop spin; Never arms
			// nothing, which ends the loop.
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

		{
			// The pass stays held through the accept handler and is given back at the end of this
			// block, before a client is refused.
			Threading::CallbackGate::Pass pass(m_callbacks);
			if (pass)
			{
				std::string host;
				int port = 0;
				error_code endpointError;
				const tcp::endpoint remote = socket.remote_endpoint(endpointError);
				// A profile that takes clients without an address goes on with an empty host and
				// port 0.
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
				// A slot may have stopped or destroyed the server meanwhile (on this thread): the
				// listener, which this handler holds, accepts on unless it was cancelled.
				if (m_acceptHandler(std::move(socket), host, port, pass))
					doAccept();
				return;
			}
		}
		// The server is stopped (or gone): the client is not taken.
		refuseStopped(socket);
		// The loop goes on while the server is stopped, so later clients are closed too instead of
		// waiting in the backlog.
		doAccept();
	}

	void ServerListener::refuseStopped(tcp::socket& socket) const
	{
		error_code ec;
		// Read before the close, since a closed socket no longer has a remote endpoint.
		const tcp::endpoint remote = socket.remote_endpoint(ec);
		const std::string client = ec ? std::string("without an address") : remote.address().to_string() + ":" + std::to_string(remote.port());
		QLM_LOG_INFO(m_profile.category, "Client " + client + " refused: the server is stopped (connect again once it runs)");
		socket.close(ec);
	}

	void ServerListener::stopThreads(Threading::CallbackGate& gate, bool pause)
	{
		if (m_threadsStopped)
			return;
		m_threadsStopped = true;
		{
			// Stopping the context comes before the join: it makes run() return, and without it
			// the join would wait for threads still serving the pending accept.
			std::lock_guard<std::mutex> lock(m_acceptMutex);
			if (m_ioContext)
				m_ioContext->stop();
		}
		// A listener that never started has no I/O thread to give time to.
		if (pause && m_started)
			sleepMs(500);
		gate.endThreads();
		gate.joinEndedForDestruction();
	}

	void ServerListener::cancel()
	{
		// Carries the context out of the lock. Destroying it destroys the pending handlers, whose
		// shares may be the last ones of this listener, and the mutex must not be held when it
		// goes. Moving it out also breaks the circle in which the listener owns the context and a
		// pending accept owns the listener.
		std::shared_ptr<net::io_context> context;
		{
			// Every I/O thread but the calling one and those waiting at the gate behind it has
			// ended: none of them is inside the context's reactor, where the acceptor is known.
			std::lock_guard<std::mutex> lock(m_acceptMutex);
			// Set under the same lock that empties the acceptor, so doAccept() and
			// retryAcceptLater() return before they touch a null pointer.
			m_cancelled = true;
			m_retryTimer.reset();
			m_acceptor.reset();
			context = std::move(m_ioContext);
		}
		// The last share of the context, unless an I/O thread left to end by itself holds one:
		// the pending operations go with it.
		context.reset();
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
		std::lock_guard<std::mutex> lock(m_acceptMutex);
		// The acceptor is gone after cancel() and not open when the set-up failed early; both give
		// 0.
		if (!m_acceptor || !m_acceptor->is_open())
			return 0;
		error_code ec;
		const auto endpoint = m_acceptor->local_endpoint(ec);
		return ec ? 0 : endpoint.port();
	}

	void ServerListener::retryAcceptLater()
	{
		std::lock_guard<std::mutex> lock(m_acceptMutex);
		if (m_cancelled)
			return;
		if (!m_retryTimer)
			m_retryTimer = std::make_unique<net::steady_timer>(*m_ioContext);
		m_retryTimer->expires_after(std::chrono::milliseconds(acceptRetryDelayMs));
		// A wait that is cancelled arrives with an error and accepts nothing; one that ran out
		// goes through doAccept(), which checks for cancellation again.
		m_retryTimer->async_wait([self = shared_from_this()](error_code ec) {
			if (!ec)
				self->doAccept();
		});
	}
}
