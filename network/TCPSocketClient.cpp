#include "network/TCPSocketClient.h"

#include "network/ConnectionFactory.h"
#include "network/MessageTraits.h"
#include "network/NetworkDetail.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/thread/thread.hpp>

#include <array>
#include <deque>

namespace Quellmar::Network
{
	namespace
	{
		namespace net = boost::asio;
		using tcp = boost::asio::ip::tcp;
		using error_code = boost::system::error_code;

		constexpr const char* kCategory = "TCPSocketClient";
		constexpr std::size_t kReadSize = 8192;
	}

	/// One connection attempt with its own I/O context and I/O thread. Reads and writes run
	/// on the I/O thread; the session is torn down by the thread that closes it.
	template<typename T>
	class TCPSocketClient<T>::ClientSession : public std::enable_shared_from_this<ClientSession>
	{
	public:
		explicit ClientSession(TCPSocketClient<T>& owner)
			: m_ioContext(std::make_unique<net::io_context>())
			, m_resolver(std::make_unique<tcp::resolver>(net::make_strand(*m_ioContext)))
			, m_socket(std::make_unique<tcp::socket>(net::make_strand(*m_ioContext)))
			, m_owner(owner)
		{
			m_readBuffer.fill(0);
		}

		~ClientSession()
		{
			QLM_LOG_DEBUG(kCategory, "Session deconstructed");
			if (m_ioThread && m_ioThread->joinable())
				m_ioThread->detach();
		}

		void setup(const std::string& host, const std::string& port)
		{
			m_hostAndPort = host + ":" + port;
			m_resolver->async_resolve(host, port, [self = this->shared_from_this()](error_code ec, tcp::resolver::results_type results) {
				self->onResolve(ec, std::move(results));
			});
		}

