#include "network/WebsocketServer.h"

#include "network/ConnectionFactory.h"
#include "network/MessageTraits.h"
#include "network/NetworkDetail.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <deque>

namespace Quellmar::Network
{
	namespace
	{
		namespace beast = boost::beast;
		namespace websocket = boost::beast::websocket;
		namespace net = boost::asio;
		using tcp = boost::asio::ip::tcp;
		using error_code = boost::system::error_code;

		constexpr const char* kCategory = "WebsocketServer";
		constexpr std::size_t kReadLimit = 1073741824;
	}

	namespace Detail
	{
		/// The message-type independent part of a server session: the WebSocket stream and
		/// every operation on it. Every handler runs on the strand of the accepted socket.
		/// The session ends exactly once (`end`): its queue is dropped, it leaves the
		/// server's list and, when it was listed, its departure is announced.
		class WebsocketServerSessionCore : public std::enable_shared_from_this<WebsocketServerSessionCore>
		{
		public:
			WebsocketServerSessionCore(tcp::socket&& socket, bool text, const std::string& remoteHost, int remotePort)
				: m_webSocket(std::move(socket))
				, m_strand(m_webSocket.get_executor())
				, m_remoteHost(remoteHost)
				, m_remotePort(remotePort)
			{
				if (text)
					m_webSocket.text(true);
				else
					m_webSocket.binary(true);
				m_webSocket.read_message_max(kReadLimit);
				// One frame per message: splitting into 4 KiB frames costs several times the
				// throughput on fast links.
				m_webSocket.auto_fragment(false);
			}

			virtual ~WebsocketServerSessionCore() { QLM_LOG_DEBUG(kCategory, "ServerSession deconstructed"); }

			/// Starts the handshake on the session's strand.
			void run() { net::dispatch(m_strand, beast::bind_front_handler(&WebsocketServerSessionCore::onRun, shared_from_this())); }

			bool stop() { return m_stopRequested.exchange(true); }
			bool stopFlag() const { return m_stopRequested; }

			/// Address and port of the client, as read when it was accepted.
			const std::string& remoteHost() const { return m_remoteHost; }
			int remotePort() const { return m_remotePort; }

		protected:
			/// Hands one received message to the server.
			virtual void deliver(const char* data, std::size_t size) = 0;
			/// Removes the session from the server's list; true when it was listed.
			virtual bool leaveServer() = 0;
			virtual void announceDeparture() = 0;
			// Queue access, with m_queueMutex held.
			virtual bool queueEmpty() const = 0;
			virtual net::const_buffer queueFront() const = 0;
			virtual void queuePopFront() = 0;
			virtual void queueClear() = 0;

			/// Has the write of the front message started on the strand.
			void requestWrite()
			{
				net::post(m_strand, beast::bind_front_handler(&WebsocketServerSessionCore::processOutgoingMessageQueue, shared_from_this()));
			}

			std::mutex m_queueMutex;
			/// Set once by `end`, under m_queueMutex.
			std::atomic<bool> m_ended{false};

		private:
			void onRun()
			{
				beast::get_lowest_layer(m_webSocket).expires_never();
				m_webSocket.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
				m_webSocket.async_accept(beast::bind_front_handler(&WebsocketServerSessionCore::onAccept, shared_from_this()));
				// Called only during a read, which holds the session.
				m_webSocket.control_callback([this](websocket::frame_type kind, beast::string_view) {
					if (kind == websocket::frame_type::close)
						QLM_LOG_INFO(kCategory, "Connection closed from client " + m_remoteHost + ":" + std::to_string(m_remotePort));
				});
			}

			void onAccept(error_code ec)
			{
				if (m_ended)
					return;
				if (ec)
				{
					fail(ec, "accept");
					end();
					return;
				}
				m_open = true;
				processOutgoingMessageQueue();
				doRead();
			}

			void doRead()
			{
				m_webSocket.async_read(m_readBuffer, beast::bind_front_handler(&WebsocketServerSessionCore::onRead, shared_from_this()));
			}

			void onRead(error_code ec, std::size_t)
			{
				if (m_ended)
					return;
				if (ec == websocket::error::closed)
				{
					QLM_LOG_DEBUG(kCategory, "Connection closed gracefully");
					end();
					return;
				}
				if (ec == websocket::error::message_too_big)
				{
					QLM_LOG_ERROR(kCategory, "Message size exceeded maximum limit of " + std::to_string(kReadLimit) + " bytes");
					end();
					return;
				}
				if (ec == net::error::operation_aborted || ec == net::error::connection_reset)
				{
					QLM_LOG_ERROR(kCategory, "Connection error: " + std::to_string(ec.value()) + " - " + ec.message());
					end();
					return;
				}
				if (ec)
				{
					fail(ec, "read");
					end();
					return;
				}

				const auto bytes = m_readBuffer.cdata();
				// After a stop request the message being read is still delivered; later ones are
				// read (so that a departing client is noticed) but not delivered.
				if (bytes.size() > 0 && !m_discarding)
					deliver(static_cast<const char*>(bytes.data()), bytes.size());
				m_readBuffer.consume(m_readBuffer.size());
				if (m_stopRequested)
					m_discarding = true;
				doRead();
			}

