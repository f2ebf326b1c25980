#include "network/WebsocketClient.h"

#include "network/ConnectionFactory.h"
#include "network/MessageTraits.h"
#include "network/NetworkDetail.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <cmath>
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

		constexpr const char* kCategory = "WebsocketClient";
		constexpr std::size_t kReadLimit = 1073741824;
	}

	namespace Detail
	{
		/// The message-type independent part of a client session: its own I/O context and
		/// I/O thread, resolve, TCP connect, handshake, whole-message reads, queued writes and
		/// the closing handshake. Every operation on the stream runs on the I/O thread; the
		/// session is always torn down by the thread that closes it.
		class WebsocketClientSessionCore : public std::enable_shared_from_this<WebsocketClientSessionCore>
		{
		public:
			explicit WebsocketClientSessionCore(bool text)
				: m_ioContext(std::make_unique<net::io_context>())
				, m_resolver(std::make_unique<tcp::resolver>(net::make_strand(*m_ioContext)))
				, m_webSocket(std::make_unique<websocket::stream<beast::tcp_stream>>(net::make_strand(*m_ioContext)))
			{
				if (text)
					m_webSocket->text(true);
				else
					m_webSocket->binary(true);
				m_webSocket->read_message_max(kReadLimit);
				// One frame per message, masked in 64 KiB steps: 4 KiB frames and steps cost
				// several times the throughput on fast links.
				m_webSocket->auto_fragment(false);
				m_webSocket->write_buffer_bytes(65536);
			}

			virtual ~WebsocketClientSessionCore()
			{
				if (m_ioThread && m_ioThread->joinable())
					m_ioThread->detach();
			}

			void setup(const std::string& host, const std::string& port)
			{
				if (m_closing || m_closed)
					return;
				m_hostAndPort = host + ":" + port;
				m_resolver->async_resolve(host, port, beast::bind_front_handler(&WebsocketClientSessionCore::onResolve, shared_from_this()));
			}

			bool connectAndRun(int timeoutMs)
			{
				if (m_closing || m_closed)
				{
					QLM_LOG_ERROR(kCategory, "Cannot rerun an already closed session");
					return false;
				}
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
					Detail::sleepMs(50);
					elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - start).count();
				}
				QLM_LOG_DEBUG(kCategory, "Connection time : " + std::to_string(elapsed) + " ms");
				return m_connected;
			}

			/// The closing handshake (when the connection is open) and the teardown; always true.
			bool close()
			{
				if (m_closed)
					return true;
				m_connected = false;
				if (!m_closing.exchange(true))
				{
					auto self = weak_from_this().lock(); // none while being destroyed
					if (self && m_open && m_ioThread && !m_ioContext->stopped())
						net::post(m_webSocket->get_executor(), beast::bind_front_handler(&WebsocketClientSessionCore::startClose, std::move(self)));
					else
						m_closing = false;
				}
				for (int i = 0; i < 1000 && m_closing && !m_ioContext->stopped(); ++i)
					Detail::sleepMs(5);

				m_ioContext->stop();
				if (m_ioThread && m_ioThread->joinable())
					m_ioThread->join();
				m_ioThread.reset();

				m_resolver.reset();
				m_webSocket.reset();
				m_ioContext.reset();
				{
					std::lock_guard<std::mutex> lock(m_queueMutex);
					queueClear();
				}

				m_closed = true;
				QLM_LOG_DEBUG(kCategory, "ClientSession closed");
				return true;
			}

			bool isConnected() const { return m_connected; }
			void stop() { m_connected = false; }

		protected:
			/// Hands one received message to the client.
			virtual void deliver(const char* data, std::size_t size) = 0;
			// Queue access, with m_queueMutex held.
			virtual bool queueEmpty() const = 0;
			virtual net::const_buffer queueFront() const = 0;
			virtual void queuePopFront() = 0;
			virtual void queueClear() = 0;

			/// Has the write of the front message started on the stream's strand.
			void processOutgoingMessageQueue()
			{
				net::post(m_webSocket->get_executor(), beast::bind_front_handler(&WebsocketClientSessionCore::startWrite, shared_from_this()));
			}

			std::atomic<bool> m_connected{false};
			std::atomic<bool> m_closing{false};
			std::atomic<bool> m_closed{false};
			std::mutex m_queueMutex;

		private:
			void onResolve(error_code ec, tcp::resolver::results_type results)
			{
				if (ec)
					return fail(ec, "resolve");
				beast::get_lowest_layer(*m_webSocket).expires_after(std::chrono::seconds(10));
				beast::get_lowest_layer(*m_webSocket).async_connect(results, beast::bind_front_handler(&WebsocketClientSessionCore::onConnect, shared_from_this()));
			}

			void onConnect(error_code ec, tcp::resolver::results_type::endpoint_type)
			{
				if (ec)
					return fail(ec, "connect");
				beast::get_lowest_layer(*m_webSocket).expires_never();
				websocket::stream_base::timeout timeouts;
				timeouts.handshake_timeout = std::chrono::seconds(30);
				timeouts.idle_timeout = websocket::stream_base::none();
				timeouts.keep_alive_pings = false;
				m_webSocket->set_option(timeouts);
				m_webSocket->async_handshake(m_hostAndPort, "/", beast::bind_front_handler(&WebsocketClientSessionCore::onHandshake, shared_from_this()));
			}

			void onHandshake(error_code ec)
			{
				if (ec)
					return fail(ec, "handshake");
				if (m_closing || m_closed)
					return;
				QLM_LOG_INFO(kCategory, "Connection established to " + m_hostAndPort);
				m_open = true;
				m_connected = true;
				doRead();
			}

			void doRead()
			{
				m_webSocket->async_read(m_readBuffer, beast::bind_front_handler(&WebsocketClientSessionCore::onRead, shared_from_this()));
			}

			void onRead(error_code ec, std::size_t)
			{
				if (!m_connected)
				{
					if (ec)
						m_open = false;
					return;
				}
				if (ec)
				{
					fail(ec, "read");
					broken();
					return;
				}

				const auto bytes = m_readBuffer.cdata();
				deliver(static_cast<const char*>(bytes.data()), bytes.size());
				m_readBuffer.consume(m_readBuffer.size());

				if (m_connected)
					doRead();
				else if (!m_closing.exchange(true))
					startClose();
			}

			void startWrite()
			{
				std::lock_guard<std::mutex> lock(m_queueMutex);
				if (!m_open || m_writeInFlight || queueEmpty())
					return;
				m_writeInFlight = true;
				m_webSocket->async_write(queueFront(), beast::bind_front_handler(&WebsocketClientSessionCore::onMessageSent, shared_from_this()));
			}

			void onMessageSent(error_code ec, std::size_t)
			{
				m_writeInFlight = false;
				if (!m_connected)
					return;
				if (ec)
				{
					fail(ec, "write");
					broken();
					return;
				}
				{
					std::lock_guard<std::mutex> lock(m_queueMutex);
					if (!queueEmpty())
						queuePopFront();
				}
				startWrite();
			}

			void startClose()
			{
				if (!m_open)
				{
					m_closing = false;
					return;
				}
				m_webSocket->async_close(websocket::close_code::normal, beast::bind_front_handler(&WebsocketClientSessionCore::onClose, shared_from_this()));
			}

			void onClose(error_code ec)
			{
				m_open = false;
				if (ec)
				{
					// The connection is gone already: nothing left to wait for.
					fail(ec, "close");
					m_closing = false;
					return;
				}
				QLM_LOG_INFO(kCategory, "Connection closed");
				m_closed = true;
				m_closing = false;
			}

			/// The connection failed: it counts as disconnected and takes no more messages.
			void broken()
			{
				m_open = false;
				m_connected = false;
				std::lock_guard<std::mutex> lock(m_queueMutex);
				queueClear();
			}

			static void fail(error_code ec, const char* what)
			{
				if (ec == net::error::eof)
					QLM_LOG_DEBUG(kCategory, "Ignore error (connection closed already)");
				else
					QLM_LOG_ERROR(kCategory, Detail::connectionErrorText(ec, what));
			}

			std::unique_ptr<net::io_context> m_ioContext;
			std::unique_ptr<tcp::resolver> m_resolver;
			std::unique_ptr<websocket::stream<beast::tcp_stream>> m_webSocket;
			beast::flat_buffer m_readBuffer;
			/// The handshake completed and the stream has not failed since.
			std::atomic<bool> m_open{false};
			std::unique_ptr<boost::thread> m_ioThread;
			std::string m_hostAndPort;
			bool m_writeInFlight = false; // I/O thread only
		};
	}

	/// One connection attempt of the client: the WebSocket work of
	/// `WebsocketClientSessionCore` with the outgoing queue and the delivery of messages of type T.
	template<typename T>
	class WebsocketClient<T>::ClientSession : public Detail::WebsocketClientSessionCore
	{
	public:
		explicit ClientSession(WebsocketClient<T>& owner)
			: WebsocketClientSessionCore(MessageTraits<T>::isText)
			, m_owner(owner)
		{
		}

		~ClientSession() override
		{
			close();
			QLM_LOG_DEBUG(kCategory, "ClientSession deconstructed");
		}

		void sendMessage(T message)
		{
			if (m_closing || m_closed)
				return;
			std::lock_guard<std::mutex> lock(m_queueMutex);
			m_outgoingQueue.push_back(std::move(message));
			if (m_outgoingQueue.size() == 1)
				processOutgoingMessageQueue();
		}

	protected:
		void deliver(const char* data, std::size_t size) override
		{
			m_owner.signalMessageReceived.emitSignal(std::make_shared<const T>(MessageTraits<T>::fromBytes(data, size)));
		}

		bool queueEmpty() const override { return m_outgoingQueue.empty(); }
		net::const_buffer queueFront() const override
		{
			const T& front = m_outgoingQueue.front();
			return net::buffer(MessageTraits<T>::data(front), MessageTraits<T>::size(front));
		}
		void queuePopFront() override { m_outgoingQueue.pop_front(); }
		void queueClear() override { m_outgoingQueue.clear(); }

	private:
		WebsocketClient<T>& m_owner;
		std::deque<T> m_outgoingQueue;
	};

	template<typename T>
	WebsocketClient<T>::WebsocketClient(const std::string& host, int port)
		: m_host(host)
		, m_port(port)
	{
	}

	template<typename T>
	WebsocketClient<T>::~WebsocketClient()
	{
		disconnect();
		QLM_LOG_DEBUG(kCategory, "WebsocketClient deconstructed");
	}

	template<typename T>
	bool WebsocketClient<T>::connect(int timeoutMs)
	{
		std::lock_guard<std::mutex> lock(m_sessionMutex);
		if (m_session)
		{
			// Never leave an earlier session to end on its own I/O thread.
			auto previous = std::move(m_session);
			previous->stop();
			previous->close();
		}
		if (!Detail::isValidPort(m_port))
		{
			QLM_LOG_ERROR(kCategory, Detail::invalidPortText(m_port));
			return false;
		}
		m_session = std::make_shared<ClientSession>(*this);
		m_session->setup(m_host, std::to_string(m_port));
		return m_session->connectAndRun(timeoutMs);
	}

	template<typename T>
	bool WebsocketClient<T>::isConnected() const
	{
		std::lock_guard<std::mutex> lock(m_sessionMutex);
		return m_session && m_session->isConnected();
	}

	template<typename T>
	void WebsocketClient<T>::disconnect()
	{
		std::shared_ptr<ClientSession> session;
		{
			std::lock_guard<std::mutex> lock(m_sessionMutex);
			if (!m_session)
				return;
			m_session->stop();
			session = std::move(m_session);
		}
		Detail::sleepMs(50);
		session->close();
		session.reset();
	}

	template<typename T>
	void WebsocketClient<T>::sendMessage(T message)
	{
		std::lock_guard<std::mutex> lock(m_sessionMutex);
		if (m_session && m_session->isConnected())
			m_session->sendMessage(std::move(message));
	}

	template<typename T>
	ConnectionBlueprint<T> WebsocketClient<T>::blueprint()
	{
		ConnectionBlueprint<T> result;
		result.name = "Websocket Client";
		result.connectionProperties = [] {
			Properties properties;
			properties.setParam("hostIp", std::string());
			properties.setParam("hostPort", 0);
			properties.setParam("connectionTimeout", 50);
			return properties;
		};
		result.createConnection = [](const Properties& properties) -> std::unique_ptr<TypedConnectionBase<T>> {
			std::string host;
			int port = 0;
			double timeout = 50.0;
			properties.param("hostIp", host);
			properties.param("hostPort", port);
			properties.param("connectionTimeout", timeout);
			int timeoutMs = 50;
			if (std::isfinite(timeout))
				timeoutMs = static_cast<int>(std::trunc(std::clamp(timeout, -2147483648.0, 2147483647.0)));
			auto client = std::make_unique<WebsocketClient<T>>(host, port);
			client->connect(timeoutMs);
			return client;
		};
		return result;
	}

	template class WebsocketClient<std::string>;
	template class WebsocketClient<ByteBuffer>;
}