		bool connectAndRun(int timeoutMs)
		{
			const auto start = std::chrono::system_clock::now();
			if (m_ioThread && m_ioThread->joinable())
				m_ioThread->detach();
			net::io_context* context = m_ioContext.get();
			m_ioThread = std::make_unique<boost::thread>([context] { context->run(); });

			// The first check happens at once; a time-out of 0 still waits one step.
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

		void sendMessage(T message)
		{
			std::lock_guard<std::mutex> lock(m_queueMutex);
			if (m_closed)
				return;
			m_outgoingQueue.push_back(std::move(message));
			if (m_outgoingQueue.size() == 1)
				processOutgoingMessageQueue();
		}

		/// Has the write of the front message started on the socket's strand; called with
		/// the queue mutex held and the queue not empty.
		void processOutgoingMessageQueue()
		{
			net::post(m_socket->get_executor(), [self = this->shared_from_this()] { self->startWrite(); });
		}
		void selectWriteMode() { processOutgoingMessageQueue(); }

		/// Closes the socket, stops the I/O context and waits for the I/O thread; the
		/// pending handlers are dropped with the context.
		bool close()
		{
			{
				std::lock_guard<std::mutex> lock(m_queueMutex);
				m_closed = true;
				m_outgoingQueue.clear();
			}
			m_connected = false;
			if (m_ioContext)
			{
				m_ioContext->stop();
				if (m_ioThread && m_ioThread->joinable())
					m_ioThread->join();
				m_ioThread.reset();
				error_code ignored;
				if (m_socket && m_socket->is_open())
					m_socket->close(ignored);
				m_socket.reset();
				m_resolver.reset();
				m_ioContext.reset();
			}
			QLM_LOG_INFO("", "Client socket is successfully closed");
			return true;
		}

		bool stop() { return m_connected.exchange(false); }
		bool isConnected() const { return m_connected; }

	private:
		void onResolve(error_code ec, tcp::resolver::results_type results)
		{
			if (ec)
				return fail(ec, "resolve");
			net::async_connect(*m_socket, results, [self = this->shared_from_this()](error_code ec, const tcp::endpoint& endpoint) {
				self->onConnect(ec, endpoint);
			});
		}

		void onConnect(error_code ec, const tcp::endpoint&)
		{
			if (ec)
				return fail(ec, "connect");
			QLM_LOG_INFO(kCategory, "Connection established to " + m_hostAndPort);
			m_connected = true;
			selectReadMode();
		}

		void selectReadMode()
		{
			m_socket->async_read_some(net::buffer(m_readBuffer), [self = this->shared_from_this()](error_code ec, std::size_t bytes) {
				self->onRead(ec, bytes);
			});
		}

		void onRead(error_code ec, std::size_t bytes)
		{
			QLM_LOG_DEBUG(kCategory, "Message received");
			QLM_LOG_DEBUG("", "TCPSocketClient: Bytes Transferred: " + std::to_string(bytes));
			if (!m_connected)
				return;
			if (ec)
			{
				fail(ec, "read");
				// The connection is over: it no longer counts as connected and takes no messages.
				m_connected = false;
				std::lock_guard<std::mutex> lock(m_queueMutex);
				m_outgoingQueue.clear();
				return;
			}
			processReadBuffer(bytes);
			selectReadMode();
		}

		void processReadBuffer(const std::size_t& bytes)
		{
			auto message = std::make_shared<const T>(MessageTraits<T>::fromBytes(m_readBuffer.data(), bytes));
			m_owner.signalMessageReceived.emitSignal(std::move(message));
		}

		void startWrite()
		{
			std::lock_guard<std::mutex> lock(m_queueMutex);
			if (m_closed || m_writeInFlight || m_outgoingQueue.empty())
				return;
			m_writeInFlight = true;
			const T& front = m_outgoingQueue.front();
			net::async_write(*m_socket, net::buffer(MessageTraits<T>::data(front), MessageTraits<T>::size(front)),
				net::bind_executor(m_socket->get_executor(), [self = this->shared_from_this()](error_code ec, std::size_t bytes) {
					self->onMessageSent(ec, bytes);
				}));
		}

		void onMessageSent(error_code ec, std::size_t)
		{
			m_writeInFlight = false;
			if (ec)
			{
				// The message stays at the front; this session writes no more.
				fail(ec, "write");
				return;
			}
			if constexpr (MessageTraits<T>::isText)
			{
				std::shared_ptr<const T> copy;
				{
					std::lock_guard<std::mutex> lock(m_queueMutex);
					if (!m_outgoingQueue.empty())
						copy = std::make_shared<const T>(m_outgoingQueue.front());
				}
				if (copy)
					m_owner.signalMessageSent.emitSignal(std::move(copy));
			}
			{
				std::lock_guard<std::mutex> lock(m_queueMutex);
				if (!m_outgoingQueue.empty())
					m_outgoingQueue.pop_front();
			}
			startWrite();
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
		std::unique_ptr<tcp::socket> m_socket;
		std::array<char, kReadSize> m_readBuffer;
		std::atomic<bool> m_connected{false};
		std::unique_ptr<boost::thread> m_ioThread;
		std::string m_hostAndPort;
		std::mutex m_queueMutex;
		std::deque<T> m_outgoingQueue;
		TCPSocketClient<T>& m_owner;
		bool m_closed = false;        // guarded by m_queueMutex
		bool m_writeInFlight = false; // I/O thread only
	};

	template<typename T>
	TCPSocketClient<T>::TCPSocketClient(const std::string& host, int port)
		: m_host(host)
		, m_port(port)
	{
	}

	template<typename T>
	TCPSocketClient<T>::~TCPSocketClient()
	{
		disconnect();
		disconnectAll();
	}

	template<typename T>
	bool TCPSocketClient<T>::connect(int timeoutMs)
	{
		std::shared_ptr<ClientSession> session;
		{
			std::lock_guard<std::mutex> lock(m_sessionMutex);
			// Never leave an earlier session to end on its own I/O thread.
			if (m_session)
			{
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
			session = m_session;
		}
		const std::string portText = std::to_string(m_port);
		const std::string& hostText = m_host.get();
		session->setup(hostText, portText);
		const bool connected = session->connectAndRun(timeoutMs);
		if (connected)
			QLM_LOG_INFO(kCategory, "Succesfully connected to Server at: " + hostText + ":" + portText);
		else
			QLM_LOG_ERROR(kCategory, "Failed to connect to Server at: " + hostText + ":" + portText);
		return connected;
	}

	template<typename T>
	bool TCPSocketClient<T>::isConnected() const
	{
		std::lock_guard<std::mutex> lock(m_sessionMutex);
		return m_session && m_session->isConnected();
	}

	template<typename T>
	void TCPSocketClient<T>::disconnect()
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
	void TCPSocketClient<T>::sendMessage(T message)
	{
		std::lock_guard<std::mutex> lock(m_sessionMutex);
		if (m_session && m_session->isConnected())
			m_session->sendMessage(std::move(message));
	}

	template<typename T>
	ConnectionBlueprint<T> TCPSocketClient<T>::blueprint()
	{
		ConnectionBlueprint<T> result;
		result.name = "TCP Socket Client";
		result.connectionProperties = [] {
			Properties properties;
			properties.setParam("hostIp", std::string());
			properties.setParam("hostPort", 0);
			return properties;
		};
		result.createConnection = [](const Properties& properties) -> std::unique_ptr<TypedConnectionBase<T>> {
			std::string host;
			int port = 0;
			properties.param("hostIp", host);
			properties.param("hostPort", port);
			auto client = std::make_unique<TCPSocketClient<T>>(host, port);
			client->connect(500);
			return client;
		};
		return result;
	}

	template class TCPSocketClient<std::string>;
	template class TCPSocketClient<ByteBuffer>;
}
