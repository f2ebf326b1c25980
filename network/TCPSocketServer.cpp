#include "network/TCPSocketServer.h"

#include "network/ConnectionFactory.h"
#include "network/MessageTraits.h"
#include "network/NetworkDetail.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <array>
#include <deque>

namespace Quellmar::Network
{
	namespace
	{
		namespace net = boost::asio;
		using tcp = boost::asio::ip::tcp;
		using error_code = boost::system::error_code;

		constexpr const char* kCategory = "TCPSocketServer";
		constexpr std::size_t kReadSize = 8192;
	}

	/// One accepted client. Read completions run on `m_strand`, write completions on the
	/// socket's own strand, so a read and a write of one client may complete at the same time.
	template<typename T>
	class TCPSocketServer<T>::ServerSession : public std::enable_shared_from_this<ServerSession>
	{
	public:
		ServerSession(TCPSocketServer<T>& server, tcp::socket&& socket, net::io_context& context, const std::string& remoteHost, int remotePort)
			: m_socket(std::move(socket))
			, m_strand(context)
			, m_server(server)
			, m_remoteHost(remoteHost)
			, m_remotePort(remotePort)
		{
			m_readBuffer.fill(0);
		}

		~ServerSession()
		{
			QLM_LOG_DEBUG(kCategory, "Session deconstructed");
		}

		void run()
		{
			error_code ec;
			m_socket.set_option(net::socket_base::keep_alive(true), ec);
			if (ec)
				QLM_LOG_WARN(kCategory, "Keep-alive could not be enabled for client " + m_remoteHost + ":" + std::to_string(m_remotePort) + ": " + ec.message());
			selectReadMode();
		}

		void stop() { m_stopRequested = true; }
		bool stopFlag() const { return m_stopRequested; }

		void sendMessage(T message)
		{
			std::lock_guard<std::mutex> lock(m_queueMutex);
			if (m_ended)
				return;
			m_outgoingQueue.push_back(std::move(message));
			if (m_outgoingQueue.size() == 1)
				selectWriteMode();
		}

		/// Has the write of the front message started on the socket's strand; called with
		/// the queue mutex held and the queue not empty.
		void selectWriteMode()
		{
			net::post(m_socket.get_executor(), [self = this->shared_from_this()] { self->startWrite(); });
		}
		void processOutgoingMessageQueue() { selectWriteMode(); }

	private:
		void selectReadMode()
		{
			m_socket.async_read_some(net::buffer(m_readBuffer),
				net::bind_executor(m_strand, [self = this->shared_from_this()](error_code ec, std::size_t bytes) {
					self->onRead(ec, bytes);
				}));
		}

		void onRead(error_code ec, std::size_t bytes)
		{
			if (ec == net::error::operation_aborted)
				return; // the socket was closed by this side
			if (ec && ec != net::error::eof && ec != net::error::connection_reset)
				QLM_LOG_ERROR(kCategory, Detail::connectionErrorText(ec, ""));
			if (ec)
			{
				// End of stream, reset or a broken connection: the client is gone.
				disconnected();
				return;
			}
			processReadBuffer(bytes);

			// After a stop request the data of the read in progress is still delivered; the
			// client is read on (so that its departure is noticed) without delivering.
			if (m_stopRequested)
				m_discarding = true;
			selectReadMode();
		}

		void processReadBuffer(const std::size_t& bytes)
		{
			if (m_discarding)
				return;
			auto message = std::make_shared<const T>(MessageTraits<T>::fromBytes(m_readBuffer.data(), bytes));
			m_server.signalMessageReceived.emitSignal(std::move(message));
		}

		void disconnected()
		{
			QLM_LOG_INFO(kCategory, "Client disconnected: " + m_remoteHost + ":" + std::to_string(m_remotePort));
			m_server.signalClientConnectionChanged.emitSignal(false);
			m_server.removeSession(this);
			// Messages already queued are still written (or fail); nothing new is taken.
			std::lock_guard<std::mutex> lock(m_queueMutex);
			m_ended = true;
		}

