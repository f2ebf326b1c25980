#include "network/UDPSocket.h"

#include "network/ConnectionFactory.h"
#include "network/MessageTraits.h"
#include "network/NetworkDetail.h"
#include "network/OutgoingQueue.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/thread/thread.hpp>

#include <vector>

namespace Quellmar::Network
{
	namespace
	{
		namespace net = boost::asio;
		using udp = boost::asio::ip::udp;
		using error_code = boost::system::error_code;

		constexpr std::size_t kReceiveSize = 65536;
	}

	/// The socket, its I/O context and I/O thread, the send queue and the receive buffer.
	///
	/// Stopped in a callback on its own I/O thread, the session closes the socket there; the
	/// thread ends once that callback and the operations it ended have returned, and is joined
	/// by the next `start` or `stop` from another thread, or by the destruction. Destroyed on its own
	/// I/O thread (the handler that held it last), it lets the thread end by itself: the
	/// thread holds the context it runs.
	template<typename T>
	class UDPSocket<T>::UDPSession : public std::enable_shared_from_this<UDPSession>
	{
	public:
		UDPSession(const std::string& ownIp, unsigned short ownPort, const std::string& peerIp, unsigned short peerPort, const std::string& name)
			: m_name(name)
			, m_ioContext(std::make_shared<net::io_context>())
			, m_socket(*m_ioContext)
			, m_peerEndpoint(net::ip::address_v4::any(), 0)
			, m_receiveBuffer(kReceiveSize, 0)
			, m_queue(kDefaultOutgoingQueueLimit, &m_dropped, [this](std::size_t burst) {
				QLM_LOG_WARN("UDPSession", m_name + ": Outgoing queue of peer " + m_peerEndpoint.address().to_string() + ":" +
					std::to_string(m_peerEndpoint.port()) + " over its limit of " + std::to_string(m_queue.limit()) + " bytes: dropped " +
					std::to_string(burst) + " oldest messages");
			})
		{
			const udp::endpoint own(net::ip::make_address(ownIp), ownPort);
			m_socket.open(own.protocol());
			m_socket.bind(own);
			// A socket started again after a stop binds the same address and port.
			m_localEndpoint = m_socket.local_endpoint();

			udp::resolver resolver(*m_ioContext);
			const auto results = resolver.resolve(udp::v4(), peerIp, std::to_string(peerPort));
			if (!results.empty())
			{
				m_peerEndpoint = results.begin()->endpoint();
				m_receiveSize = kReceiveSize;
				if (Log::isAccepted(Log::Info, "UDPSession"))
				{
					Log::log(Log::Info, "UDPSession",
						m_name + ": Setup UDP communication to  " + m_peerEndpoint.address().to_string() + ":" + std::to_string(m_peerEndpoint.port()));
					Log::log(Log::Info, "UDPSession",
						m_name + ": Listen on endpoint " + m_localEndpoint.address().to_string() + ":" + std::to_string(m_localEndpoint.port()));
				}
			}
			else
				QLM_LOG_ERROR("UDPSession", m_name + ": Failed to resolve remote endpoint " + peerIp + ":" + std::to_string(peerPort));
		}

		virtual ~UDPSession()
		{
			stop();
			if (!m_ioThread.joinable())
				return;
			if (onIoThread())
			{
				// The last handler that held the session dropped it: the thread ends by itself
				// once that handler has returned, holding the context it runs.
				m_ioContext->stop();
				m_ioThread.detach();
				return;
			}
			m_ioThread.join();
		}

		bool start()
		{
			if (m_running)
				return true;
			if (onIoThread())
			{
				// Stopped in this very callback: the thread cannot wait for itself to end.
				QLM_LOG_ERROR("UDPSession", m_name + ": Cannot be started again from its own callback; start it from another thread");
				return false;
			}
			std::lock_guard<std::mutex> control(m_controlMutex);
			if (m_running)
				return true;
			// A thread that ended (stopped in a callback, or out of work) is joined here.
			finishIoThread();
			if (!m_socket.is_open())
			{
				// Stopped before: the socket opens again on the same address and port.
				error_code ec;
				m_socket.open(m_localEndpoint.protocol(), ec);
				if (!ec)
					m_socket.bind(m_localEndpoint, ec);
				if (ec)
				{
					error_code ignored;
					m_socket.close(ignored);
					QLM_LOG_ERROR("UDPSession", m_name + ": Could not bind " + m_localEndpoint.address().to_string() + ":" +
						std::to_string(m_localEndpoint.port()) + " again: " + ec.message());
					return false;
				}
				m_queue.reopen();
			}
			m_ioContext->restart();
			m_running = true;
			readOne();
			m_ioThread = boost::thread([context = m_ioContext, id = m_ioThreadId]() mutable {
				id->store(std::this_thread::get_id());
				context->run();
				// Thread ids are reused: an ended thread is no longer the I/O thread.
				id->store(std::thread::id());
				// A thread left to end by itself may hold the last share of the context: it goes here.
				context.reset();
			});
			QLM_LOG_INFO("UDPSession", m_name + ": Started");
			return true;
		}