			/// Starts the write of the front message; on the strand only.
			void processOutgoingMessageQueue()
			{
				std::lock_guard<std::mutex> lock(m_queueMutex);
				if (m_ended || !m_open || m_writeInFlight || queueEmpty())
					return;
				m_writeInFlight = true;
				m_webSocket.async_write(queueFront(), beast::bind_front_handler(&WebsocketServerSessionCore::onMessageSent, shared_from_this()));
			}

			void onMessageSent(error_code ec, std::size_t)
			{
				m_writeInFlight = false;
				if (m_ended)
					return;
				if (ec)
				{
					fail(ec, "write");
					end();
					return;
				}
				{
					std::lock_guard<std::mutex> lock(m_queueMutex);
					if (!queueEmpty())
						queuePopFront();
				}
				processOutgoingMessageQueue();
			}

			/// The session is over: drop its queue, leave the list (announcing the departure
			/// when it was listed) and close the connection. On the strand only.
			void end()
			{
				{
					std::lock_guard<std::mutex> lock(m_queueMutex);
					if (m_ended)
						return;
					m_ended = true;
					queueClear();
				}
				if (leaveServer())
					announceDeparture();
				error_code ignored;
				beast::get_lowest_layer(m_webSocket).socket().shutdown(tcp::socket::shutdown_both, ignored);
				beast::get_lowest_layer(m_webSocket).socket().close(ignored);
			}

			static void fail(error_code ec, const char* what)
			{
				if (ec == websocket::error::closed || ec == net::error::operation_aborted)
					QLM_LOG_DEBUG(kCategory, "Igonre error (connection closed already)");
				else
					QLM_LOG_ERROR(kCategory, Detail::connectionErrorText(ec, what));
			}

			websocket::stream<beast::tcp_stream> m_webSocket;
			net::any_io_executor m_strand;
			beast::flat_buffer m_readBuffer;
			std::atomic<bool> m_stopRequested{false};
			const std::string m_remoteHost;
			const int m_remotePort;
			// Strand-only state.
			bool m_open = false;
			bool m_writeInFlight = false;
			bool m_discarding = false;
		};
	}

	/// One accepted client: the WebSocket work of `WebsocketServerSessionCore` with the
	/// outgoing queue and the delivery of messages of type T.
	template<typename T>
	class WebsocketServer<T>::ServerSession : public Detail::WebsocketServerSessionCore
	{
	public:
		ServerSession(WebsocketServer<T>& server, tcp::socket&& socket, const std::string& remoteHost, int remotePort)
			: WebsocketServerSessionCore(std::move(socket), MessageTraits<T>::isText, remoteHost, remotePort)
			, m_server(server)
		{
		}

		void sendMessage(T message)
		{
			std::lock_guard<std::mutex> lock(m_queueMutex);
			if (m_ended)
				return;
			m_outgoingQueue.push_back(std::move(message));
			if (m_outgoingQueue.size() == 1)
				requestWrite();
		}

	protected:
		void deliver(const char* data, std::size_t size) override
		{
			m_server.signalMessageReceived.emitSignal(std::make_shared<const T>(MessageTraits<T>::fromBytes(data, size)));
		}

		bool leaveServer() override { return m_server.removeSession(this); }

		void announceDeparture() override { m_server.signalClientEvent.emitSignal(false, remoteHost(), remotePort(), nullptr); }

		bool queueEmpty() const override { return m_outgoingQueue.empty(); }
		net::const_buffer queueFront() const override
		{
			const T& front = m_outgoingQueue.front();
			return net::buffer(MessageTraits<T>::data(front), MessageTraits<T>::size(front));
		}
		void queuePopFront() override { m_outgoingQueue.pop_front(); }
		void queueClear() override { m_outgoingQueue.clear(); }

	private:
		WebsocketServer<T>& m_server;
		std::deque<T> m_outgoingQueue;
	};

