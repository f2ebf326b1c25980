#include "network/TCPSocketClient.h"

#include "network/ClientSessionCore.h"
#include "network/ConnectionFactory.h"
#include "network/MessageTraits.h"
#include "network/NetworkDetail.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <vector>

namespace Quellmar::Network
{
	using namespace Detail;

	namespace
	{
		constexpr const char* kTCPSocketClientCategory = "TCPSocketClient";
	}

	/// One connection attempt over plain TCP: the socket, its read loop and its writes, on
	/// the socket's strand (completions on the session's I/O thread). Received and written
	/// messages reach the client through its gate, each message in a pass of its own.
	template<typename T>
	class TCPSocketClient<T>::ClientSession : public Detail::ClientSessionCore
	{
	public:
		ClientSession(TCPSocketClient<T>& owner, std::size_t queueLimit, std::atomic<std::size_t>& drops, Threading::CallbackGate::Ref callbacks)
			: ClientSessionCore(kTCPSocketClientCategory, queueLimit, drops, std::move(callbacks))
			, m_socket(std::make_unique<tcp::socket>(makeConnectionStrand(m_io.context())))
			, m_owner(owner)
		{
			m_readBuffer.fill(0);
			// A byte stream: a server that reads too slowly loses the connection, never bytes
			// from its middle. The sender holds the session while it pushes.
			m_queue.endOnOverflow([this](const OutgoingQueue::Overflow& overflow) {
				m_connected = false;
				QLM_LOG_WARN(kTCPSocketClientCategory,
					"Outgoing queue of server " + m_hostAndPort + " over its limit of " + OutgoingQueue::overflowText(overflow) + ": connection closed");
				net::post(m_socket->get_executor(), [self = self()] { self->endAfterOverflow(); });
			});
		}

		~ClientSession() override { QLM_LOG_DEBUG(kTCPSocketClientCategory, "Session deconstructed"); }

	protected:
		/// Nothing to wait for: stopping the I/O context ends the connection's work.
		void endConnection() override {}

		/// The socket is closed on its strand; the pending read and write end with an error that
		/// nobody is told of, and the I/O thread runs out of work.
		void endConnectionSoon() override
		{
			net::dispatch(m_socket->get_executor(), [self = self()] {
				error_code ignored;
				if (self->m_socket->is_open())
					self->m_socket->close(ignored);
				self->reportClosed();
			});
		}

		void releaseStream() override
		{
			error_code ignored;
			if (m_socket && m_socket->is_open())
				m_socket->close(ignored);
			m_socket.reset();
			reportClosed();
		}

		void connectTo(const tcp::resolver::results_type& endpoints) override
		{
			net::async_connect(*m_socket, endpoints, [self = self()](error_code ec, const tcp::endpoint& endpoint) { self->onConnect(ec, endpoint); });
		}

		void requestWrite() override
		{
			// At once on the calling thread when the socket's strand is free (the sender writes
			// itself), otherwise queued for the strand's current holder.
			net::dispatch(m_socket->get_executor(), [self = self()] { self->writeNext(); });
		}

	private:
		std::shared_ptr<ClientSession> self() { return std::static_pointer_cast<ClientSession>(shared_from_this()); }

		void onConnect(error_code ec, const tcp::endpoint&)
		{
			if (isClosed())
			{
				// Closed while connecting: the connection made meanwhile ends here.
				error_code ignored;
				m_socket->close(ignored);
				return;
			}
			if (ec)
				return fail(ec, "connect");
			QLM_LOG_INFO(kTCPSocketClientCategory, "Connection established to " + m_hostAndPort);
			setNoDelay(*m_socket, kTCPSocketClientCategory);
			// Before reads and writes start: reads that find nothing return at once.
			error_code modeError;
			m_socket->non_blocking(true, modeError);
			if (modeError)
				QLM_LOG_WARN(kTCPSocketClientCategory, "Non-blocking mode could not be set: " + modeError.message());
			m_readOnAtOnce = !modeError;
			m_connected = true;
			selectReadMode();
		}

		void selectReadMode()
		{
			m_socket->async_read_some(net::buffer(m_readBuffer), [self = self()](error_code ec, std::size_t bytes) { self->onRead(ec, bytes); });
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
				bytes = m_socket->read_some(net::buffer(m_readBuffer), readError);
				if (readError == net::error::would_block || readError == net::error::try_again)
					break;
				if (!handleRead(readError, bytes))
					return;
			}
			selectReadMode();
		}

		/// One completed read: its message delivered, or the end of the connection handled.
		/// True when the session reads on.
		bool handleRead(const error_code& ec, std::size_t bytes)
		{
			QLM_LOG_DEBUG(kTCPSocketClientCategory, "Message received");
			QLM_LOG_DEBUG("", "TCPSocketClient: Bytes Transferred: " + std::to_string(bytes));
			if (!m_connected)
				return false;
			if (ec)
			{
				fail(ec, "read");
				// The connection is over: it no longer counts as connected and takes no messages.
				m_connected = false;
				m_queue.close();
				return false;
			}
			return deliver(bytes);
		}

		/// Ends the connection after the queue refused a message: the server gets what was
		/// written (the write in progress as far as it went), then the end of the stream; the
		/// pending read and write end. On the socket's strand.
		void endAfterOverflow()
		{
			error_code ignored;
			if (m_socket && m_socket->is_open())
				m_socket->shutdown(tcp::socket::shutdown_both, ignored);
		}

