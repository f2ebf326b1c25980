#include "network/TCPSocketServer.h"

#include "network/ConnectionFactory.h"
#include "network/MessageTraits.h"
#include "network/NetworkDetail.h"
#include "network/ServerListener.h"
#include "network/ServerSessionBase.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <vector>

namespace Quellmar::Network
{
	using namespace Detail;

	namespace
	{
		constexpr const char* kTCPSocketServerCategory = "TCPSocketServer";

		const ListenerProfile kListenerProfile{
			kTCPSocketServerCategory, "set_option", 4096, "Igonre error (client already closed)", /*addressInUseIsWarning*/ false, /*takeClientWithoutAddress*/ true};
	}

	/// One accepted client. Read completions run on `m_strand`, write completions on the
	/// socket's own strand, so a read and a write of one client may complete at the same time.
	/// What it reports to the server (a message read, the messages written, its departure) passes
	/// the server's gate; while the server is stopped, messages read are dropped and the
	/// departure is not announced.
	///
	/// A client that ends its side of the connection (end of stream) has left: its departure
	/// is reported and what is queued for it is still written. A broken connection (a reset
	/// or any other read error, or the first failed write) ends the session: its departure is
	/// reported if it was not yet, its queue is released and its socket shut down; the
	/// socket is closed when the last pending operation has let go of the session. So does a
	/// message that would take the client's queue over its bound (a client that reads too
	/// slowly), and `requestClose`: the client gets what was written before, then the end of
	/// the stream, never a stream with bytes missing from its middle.
	template<typename T>
	class TCPSocketServer<T>::ServerSession : public Detail::ServerSessionBase
	{
	public:
		ServerSession(TCPSocketServer<T>& server, std::shared_ptr<SessionList> sessions, Threading::CallbackGate::Ref callbacks, tcp::socket&& socket,
			net::io_context& context, const std::string& remoteHost, int remotePort)
			: ServerSessionBase(kTCPSocketServerCategory, remoteHost, remotePort, /*takesMessages*/ true, std::move(sessions), std::move(callbacks))
			, m_socket(std::move(socket))
			, m_strand(context)
			, m_server(server)
		{
			m_readBuffer.fill(0);
			// A byte stream: a slow client loses its connection, never bytes from its middle.
			endOnOverflow();
		}

		~ServerSession() override { QLM_LOG_DEBUG(kTCPSocketServerCategory, "Session deconstructed"); }

		void run() override
		{
			error_code ec;
			m_socket.set_option(net::socket_base::keep_alive(true), ec);
			if (ec)
				QLM_LOG_WARN(kTCPSocketServerCategory, "Keep-alive could not be enabled for client " + peerText() + ": " + ec.message());
			setNoDelay(m_socket, kTCPSocketServerCategory);
			// Before any operation is started on the socket: reads that find nothing return at once.
			m_socket.non_blocking(true, ec);
			if (ec)
				QLM_LOG_WARN(kTCPSocketServerCategory, "Non-blocking mode could not be set for client " + peerText() + ": " + ec.message());
			m_readOnAtOnce = !ec;
			selectReadMode();
		}

		bool requestClose() override
		{
			net::post(m_strand, [self = self()] {
				QLM_LOG_DEBUG(kTCPSocketServerCategory, "Closing the session of client " + self->peerText());
				self->end();
			});
			return true;
		}

	protected:
		void requestWrite() override
		{
			// At once on the calling thread when the write strand is free (the sender writes
			// itself), otherwise queued for the strand's current holder.
			net::dispatch(m_socket.get_executor(), [self = self()] { self->writeNext(); });
		}

	private:
		std::shared_ptr<ServerSession> self() { return std::static_pointer_cast<ServerSession>(shared_from_this()); }

		void selectReadMode()
		{
			m_socket.async_read_some(net::buffer(m_readBuffer), net::bind_executor(m_strand, [self = self()](error_code ec, std::size_t bytes) {
				self->onRead(ec, bytes);
			}));
		}

		void onRead(error_code ec, std::size_t bytes)
		{
			if (!handleRead(ec, bytes))
				return;
			// What the socket holds already is read at once, one message per read as ever. A
			// read that did not fill the buffer took all there was: no second look.
			for (int i = 1; m_readOnAtOnce && bytes == m_readBuffer.size() && i < kTcpReadsPerTurn; ++i)
			{
				error_code readError;
				bytes = m_socket.read_some(net::buffer(m_readBuffer), readError);
				if (readError == net::error::would_block || readError == net::error::try_again)
					break;
				if (!handleRead(readError, bytes))
					return;
			}
			selectReadMode();
		}

		/// One completed read: its message delivered, or the end of the session handled.
		/// True when the session reads on.
		bool handleRead(const error_code& ec, std::size_t bytes)
		{
			if (ec == net::error::operation_aborted || hasEnded())
				return false;
			if (ec == net::error::eof)
			{
				// Messages already queued are still written (or fail); nothing new is taken.
				reportDeparture();
				refuseMessages();
				return false;
			}
			if (ec)
			{
				if (ec != net::error::connection_reset)
					QLM_LOG_ERROR(kTCPSocketServerCategory, Detail::connectionErrorText(ec, ""));
				end();
				return false;
			}
			processReadBuffer(bytes);
			// The client is read on whatever the slot did: a stopped server drops what it reads,
			// and a departure is noticed.
			return true;
		}