	/// The server's I/O context, acceptor, I/O threads and accept loop.
	template<typename T>
	class WebsocketServer<T>::Listener : public std::enable_shared_from_this<Listener>
	{
	public:
		Listener(WebsocketServer<T>& server, const std::string& host, int port, int threads)
			: m_ioContext(std::make_unique<net::io_context>(threads))
			, m_acceptor(std::make_unique<tcp::acceptor>(*m_ioContext))
			, m_server(server)
			, m_threadCount(threads)
		{
			// Throws for a text that is no numeric address.
			const net::ip::address address = net::ip::make_address(host);
			if (!Detail::isValidPort(port))
			{
				QLM_LOG_ERROR(kCategory, Detail::invalidPortText(port));
				m_connectionFailure = true;
				return;
			}
			const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));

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
				setupFailed(ec, "set_option_reuse_address");
				return;
			}
			m_acceptor->bind(endpoint, ec);
			if (ec)
			{
				setupFailed(ec, "bind");
				return;
			}
			m_acceptor->listen(net::socket_base::max_listen_connections, ec);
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
			m_ioThreads.clear();
			m_retryTimer.reset();
			m_acceptor.reset();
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
			m_acceptor->async_accept(net::make_strand(*m_ioContext),
				beast::bind_front_handler(&Listener::onAccept, this->shared_from_this()));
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

			error_code endpointError;
			const tcp::endpoint remote = socket.remote_endpoint(endpointError);
			if (endpointError)
			{
				// The client has already gone.
				fail(endpointError, "accept");
				doAccept();
				return;
			}
			const std::string remoteHost = remote.address().to_string();
			const int remotePort = remote.port();
			QLM_LOG_INFO(kCategory, "Connection established from client " + remoteHost + ":" + std::to_string(remotePort));

			bool refuse = false;
			m_server.signalClientEvent.emitSignal(true, remoteHost, remotePort, &refuse);
			if (refuse)
			{
				error_code ignored;
				socket.shutdown(tcp::socket::shutdown_both, ignored);
			}
			else
			{
				std::lock_guard<std::mutex> lock(m_server.m_sessionsMutex);
				if (m_server.m_destroying)
					return;
				auto session = std::make_shared<ServerSession>(m_server, std::move(socket), remoteHost, remotePort);
				m_server.m_sessions.push_back(session);
				m_server.m_sessionCount = m_server.m_sessions.size();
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

		void fail(error_code ec, const char* what)
		{
			if (ec == websocket::error::closed || ec == net::error::operation_aborted)
				QLM_LOG_WARN(kCategory, "Ignore error (connection closed already)");
			else if (ec == net::error::address_in_use)
			{
				QLM_LOG_WARN(kCategory, Detail::connectionErrorText(ec, what));
				m_connectionFailure = true;
			}
			else
				QLM_LOG_ERROR(kCategory, Detail::connectionErrorText(ec, what));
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

		std::unique_ptr<net::io_context> m_ioContext;
		std::unique_ptr<tcp::acceptor> m_acceptor;
		WebsocketServer<T>& m_server;
		int m_threadCount;
		std::vector<boost::thread> m_ioThreads;
		std::atomic<bool> m_connected{false};
		std::atomic<bool> m_connectionFailure{false};
		std::unique_ptr<net::steady_timer> m_retryTimer;
	};

	template<typename T>
	WebsocketServer<T>::WebsocketServer(const std::string& host, int port, int threads)
		: m_listener(std::make_shared<Listener>(*this, host, port, threads))
		, m_host(host)
		, m_port(port)
	{
	}

	template<typename T>
	WebsocketServer<T>::~WebsocketServer()
	{
		if (isRunning())
			stop();

		// New clients are no longer taken on; every listed client is announced as gone.
		std::vector<std::shared_ptr<ServerSession>> departing;
		{
			std::lock_guard<std::mutex> lock(m_sessionsMutex);
			m_destroying = true;
			departing.swap(m_sessions);
			m_sessionCount = 0;
		}
		for (const auto& session : departing)
			signalClientEvent.emitSignal(false, session->remoteHost(), session->remotePort(), nullptr);
		departing.clear();

		m_listener->cancel();
		QLM_LOG_DEBUG(kCategory, "Webserver deconstructed");
	}

	template<typename T>
	void WebsocketServer<T>::sendMessage(T message)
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
	bool WebsocketServer<T>::run()
	{
		return m_listener->startAndRun();
	}

	template<typename T>
	bool WebsocketServer<T>::stop()
	{
		return m_listener->stop();
	}

	template<typename T>
	bool WebsocketServer<T>::isRunning() const
	{
		return m_listener->isConnected();
	}

	template<typename T>
	std::size_t WebsocketServer<T>::connectedClients() const
	{
		return m_sessionCount;
	}

	template<typename T>
	std::string WebsocketServer<T>::address() const
	{
		return m_host + ":" + std::to_string(m_port);
	}

	template<typename T>
	bool WebsocketServer<T>::isReadyToRun() const
	{
		return !m_listener->isConnectionFailure();
	}

	template<typename T>
	unsigned short WebsocketServer<T>::boundPort() const
	{
		return m_listener->boundPort();
	}

	template<typename T>
	bool WebsocketServer<T>::removeSession(const ServerSession* session)
	{
		std::lock_guard<std::mutex> lock(m_sessionsMutex);
		auto it = std::find_if(m_sessions.begin(), m_sessions.end(), [session](const auto& entry) { return entry.get() == session; });
		if (it == m_sessions.end())
			return false;
		m_sessions.erase(it);
		m_sessionCount = m_sessions.size();
		return true;
	}

	template<typename T>
	ConnectionBlueprint<T> WebsocketServer<T>::blueprint()
	{
		ConnectionBlueprint<T> result;
		result.name = "Websocket Server";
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
			auto server = std::make_unique<WebsocketServer<T>>(host, port, threads);
			if (server->isReadyToRun())
				server->run();
			return server;
		};
		return result;
	}

	template class WebsocketServer<std::string>;
	template class WebsocketServer<ByteBuffer>;
}