		bool stop()
		{
			if (onIoThread())
				return stopOnIoThread();
			std::lock_guard<std::mutex> control(m_controlMutex);
			bool wasRunning = false;
			{
				// Under the queue mutex, so that no message is queued once stopping has begun.
				std::lock_guard<std::mutex> lock(m_queueMutex);
				wasRunning = m_running.exchange(false);
			}
			if (wasRunning)
				m_ioContext->stop();
			// Also a thread stopped in its own callback, or that ran out of work, is joined here.
			finishIoThread();
			if (!wasRunning)
				return true;
			m_queue.close();
			QLM_LOG_INFO("UDPSession", m_name + ": Stopped");
			return true;
		}

		bool isRunning() const { return m_running; }

		unsigned short localPort() const { return m_localEndpoint.port(); }

		void sendMessage(T message)
		{
			std::lock_guard<std::mutex> lock(m_queueMutex);
			if (!m_running)
			{
				QLM_LOG_WARN("UDPSession", m_name + ": Not running, message dropped");
				return;
			}
			if (m_queue.push(Detail::OutgoingQueue::Message(std::make_shared<const T>(std::move(message)))))
				net::post(*m_ioContext, [self = this->shared_from_this()] { self->sendOne(); });
		}

		void setOutgoingQueueLimit(std::size_t bytes) { m_queue.setLimit(bytes); }
		std::size_t droppedMessages() const { return m_dropped; }

		SignalImpl<false, T> signalSent;
		SignalImpl<false, T> signalReceived;

	private:
		bool onIoThread() const { return m_ioThreadId->load() == std::this_thread::get_id(); }

		/// `stop` in a callback on the I/O thread: the socket is closed here, where its operations
		/// run. The operations it ends complete with an error and start nothing more (`m_running`
		/// is clear), so the context runs out of work and the thread ends after them, releasing
		/// every reference a handler held.
		bool stopOnIoThread()
		{
			{
				std::lock_guard<std::mutex> lock(m_queueMutex);
				if (!m_running.exchange(false))
					return true;
			}
			error_code ignored;
			m_socket.close(ignored);
			m_queue.close();
			QLM_LOG_INFO("UDPSession", m_name + ": Stopped");
			return true;
		}

		/// Joins the I/O thread when there is one (stopped here or in its own callback, or out of
		/// work), closes the socket and lets the aborted operations finish on the calling thread,
		/// which releases the references they hold. Under `m_controlMutex`, never on the I/O thread.
		void finishIoThread()
		{
			if (!m_ioThread.joinable())
				return;
			m_ioThread.join();
			error_code ignored;
			m_socket.close(ignored);
			m_ioContext->restart();
			m_ioContext->poll();
		}

		void readOne()
		{
			if (!m_running)
				return;
			QLM_LOG_DEBUG("UDPSession", m_name + ": Waiting for message");
			m_socket.async_receive_from(net::buffer(m_receiveBuffer.data(), m_receiveSize), m_senderEndpoint,
				[self = this->shared_from_this()](const error_code& error, std::size_t bytes) { self->onRead(error, bytes); });
		}
		void onRead(const error_code& error, std::size_t bytes)
		{
			if (!m_running)
				return;
			QLM_LOG_DEBUG("UDPSession", m_name + ": Message received");
			if (error)
				QLM_LOG_ERROR("UDPClient", m_name + ":Connection error " + std::to_string(error.value()) + " : " + error.message());
			if (error == net::error::eof || error == net::error::operation_aborted)
			{
				m_running = false;
				return;
			}
			if (!error && m_senderEndpoint == m_peerEndpoint)
			{
				T message = MessageTraits<T>::fromBytes(m_receiveBuffer.data(), bytes);
				if constexpr (MessageTraits<T>::isText)
					QLM_LOG_DEBUG("UDPSession", m_name + ": message received: " + message);
				signalReceived.emitSignal(std::move(message));
			}
			readOne();
		}

		/// Starts the send of the oldest waiting message, on the I/O thread; the queue keeps
		/// it in place until the send has finished.
		void sendOne()
		{
			if (!m_running)
				return;
			const Detail::OutgoingQueue::Message* next = m_queue.beginWrite();
			if (!next)
				return;
			m_socket.async_send_to(net::buffer(Detail::OutgoingQueue::data(*next), Detail::OutgoingQueue::size(*next)), m_peerEndpoint,
				[self = this->shared_from_this()](const error_code& error, std::size_t bytes) { self->onMessageSent(error, bytes); });
		}