		void startWrite()
		{
			std::lock_guard<std::mutex> lock(m_queueMutex);
			if (m_writeInFlight || m_outgoingQueue.empty())
				return;
			m_writeInFlight = true;
			const T& front = m_outgoingQueue.front();
			net::async_write(m_socket, net::buffer(MessageTraits<T>::data(front), MessageTraits<T>::size(front)),
				net::bind_executor(m_socket.get_executor(), [self = this->shared_from_this()](error_code ec, std::size_t bytes) {
					self->onMessageSent(ec, bytes);
				}));
		}

		void onMessageSent(const error_code& ec, const std::size_t&)
		{
			m_writeInFlight = false;
			std::shared_ptr<const T> sent;
			{
				std::lock_guard<std::mutex> lock(m_queueMutex);
				if (!m_outgoingQueue.empty())
				{
					if (!ec)
						sent = std::make_shared<const T>(m_outgoingQueue.front());
					m_outgoingQueue.pop_front();
				}
			}
			if (ec)
				QLM_LOG_ERROR(kCategory, "Connection error " + std::to_string(ec.value()) + ": " + ec.message());
			else if (sent)
				m_server.signalMessageSent.emitSignal(std::move(sent));
			startWrite();
		}

		tcp::socket m_socket;
		std::array<char, kReadSize> m_readBuffer;
		net::io_context::strand m_strand;
		std::atomic<bool> m_stopRequested{false};
		std::deque<T> m_outgoingQueue;
		std::mutex m_queueMutex;
		TCPSocketServer<T>& m_server;
		const std::string m_remoteHost;
		const int m_remotePort;
		bool m_ended = false;         // guarded by m_queueMutex
		bool m_writeInFlight = false; // write strand only
		bool m_discarding = false;    // read strand only
	};

	/// The server's I/O context, IPv4 acceptor, I/O threads and accept loop.
	template<typename T>
	class TCPSocketServer<T>::Listener : public std::enable_shared_from_this<Listener>
	{
	public:
		Listener(TCPSocketServer<T>& server, int port, int threads)
			: m_threadCount(threads)
			, m_ioContext(std::make_unique<net::io_context>(threads))
			, m_acceptor(std::make_unique<tcp::acceptor>(*m_ioContext))
			, m_server(server)
		{
			if (!Detail::isValidPort(port))
			{
				QLM_LOG_ERROR(kCategory, Detail::invalidPortText(port));
				m_connectionFailure = true;
				return;
			}
			const tcp::endpoint endpoint(tcp::v4(), static_cast<unsigned short>(port));
			error_code ec;
			m_acceptor->open(endpoint.protocol(), ec);
			if (ec)
			{
				setupFailed(ec, "open");
				return;
			}
			m_acceptor->set_option(net::socket_base::reuse_address(true), ec);
			if (ec)
			{
				setupFailed(ec, "set_option");
				return;
			}
			m_acceptor->bind(endpoint, ec);
			if (ec)
			{
				setupFailed(ec, "bind");
				return;
			}
			m_acceptor->listen(4096, ec);
			if (ec)
			{
				setupFailed(ec, "listen");
				return;
			}
		}

		~Listener()
		{
			for (auto& thread : m_ioThreads)
				if (thread.joinable())
					thread.join();
			QLM_LOG_DEBUG(kCategory, "Listener deconstructed");
			m_retryTimer.reset();
			m_acceptor.reset();
			m_ioThreads.clear();
			m_ioContext.reset();
		}