		void processReadBuffer(const std::size_t& bytes)
		{
			auto message = std::make_shared<const T>(MessageTraits<T>::fromBytes(m_readBuffer.data(), bytes));
			Threading::CallbackGate::Pass pass(m_callbacks);
			if (pass)
				m_server.signalMessageReceived.emitSignal(std::move(message));
		}

		/// Removes the client from the list and reports its departure, once. A client that the
		/// server's end took out of the list is not reported.
		void reportDeparture()
		{
			if (m_departed.exchange(true))
				return;
			QLM_LOG_INFO(kTCPSocketServerCategory, "Client disconnected: " + peerText());
			if (!m_sessions->remove(this))
				return;
			Threading::CallbackGate::Pass pass(m_callbacks);
			if (pass)
				m_server.signalClientConnectionChanged.emitSignal(false);
		}

		/// The connection is broken: departure, queue released, socket shut down (which ends
		/// the pending read). From either strand: shutting down touches no state of the socket object.
		void end()
		{
			reportDeparture();
			if (!endOnce())
				return;
			error_code ignored;
			m_socket.shutdown(tcp::socket::shutdown_both, ignored);
		}

		/// Starts the write of the next queued messages, gathered into one write (TCP keeps
		/// no message boundaries); on the socket's strand.
		void writeNext()
		{
			if (beginGatheredWrite(m_queue, m_writeBuffers) == 0)
				return;
			net::async_write(m_socket, m_writeBuffers,
				net::bind_executor(m_socket.get_executor(), [self = self()](error_code ec, std::size_t bytes) { self->onMessageSent(ec, bytes); }));
		}

		void onMessageSent(const error_code& ec, const std::size_t&)
		{
			m_queue.finishWriteBatch(m_written);
			if (ec)
			{
				m_written.clear();
				// No further write on a socket that failed once: it would never complete.
				if (!hasEnded())
					QLM_LOG_ERROR(kTCPSocketServerCategory, "Connection error " + std::to_string(ec.value()) + ": " + ec.message());
				end();
				return;
			}
			// The written messages are immutable and shared: reported as they are, without a copy;
			// none once a slot stopped or destroyed the server (the writes go on).
			{
				Threading::CallbackGate::Pass pass(m_callbacks);
				for (auto it = m_written.begin(); pass.open() && it != m_written.end(); ++it)
					m_server.signalMessageSent.emitSignal(std::get<std::shared_ptr<const T>>(std::move(*it)));
			}
			m_written.clear();
			writeNext();
		}

		tcp::socket m_socket;
		std::array<char, kTcpReadSize> m_readBuffer;
		net::io_context::strand m_strand;
		/// Reached inside passes of the server's gate only.
		TCPSocketServer<T>& m_server;
		std::vector<net::const_buffer> m_writeBuffers; // write strand only
		std::vector<Detail::OutgoingQueue::Message> m_written; // write strand only
		std::atomic<bool> m_departed{false};
		bool m_readOnAtOnce = false; // set before the first read
	};

	template<typename T>
	TCPSocketServer<T>::TCPSocketServer(const std::string& host, int port, int threads)
		: Detail::ListeningServer<T>("TCPSocketServer")
		, m_host(host)
		, m_port(port)
	{
		this->m_listener = std::make_shared<Detail::ServerListener>(kListenerProfile, net::ip::address_v4::any(), port, threads, this->m_callbacks.ref(),
			[this](tcp::socket&& socket, const std::string& remoteHost, int remotePort, const Threading::CallbackGate::Pass&) {
				this->m_sessions->add(std::make_shared<ServerSession>(*this, this->m_sessions, this->m_callbacks.ref(), std::move(socket),
					this->m_listener->ioContext(), remoteHost, remotePort));
				return true;
			});
	}

	template<typename T>
	TCPSocketServer<T>::~TCPSocketServer()
	{
		const bool mayWait = this->mayWait();
		if (this->isRunning())
			stop();
		// No callback passes from now on (one under way on another I/O thread has returned); the
		// listed clients are no longer reported.
		this->m_callbacks.shut();
		this->m_sessions->close();
		// Destroyed in a callback, the server leaves the calling I/O thread and those waiting at
		// its gate to end by themselves; their handlers reach nothing of the server any more.
		this->stopIoThreads(mayWait);
		this->releaseListener();
		QLM_LOG_DEBUG(kTCPSocketServerCategory, "TCPSocketServer deconstructed");
	}

	template<typename T>
	bool TCPSocketServer<T>::stop()
	{
		QLM_LOG_DEBUG(kTCPSocketServerCategory, "Stopping");
		return Detail::ListeningServer<T>::stop();
	}

	template<typename T>
	std::string TCPSocketServer<T>::address() const
	{
		return m_host.get() + ":" + std::to_string(m_port);
	}

	template<typename T>
	ConnectionBlueprint<T> TCPSocketServer<T>::blueprint()
	{
		return Detail::serverBlueprint<TCPSocketServer<T>, T>("TCP Socket Server");
	}

	template class TCPSocketServer<std::string>;
	template class TCPSocketServer<ByteBuffer>;
}