		void onMessageSent(const error_code& error, std::size_t)
		{
			std::optional<Detail::OutgoingQueue::Message> sent = m_queue.finishWrite();
			if (error)
				QLM_LOG_ERROR("UDPClient", m_name + ":Connection error " + std::to_string(error.value()) + " : " + error.message());
			if (!m_running || !sent)
				return;
			QLM_LOG_DEBUG("UDPSession", m_name + ": Message sent: ");
			// A failed or aborted send loses its message; the ones behind it still go.
			if (!error)
				signalSent.emitSignal(T(*std::get<std::shared_ptr<const T>>(*sent)));
			sendOne();
		}

		const std::string m_name;
		std::atomic<bool> m_running{false};
		std::mutex m_queueMutex;
		/// Serialises `start` and `stop` from threads other than the I/O thread, which never takes it.
		std::mutex m_controlMutex;
		boost::thread m_ioThread;
		/// The I/O thread's id, set by the thread itself before it runs the context.
		const std::shared_ptr<std::atomic<std::thread::id>> m_ioThreadId = std::make_shared<std::atomic<std::thread::id>>();
		/// Shared with the I/O thread, which holds it while it runs it.
		std::shared_ptr<net::io_context> m_ioContext;
		udp::socket m_socket;
		udp::endpoint m_localEndpoint;
		udp::endpoint m_peerEndpoint;
		udp::endpoint m_senderEndpoint;
		std::vector<char> m_receiveBuffer;
		std::size_t m_receiveSize = 0;
		std::atomic<std::size_t> m_dropped{0};
		Detail::OutgoingQueue m_queue; ///< after m_name, m_peerEndpoint and m_dropped, which its reporter uses
	};

	template<typename T>
	UDPSocket<T>::UDPSocket(const std::string& ownIp, unsigned short ownPort, const std::string& peerIp, unsigned short peerPort)
		: m_session(std::make_shared<UDPSession>(ownIp, ownPort, peerIp, peerPort, std::string()))
	{
		m_session->signalReceived.connect([this](T message) {
			QLM_LOG_DEBUG("UDPSocket", "Message received: ");
			this->signalMessageReceived.emitSignal(std::make_shared<const T>(std::move(message)));
		});
	}

	template<typename T>
	UDPSocket<T>::~UDPSocket()
	{
		stop();
		// Destroyed in one of its own callbacks, the session outlives the socket until that
		// callback has returned: it must not reach the socket any more.
		m_session->signalReceived.disconnectAll();
		m_session.reset();
	}

	template<typename T>
	void UDPSocket<T>::sendMessage(T message)
	{
		m_session->sendMessage(std::move(message));
	}

	template<typename T>
	void UDPSocket<T>::setOutgoingQueueLimit(std::size_t bytes)
	{
		m_session->setOutgoingQueueLimit(bytes);
	}

	template<typename T>
	std::size_t UDPSocket<T>::droppedMessages() const
	{
		return m_session->droppedMessages();
	}

	template<typename T>
	bool UDPSocket<T>::run()
	{
		return m_session->start();
	}

	template<typename T>
	bool UDPSocket<T>::stop()
	{
		return m_session->stop();
	}

	template<typename T>
	bool UDPSocket<T>::isRunning() const
	{
		return m_session->isRunning();
	}

	template<typename T>
	unsigned short UDPSocket<T>::localPort() const
	{
		return m_session->localPort();
	}

	template<typename T>
	ConnectionBlueprint<T> UDPSocket<T>::blueprint()
	{
		ConnectionBlueprint<T> result;
		result.name = "UDP Socket";
		result.connectionProperties = [] {
			Properties properties;
			properties.setParam("ownIp", std::string());
			properties.setParam("ownPort", 0);
			properties.setParam("peerIp", std::string());
			properties.setParam("peerPort", 0);
			return properties;
		};
		result.createConnection = [](const Properties& properties) -> std::unique_ptr<TypedConnectionBase<T>> {
			std::string ownIp;
			std::string peerIp;
			int ownPort = 0;
			int peerPort = 0;
			properties.param("ownIp", ownIp);
			properties.param("ownPort", ownPort);
			properties.param("peerIp", peerIp);
			properties.param("peerPort", peerPort);
			if (!Detail::isValidPort(ownPort) || !Detail::isValidPort(peerPort))
			{
				QLM_LOG_ERROR("UDPSocket", Detail::invalidPortText(Detail::isValidPort(ownPort) ? peerPort : ownPort));
				return nullptr;
			}
			auto socket = std::make_unique<UDPSocket<T>>(ownIp, static_cast<unsigned short>(ownPort), peerIp, static_cast<unsigned short>(peerPort));
			socket->run();
			return socket;
		};
		return result;
	}

	template class UDPSocket<std::string>;
	template class UDPSocket<ByteBuffer>;
}