		bool startAndRun()
		{
			if (m_connectionFailure)
			{
				QLM_LOG_ERROR(kCategory, "Cannot run the server: its set-up failed");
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
			{
				net::io_context* context = m_ioContext.get();
				m_ioThreads.emplace_back([context] { context->run(); });
			}
			m_connected = true;
			return m_connected;
		}

		void run() { doAccept(); }

		void doAccept()
		{
			m_acceptor->async_accept(net::make_strand(*m_ioContext), [self = this->shared_from_this()](error_code ec, tcp::socket socket) {
				self->onAccept(ec, std::move(socket));
			});
		}

		void onAccept(error_code ec, tcp::socket socket)
		{
			if (m_server.m_destroying)
				return;
			if (ec)
			{
				fail(ec, "accept");
				switch (Detail::classifyAcceptError(ec))
				{
				case Detail::AcceptRetry::Now:
					doAccept();
					break;
				case Detail::AcceptRetry::Later:
					retryAcceptLater();
					break;
				case Detail::AcceptRetry::Never:
					QLM_LOG_ERROR(kCategory, "The server stops accepting clients");
					break;
				}
				return;
			}

			std::string remoteHost;
			int remotePort = 0;
			error_code endpointError;
			const tcp::endpoint remote = socket.remote_endpoint(endpointError);
			if (!endpointError)
			{
				remoteHost = remote.address().to_string();
				remotePort = remote.port();
				QLM_LOG_INFO(kCategory, "Connection established from client " + remoteHost + ":" + std::to_string(remotePort));
			}
			{
				std::lock_guard<std::mutex> lock(m_server.m_sessionsMutex);
				if (m_server.m_destroying)
					return;
				auto session = std::make_shared<ServerSession>(m_server, std::move(socket), *m_ioContext, remoteHost, remotePort);
				m_server.m_sessions.push_back(session);
				session->run();
			}
			doAccept();
		}

		bool stop()
		{
			m_connected = false;
			const std::size_t expected = m_server.connectedClients();
			std::size_t flagged = 0;
			{
				std::lock_guard<std::mutex> lock(m_server.m_sessionsMutex);
				for (auto& session : m_server.m_sessions)
				{
					session->stop();
					if (session->stopFlag())
						++flagged;
				}
			}
			Detail::sleepMs(500);
			if (flagged == expected)
				return true;
			QLM_LOG_WARN("", "Error while closing the sessions");
			return false;
		}

		void cancel()
		{
			m_ioContext->stop();
			Detail::sleepMs(500);
			for (auto& thread : m_ioThreads)
				if (thread.joinable())
					thread.join();
			m_retryTimer.reset();
			m_acceptor.reset();
			m_ioContext.reset();
		}

		static void fail(error_code ec, const char* what)
		{
			if (ec == net::error::operation_aborted)
				QLM_LOG_WARN(kCategory, "Igonre error (client already closed)");
			else
				QLM_LOG_ERROR(kCategory, Detail::connectionErrorText(ec, what));
		}

		bool isConnected() const { return m_connected; }
		bool isConnectionFailure() const { return m_connectionFailure; }

		unsigned short boundPort() const
		{
			if (!m_acceptor || !m_acceptor->is_open())
				return 0;
			error_code ec;
			const auto endpoint = m_acceptor->local_endpoint(ec);
			return ec ? 0 : endpoint.port();
		}

	private:
		void setupFailed(error_code ec, const char* what)
		{
			fail(ec, what);
			m_connectionFailure = true;
		}

		void retryAcceptLater()
		{
			if (!m_retryTimer)
				m_retryTimer = std::make_unique<net::steady_timer>(*m_ioContext);
			m_retryTimer->expires_after(std::chrono::milliseconds(Detail::acceptRetryDelayMs));
			m_retryTimer->async_wait([self = this->shared_from_this()](error_code ec) {
				if (!ec && !self->m_server.m_destroying)
					self->doAccept();
			});
		}

		int m_threadCount;
		std::atomic<bool> m_connected{false};
		std::atomic<bool> m_connectionFailure{false};
		std::unique_ptr<net::io_context> m_ioContext;
		std::vector<boost::thread> m_ioThreads;
		std::unique_ptr<tcp::acceptor> m_acceptor;
		TCPSocketServer<T>& m_server;
		std::unique_ptr<net::steady_timer> m_retryTimer;
	};