		/// Hands the message read to the client; false when the session reads no more (the
		/// client ended it or is gone).
		bool deliver(std::size_t bytes)
		{
			auto message = std::make_shared<const T>(MessageTraits<T>::fromBytes(m_readBuffer.data(), bytes));
			Threading::CallbackGate::Pass pass(m_callbacks);
			if (!pass)
				return false;
			m_owner.signalMessageReceived.emitSignal(std::move(message));
			return pass.open() && m_connected;
		}

		/// Writes the next queued messages, gathered into one write (TCP keeps no message
		/// boundaries); on the socket's strand. A lone write that the socket takes whole at
		/// once is done here (see `WritePacer`); any other goes on as an asynchronous write.
		void writeNext()
		{
			while (true)
			{
				if (beginGatheredWrite(m_queue, m_writeBuffers) == 0)
					return;
				// (The socket is non-blocking when reads may read on at once.)
				if (m_readOnAtOnce && m_pacer.startsLone())
				{
					error_code ec;
					if (!writeAtOnce(*m_socket, m_writeBuffers, ec))
					{
						// Reported on the I/O thread, as the failure of an asynchronous write.
						net::post(m_socket->get_executor(), [self = self(), ec] { self->onMessageSent(ec, 0); });
						return;
					}
					if (m_writeBuffers.empty())
					{
						finishWritten(/*handOver*/ true);
						continue;
					}
				}
				net::async_write(*m_socket, m_writeBuffers,
					net::bind_executor(m_socket->get_executor(), [self = self()](error_code ec, std::size_t bytes) { self->onMessageSent(ec, bytes); }));
				return;
			}
		}

		void onMessageSent(error_code ec, std::size_t)
		{
			// Closed by the client: the write was cut short on purpose.
			if (isClosed())
				return;
			if (ec)
			{
				// The message stays in the writing slot; this session writes no more. A write
				// ended by the session's own end after an overflow is no connection error.
				if (!m_queue.overflowed())
					fail(ec, "write");
				return;
			}
			if (!finishWritten(/*handOver*/ false))
				return;
			writeNext();
		}

		/// The write in progress is complete: its messages leave the queue; the text client
		/// reports them from the I/O thread (`handOver` for a write done where that may not
		/// run: the report is queued behind the strand's work, in the order of the writes).
		/// False when the report found the session ended or the client gone.
		bool finishWritten(bool handOver)
		{
			m_queue.finishWriteBatch(m_written);
			bool open = true;
			if constexpr (MessageTraits<T>::isText)
			{
				if (!handOver)
					open = emitSent(m_written);
				else
					net::post(m_socket->get_executor(), [self = self(), written = std::move(m_written)]() mutable { self->emitSent(written); });
			}
			m_written.clear();
			return open;
		}

		/// Reports the written messages, each in a pass of its own: a slot that disconnected or
		/// destroyed the client stops the reports there. False then.
		bool emitSent(std::vector<Detail::OutgoingQueue::Message>& written)
		{
			for (auto& message : written)
			{
				Threading::CallbackGate::Pass pass(m_callbacks);
				if (!pass)
					return false;
				m_owner.signalMessageSent.emitSignal(std::get<std::shared_ptr<const T>>(std::move(message)));
				if (!pass.open())
					return false;
			}
			return true;
		}

		void reportClosed()
		{
			if (!m_closeReported.exchange(true))
				QLM_LOG_INFO("", "Client socket is successfully closed");
		}

		std::unique_ptr<tcp::socket> m_socket;
		std::atomic<bool> m_closeReported{false};
		std::array<char, kTcpReadSize> m_readBuffer;
		std::vector<net::const_buffer> m_writeBuffers; // on the socket's strand only
		std::vector<Detail::OutgoingQueue::Message> m_written; // on the socket's strand only
		TCPSocketClient<T>& m_owner;
		bool m_readOnAtOnce = false; // set before the first read
		Detail::WritePacer m_pacer; // on the socket's strand only
	};

	template<typename T>
	TCPSocketClient<T>::TCPSocketClient(const std::string& host, int port)
		: Detail::SessionClient<T>("TCPSocketClient")
		, m_host(host)
		, m_port(port)
	{
	}

	template<typename T>
	TCPSocketClient<T>::~TCPSocketClient()
	{
		this->endForDestruction();
		disconnectAll();
	}

	template<typename T>
	bool TCPSocketClient<T>::connectClient(int timeoutMs)
	{
		if (!Detail::isValidPort(m_port))
		{
			QLM_LOG_ERROR(kTCPSocketClientCategory, Detail::invalidPortText(m_port));
			return false;
		}
		const std::string& hostText = m_host.get();
		const auto outcome = this->connectSession(hostText, m_port, timeoutMs, /*holdLockWhileWaiting*/ false,
			[this](std::size_t queueLimit, std::atomic<std::size_t>& drops, Threading::CallbackGate::Ref callbacks) {
				return std::make_shared<ClientSession>(*this, queueLimit, drops, std::move(callbacks));
			});
		const std::string hostAndPort = hostText + ":" + std::to_string(m_port);
		switch (outcome)
		{
		case Detail::SessionClient<T>::ConnectOutcome::Connected:
			QLM_LOG_INFO(kTCPSocketClientCategory, "Succesfully connected to Server at: " + hostAndPort);
			return true;
		case Detail::SessionClient<T>::ConnectOutcome::Ended:
			QLM_LOG_DEBUG(kTCPSocketClientCategory, "Connection to Server at " + hostAndPort + " ended while it was made");
			return false;
		case Detail::SessionClient<T>::ConnectOutcome::Failed:
			break;
		}
		QLM_LOG_ERROR(kTCPSocketClientCategory, "Failed to connect to Server at: " + hostAndPort);
		return false;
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
