#include "network/UDPSocket.h"

#include "network/ConnectionFactory.h"
#include "network/MessageTraits.h"
#include "network/NetworkDetail.h"
#include "network/IoThread.h"
#include "network/OutgoingQueue.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include <optional>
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

	/// One run of the socket: the bound socket, its I/O context and I/O thread (`IoThread`), the
	/// send queue and the receive buffer. A run that ended is not started again: the next `run`
	/// of the socket makes a new one on the same address and port (`again`).
	///
	/// A run may outlive its socket (its I/O thread holds it): it reaches the socket only inside a
	/// pass of the socket's gate, and touches nothing of it once a pass was refused or found the
	/// socket no longer open.
	template<typename T>
	class UDPSocket<T>::UDPSession : public std::enable_shared_from_this<UDPSession>
	{
	public:
		/// The socket's first run: binds the own address, resolves the peer; failures throw
		/// `boost::system::system_error`.
		static std::shared_ptr<UDPSession> first(UDPSocket<T>& owner, const std::string& ownIp, unsigned short ownPort, const std::string& peerIp,
			unsigned short peerPort, std::size_t queueLimit)
		{
			auto session = std::make_shared<UDPSession>(owner, std::string(), queueLimit);
			const udp::endpoint own(net::ip::make_address(ownIp), ownPort);
			session->m_socket.open(own.protocol());
			session->m_socket.bind(own);
			// A socket started again after a stop binds the same address and port.
			session->m_localEndpoint = session->m_socket.local_endpoint();

			udp::resolver resolver(session->m_io.context());
			const auto results = resolver.resolve(udp::v4(), peerIp, std::to_string(peerPort));
			if (!results.empty())
			{
				session->m_peerEndpoint = results.begin()->endpoint();
				session->m_receiveSize = kReceiveSize;
				if (Log::isAccepted(Log::Info, "UDPSession"))
				{
					const std::string& name = session->m_name;
					Log::log(Log::Info, "UDPSession",
						name + ": Setup UDP communication to  " + session->m_peerEndpoint.address().to_string() + ":" + std::to_string(session->m_peerEndpoint.port()));
					Log::log(Log::Info, "UDPSession",
						name + ": Listen on endpoint " + session->m_localEndpoint.address().to_string() + ":" + std::to_string(session->m_localEndpoint.port()));
				}
			}
			else
				QLM_LOG_ERROR("UDPSession", session->m_name + ": Failed to resolve remote endpoint " + peerIp + ":" + std::to_string(peerPort));
			return session;
		}

		UDPSession(UDPSocket<T>& owner, std::string name, std::size_t queueLimit)
			: m_owner(owner)
			, m_callbacks(owner.m_callbacks.ref())
			, m_name(std::move(name))
			, m_io("UDPSession", [this] {
				error_code ignored;
				m_socket.close(ignored);
			})
			, m_socket(m_io.context())
			, m_peerEndpoint(net::ip::address_v4::any(), 0)
			, m_receiveBuffer(kReceiveSize, 0)
			, m_queue(queueLimit, &owner.m_dropped, [this](std::size_t burst) {
				QLM_LOG_WARN("UDPSession", m_name + ": Outgoing queue of peer " + m_peerEndpoint.address().to_string() + ":" +
					std::to_string(m_peerEndpoint.port()) + " over its limit of " + std::to_string(m_queue.limit()) + " bytes: dropped " +
					std::to_string(burst) + " oldest messages");
			})
		{
		}

		/// The next run, on the same address and port; null, with the reason logged, when that
		/// address cannot be bound again.
		std::shared_ptr<UDPSession> again(std::size_t queueLimit) const
		{
			auto session = std::make_shared<UDPSession>(m_owner, m_name, queueLimit);
			session->m_localEndpoint = m_localEndpoint;
			session->m_peerEndpoint = m_peerEndpoint;
			session->m_receiveSize = m_receiveSize;
			error_code ec;
			session->m_socket.open(m_localEndpoint.protocol(), ec);
			if (!ec)
				session->m_socket.bind(m_localEndpoint, ec);
			if (!ec)
				return session;
			QLM_LOG_ERROR("UDPSession", m_name + ": Could not bind " + m_localEndpoint.address().to_string() + ":" + std::to_string(m_localEndpoint.port()) +
				" again: " + ec.message());
			return nullptr;
		}

		/// Starts receiving on a thread of `gate`.
		void start(Threading::CallbackGate& gate)
		{
			m_started = true;
			m_running = true;
			readOne();
			m_io.start(gate, this->shared_from_this());
			QLM_LOG_INFO("UDPSession", m_name + ": Started");
		}

		/// Ends the run (see `IoThread`): from a thread that may wait the I/O context stops (the
		/// socket is closed once the thread has been joined); otherwise the socket is closed on
		/// the I/O thread, at once when called there.
		void close(bool mayWait)
		{
			if (!m_io.close())
				return;
			bool wasRunning = false;
			{
				// Under the queue mutex, so that no message is queued once stopping has begun.
				std::lock_guard<std::mutex> lock(m_queueMutex);
				wasRunning = m_running.exchange(false);
			}
			if (mayWait)
				m_io.stop();
			else if (m_io.context().get_executor().running_in_this_thread())
				closeSocket();
			else
				net::post(m_io.context(), [self = this->shared_from_this()] { self->closeSocket(); });
			m_queue.close();
			if (wasRunning)
				QLM_LOG_INFO("UDPSession", m_name + ": Stopped");
		}

		void release() { m_io.release(); }

		bool hasStarted() const { return m_started; }
		bool isClosed() const { return m_io.isClosed(); }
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
				net::post(m_io.context(), [self = this->shared_from_this()] { self->sendOne(); });
		}

		void setOutgoingQueueLimit(std::size_t bytes) { m_queue.setLimit(bytes); }

	private:
		void closeSocket()
		{
			error_code ignored;
			m_socket.close(ignored);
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
			if (!error && m_senderEndpoint == m_peerEndpoint && !deliver(bytes))
				return;
			readOne();
		}

		/// Hands the datagram to the socket; false when the socket is gone (destroyed in the slot).
		bool deliver(std::size_t bytes)
		{
			auto message = std::make_shared<const T>(MessageTraits<T>::fromBytes(m_receiveBuffer.data(), bytes));
			if constexpr (MessageTraits<T>::isText)
				QLM_LOG_DEBUG("UDPSession", m_name + ": message received: " + *message);
			Threading::CallbackGate::Pass pass(m_callbacks);
			if (!pass)
				return true;
			QLM_LOG_DEBUG("UDPSocket", "Message received: ");
			m_owner.signalMessageReceived.emitSignal(std::move(message));
			return pass.open();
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
			sendOne();
		}

		/// Reached inside passes of the socket's gate only.
		UDPSocket<T>& m_owner;
		const Threading::CallbackGate::Ref m_callbacks;
		const std::string m_name;
		std::atomic<bool> m_running{false};
		std::atomic<bool> m_started{false};
		std::mutex m_queueMutex;
		/// Before the socket, which it outlives.
		Detail::IoThread m_io;
		udp::socket m_socket;
		udp::endpoint m_localEndpoint;
		udp::endpoint m_peerEndpoint;
		udp::endpoint m_senderEndpoint;
		std::vector<char> m_receiveBuffer;
		std::size_t m_receiveSize = 0;
		Detail::OutgoingQueue m_queue; ///< after m_name and m_peerEndpoint, which its reporter uses
	};

	template<typename T>
	UDPSocket<T>::UDPSocket(const std::string& ownIp, unsigned short ownPort, const std::string& peerIp, unsigned short peerPort)
		: m_callbacks("UDPSocket")
		, m_queueLimit(kDefaultOutgoingQueueLimit)
		, m_session(UDPSession::first(*this, ownIp, ownPort, peerIp, peerPort, kDefaultOutgoingQueueLimit))
	{
	}

	template<typename T>
	UDPSocket<T>::~UDPSocket()
	{
		const bool wait = Detail::mayWaitForThreadsOf(m_callbacks);
		// No callback passes from now on; one under way on another thread has returned.
		m_callbacks.shut();
		const Session session = current();
		session->close(wait);
		m_callbacks.endThreads();
		m_callbacks.joinEndedForDestruction();
		session->release();
	}

	template<typename T>
	typename UDPSocket<T>::Session UDPSocket<T>::current() const
	{
		std::lock_guard<std::mutex> lock(m_sessionMutex);
		return m_session;
	}

	template<typename T>
	void UDPSocket<T>::sendMessage(T message)
	{
		current()->sendMessage(std::move(message));
	}

	template<typename T>
	void UDPSocket<T>::setOutgoingQueueLimit(std::size_t bytes)
	{
		std::lock_guard<std::mutex> lock(m_sessionMutex);
		m_queueLimit = bytes;
		m_session->setOutgoingQueueLimit(bytes);
	}

	template<typename T>
	std::size_t UDPSocket<T>::droppedMessages() const
	{
		return m_dropped;
	}

	template<typename T>
	bool UDPSocket<T>::run()
	{
		Detail::markWaitingInCallbackOf(m_callbacks);
		std::lock_guard<std::mutex> control(m_controlMutex);
		Session session = current();
		if (session->isRunning())
			return true;
		if (session->hasStarted())
		{
			// A run that ended (stopped, or out of work): a new one on the same address and port.
			m_callbacks.endThreads();
			session->close(Detail::mayWaitForThreadsOf(m_callbacks));
			session->release();
			Session next = session->again(m_queueLimit);
			if (!next)
				return false;
			std::lock_guard<std::mutex> lock(m_sessionMutex);
			m_session = next;
			session = std::move(next);
		}
		// The threads of the runs that ended are joined here, but for one that is the calling thread.
		session->start(m_callbacks);
		return true;
	}

	template<typename T>
	bool UDPSocket<T>::stop()
	{
		Detail::markWaitingInCallbackOf(m_callbacks);
		std::lock_guard<std::mutex> control(m_controlMutex);
		const Session session = current();
		const bool wait = Detail::mayWaitForThreadsOf(m_callbacks);
		if (session->hasStarted())
		{
			// The run's thread (the only current one) passes no callback any more.
			m_callbacks.endThreads();
			session->close(wait);
		}
		// Also a thread stopped in its own callback, or that ran out of work, is joined here.
		if (wait)
			m_callbacks.joinEnded();
		if (session->isClosed())
			session->release();
		return true;
	}

	template<typename T>
	bool UDPSocket<T>::isRunning() const
	{
		return current()->isRunning();
	}

	template<typename T>
	unsigned short UDPSocket<T>::boundPort() const
	{
		return current()->localPort();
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