	template<typename T>
	TCPSocketServer<T>::TCPSocketServer(const std::string& host, int port, int threads)
		: m_listener(std::make_shared<Listener>(*this, port, threads))
		, m_host(host)
		, m_port(port)
	{
	}

	template<typename T>
	TCPSocketServer<T>::~TCPSocketServer()
	{
		if (m_listener->isConnected())
			stop();
		{
			std::lock_guard<std::mutex> lock(m_sessionsMutex);
			m_destroying = true;
			m_sessions.clear();
		}
		m_listener->cancel();
		QLM_LOG_DEBUG(kCategory, "TCPSocketServer deconstructed");
	}

	template<typename T>
	void TCPSocketServer<T>::sendMessage(T message)
	{
		std::lock_guard<std::mutex> lock(m_sessionsMutex);
		if (m_sessions.empty())
			return;
		const std::size_t last = m_sessions.size() - 1;
		for (std::size_t i = 0; i < last; ++i)
			m_sessions[i]->sendMessage(message);
		m_sessions[last]->sendMessage(std::move(message));
	}

	template<typename T>
	bool TCPSocketServer<T>::run()
	{
		return m_listener->startAndRun();
	}

	template<typename T>
	bool TCPSocketServer<T>::stop()
	{
		QLM_LOG_DEBUG(kCategory, "Stopping");
		m_listener->stop();
		std::lock_guard<std::mutex> lock(m_sessionsMutex);
		for (auto& session : m_sessions)
			session->stop();
		return true;
	}

	template<typename T>
	bool TCPSocketServer<T>::isRunning() const
	{
		return m_listener->isConnected();
	}

	template<typename T>
	std::size_t TCPSocketServer<T>::connectedClients() const
	{
		std::lock_guard<std::mutex> lock(m_sessionsMutex);
		return m_sessions.size();
	}

	template<typename T>
	std::string TCPSocketServer<T>::address() const
	{
		return m_host.get() + ":" + std::to_string(m_port);
	}

	template<typename T>
	bool TCPSocketServer<T>::isReadyToRun() const
	{
		return !m_listener->isConnectionFailure();
	}

	template<typename T>
	unsigned short TCPSocketServer<T>::boundPort() const
	{
		return m_listener->boundPort();
	}

	template<typename T>
	bool TCPSocketServer<T>::removeSession(const ServerSession* session)
	{
		std::lock_guard<std::mutex> lock(m_sessionsMutex);
		const auto before = m_sessions.size();
		m_sessions.erase(std::remove_if(m_sessions.begin(), m_sessions.end(), [session](const auto& entry) { return entry.get() == session; }),
			m_sessions.end());
		return m_sessions.size() != before;
	}

	template<typename T>
	ConnectionBlueprint<T> TCPSocketServer<T>::blueprint()
	{
		ConnectionBlueprint<T> result;
		result.name = "TCP Socket Server";
		result.connectionProperties = [] {
			Properties properties;
			properties.setParam("hostIp", std::string());
			properties.setParam("hostPort", 0);
			properties.setParam("threads", 1);
			return properties;
		};
		result.createConnection = [](const Properties& properties) -> std::unique_ptr<TypedConnectionBase<T>> {
			std::string host;
			int port = 0;
			int threads = 1;
			properties.param("hostIp", host);
			properties.param("hostPort", port);
			properties.param("threads", threads);
			auto server = std::make_unique<TCPSocketServer<T>>(host, port, threads);
			if (server->isReadyToRun())
				server->run();
			return server;
		};
		return result;
	}

	template class TCPSocketServer<std::string>;
	template class TCPSocketServer<ByteBuffer>;
}
