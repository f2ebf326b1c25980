#include "network/WebsocketClient.h"

#include "network/ClientSessionCore.h"
#include "network/ConnectionFactory.h"
#include "network/MessageTraits.h"
#include "network/WebsocketDetail.h"
#include "network/WriteCombiningStream.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <cmath>

namespace Quellmar::Network
{
	using namespace Detail;

	namespace
	{
		constexpr const char* kWebsocketClientCategory = "WebsocketClient";
	}

	namespace Detail
	{
		/// How long the client waits, after a closing handshake or a failed stream, for the
		/// server to end the TCP connection before it closes the socket itself.
		constexpr std::chrono::milliseconds kTeardownLimit{250};
		/// How long a closing handshake may take before the client ends the connection without it.
		constexpr std::chrono::seconds kCloseLimit{5};

		/// Why a server refused the opening handshake, for the log: what it did, never what it sent.
		std::string refusalText(error_code ec, const websocket::response_type& answer)
		{
			if (ec == websocket::error::upgrade_declined)
				return "it answered the handshake with HTTP status " + std::to_string(answer.result_int()) + " instead of 101";
			if (ec == beast::http::error::end_of_stream || ec == net::error::eof)
				return "it closed the connection before answering the handshake";
			if (ec == net::error::connection_reset || ec == net::error::broken_pipe)
				return "it reset the connection before answering the handshake";
			return "its answer to the handshake failed: " + ec.message();
		}

		/// The TCP stream under the client's WebSocket stream (below the layer that gathers
		/// small writes, `WriteCombiningStream`). It differs from Beast's own in
		/// the teardown (below): a server that keeps the connection open after a closing
		/// handshake, or after the client failed the stream for a bad frame, holds it up for
		/// `kTeardownLimit` at most.
		class ClientTransport
		{
		public:
			using executor_type = beast::tcp_stream::executor_type;

			template<typename Executor>
			explicit ClientTransport(Executor&& executor)
				: m_stream(std::forward<Executor>(executor))
			{
			}

			executor_type get_executor() noexcept { return m_stream.get_executor(); }
			beast::tcp_stream& next_layer() noexcept { return m_stream; }
			const beast::tcp_stream& next_layer() const noexcept { return m_stream; }

			template<typename Buffers, typename Handler>
			auto async_read_some(const Buffers& buffers, Handler&& handler)
				-> decltype(std::declval<beast::tcp_stream&>().async_read_some(buffers, std::forward<Handler>(handler)))
			{
				return m_stream.async_read_some(buffers, std::forward<Handler>(handler));
			}

			template<typename Buffers, typename Handler>
			auto async_write_some(const Buffers& buffers, Handler&& handler)
				-> decltype(std::declval<beast::tcp_stream&>().async_write_some(buffers, std::forward<Handler>(handler)))
			{
				return m_stream.async_write_some(buffers, std::forward<Handler>(handler));
			}

		private:
			beast::tcp_stream m_stream;
		};

		/// Beast's teardown of a TCP socket (waiting for the server's end of the connection),
		/// cut short after `kTeardownLimit`: the socket is then closed from this side and the
		/// teardown counts as done, so that the operation that asked for it reports its own
		/// result (for a bad frame, the protocol error). Found by argument-dependent lookup.
		template<typename Handler>
		void async_teardown(beast::role_type role, ClientTransport& transport, Handler&& handler)
		{
			auto& socket = transport.next_layer().socket();
			auto timer = std::make_shared<net::steady_timer>(socket.get_executor(), kTeardownLimit);
			auto expired = std::make_shared<bool>(false);
			timer->async_wait([timer, expired, &socket](error_code ec) {
				if (ec)
					return;
				*expired = true;
				error_code ignored;
				socket.close(ignored);
			});
			auto executor = net::get_associated_executor(handler, socket.get_executor());
			beast::websocket::async_teardown(role, socket,
				net::bind_executor(executor, [handler = std::forward<Handler>(handler), timer, expired](error_code ec) mutable {
					timer->cancel();
					std::move(handler)(*expired ? error_code() : ec);
				}));
		}

		/// The message-type independent part of a WebSocket client session: TCP connect,
		/// handshake, whole-message reads, queued writes and the closing handshake. Every
		/// operation on the stream runs on its strand: completions on the I/O thread, the start
		/// of a write on the sending thread when the strand is free.
		class WebsocketClientSessionCore : public ClientSessionCore
		{
		public:
			/// `returnOnRefusal`: a refused handshake ends the connect wait (see
			/// `WebsocketClient::setConnectReturnsOnRefusal`).
			WebsocketClientSessionCore(bool text, bool returnOnRefusal, std::size_t queueLimit, std::atomic<std::size_t>& drops,
				Threading::CallbackGate::Ref callbacks)
				: ClientSessionCore(kWebsocketClientCategory, queueLimit, drops, std::move(callbacks))
				, m_webSocket(std::make_unique<websocket::stream<WriteCombiningStream<ClientTransport>>>(makeConnectionStrand(m_io.context())))
				, m_text(text)
				, m_returnOnRefusal(returnOnRefusal)
			{
				configureMessages(*m_webSocket, text, kWebsocketClientMaskStep, /*fragment*/ false);
			}

		protected:
			/// The closing handshake (when the connection is open), from a thread that may wait. The
			/// bytes of messages whose write has completed go out before the close frame (or, on a
			/// failed stream, before the socket is closed) as long as the socket takes them within
			/// the handshake's limit (`kCloseLimit`). A closing handshake that a disconnect under way
			/// started on the I/O thread is waited for as long.
			void endConnection() override
			{
				// Holds the I/O context's work from before the flag is set: a read completing on
				// the I/O thread that finds the flag set leaves the handshake to the handler
				// posted here, and the context must not run out of work before it arrives.
				const auto keepRunning = net::make_work_guard(m_io.context());
				if (!m_closing.exchange(true))
				{
					if (ioRunning())
					{
						if (m_open)
							net::post(m_webSocket->get_executor(), beast::bind_front_handler(&WebsocketClientSessionCore::startClose, self()));
						else
							net::post(m_webSocket->get_executor(), beast::bind_front_handler(&WebsocketClientSessionCore::startFlush, self()));
					}
					else
						m_closing = false;
				}
				const auto deadline = std::chrono::steady_clock::now() + kCloseLimit;
				while (m_closing && ioRunning() && std::chrono::steady_clock::now() < deadline)
					Detail::sleepMs(5);
			}

			/// From a thread that must not wait: the closing handshake starts on the stream's
			/// strand (see `beginClosingHandshake`); then nothing is left to run and the I/O thread
			/// ends.
			void endConnectionSoon() override
			{
				net::post(m_webSocket->get_executor(), beast::bind_front_handler(&WebsocketClientSessionCore::beginClosingHandshake, self()));
			}

			/// No handler runs any more: what the layer still holds goes with the stream, counted
			/// and logged.
			void releaseStream() override
			{
				// Before the handshake completed, nothing sent could be queued: what the layer
				// holds then is the upgrade request of a refused or abandoned handshake.
				if (m_webSocket && m_established)
				{
					const std::size_t lost = m_webSocket->next_layer().lostBytes() + m_webSocket->next_layer().unsentBytes();
					if (lost > 0)
						QLM_LOG_WARN(kWebsocketClientCategory, "Connection to " + m_hostAndPort + " closed with " + std::to_string(lost) +
							" bytes of sent messages not written");
				}
				m_closeLimitTimer.reset();
				m_webSocket.reset();
				m_closed = true;
				QLM_LOG_DEBUG(kWebsocketClientCategory, "ClientSession closed");
			}

			/// Hands the received message, taken out of the buffer, to the client.
			virtual void deliver(MessageReadBuffer& buffer) = 0;

			void connectTo(const tcp::resolver::results_type& endpoints) override
			{
				beast::get_lowest_layer(*m_webSocket).expires_after(std::chrono::seconds(10));
				beast::get_lowest_layer(*m_webSocket).async_connect(endpoints, beast::bind_front_handler(&WebsocketClientSessionCore::onConnect, self()));
			}

			/// Runs at once, on the calling thread, when the stream's strand is free (see
			/// `BasicDirectExecutor`); otherwise queued for the strand's current holder.
			void requestWrite() override
			{
				net::dispatch(m_webSocket->get_executor(), beast::bind_front_handler(&WebsocketClientSessionCore::writeNext, self()));
			}

			bool takesMessages() const override { return !m_closing && !m_closed; }

			std::atomic<bool> m_closing{false};
			/// The connection is over (the closing handshake completed, or the stream was released).
			std::atomic<bool> m_closed{false};

		private:
			std::shared_ptr<WebsocketClientSessionCore> self() { return std::static_pointer_cast<WebsocketClientSessionCore>(shared_from_this()); }

			/// The server refused the connection (`setConnectReturnsOnRefusal`): says how, closes the
			/// socket and ends the connect wait.
			void endRefused(error_code ec)
			{
				QLM_LOG_WARN(kWebsocketClientCategory, "Server " + m_hostAndPort + " refused the connection: " + refusalText(ec, m_handshakeAnswer));
				error_code ignored;
				beast::get_lowest_layer(*m_webSocket).socket().close(ignored);
				m_refused = true;
			}

			void onConnect(error_code ec, tcp::resolver::results_type::endpoint_type)
			{
				if (isClosed())
				{
					// Closed while connecting: the connection made meanwhile ends here.
					beginClosingHandshake();
					return;
				}
				if (ec && m_returnOnRefusal && (ec == net::error::connection_reset || ec == net::error::eof))
				{
					// Accepted, then reset or closed before the connect was seen through: the server
					// refused this connection as it would during the handshake.
					return endRefused(ec);
				}
				if (ec)
					return fail(ec, "connect");
				beast::get_lowest_layer(*m_webSocket).expires_never();
				setNoDelay(beast::get_lowest_layer(*m_webSocket).socket(), kWebsocketClientCategory);
				websocket::stream_base::timeout timeouts;
				timeouts.handshake_timeout = std::chrono::seconds(30);
				timeouts.idle_timeout = websocket::stream_base::none();
				timeouts.keep_alive_pings = false;
				m_webSocket->set_option(timeouts);
				m_webSocket->async_handshake(m_handshakeAnswer, m_hostAndPort, "/", beast::bind_front_handler(&WebsocketClientSessionCore::onHandshake, self()));
			}

			void onHandshake(error_code ec)
			{
				if (ec && m_returnOnRefusal && ec != beast::error::timeout && !isClosed())
				{
					// The server has answered: no later handshake of this session can succeed, so
					// the connect wait ends now instead of at its time-out.
					return endRefused(ec);
				}
				if (ec)
					return fail(ec, "handshake");
				if (m_closing || m_closed || isClosed())
				{
					error_code ignored;
					beast::get_lowest_layer(*m_webSocket).socket().close(ignored);
					return;
				}
				QLM_LOG_INFO(kWebsocketClientCategory, "Connection established to " + m_hostAndPort);
				m_established = true;
				m_open = true;
				m_connected = true;
				doRead();
			}

			/// Reads on in the message being received, at most `kWebsocketReadStep` beyond what has come.
			void doRead()
			{
				m_webSocket->async_read_some(m_readBuffer, kWebsocketReadStep, beast::bind_front_handler(&WebsocketClientSessionCore::onRead, self()));
			}

			void onRead(error_code ec, std::size_t)
			{
				if (!m_connected)
				{
					// A disconnect under way (`stop`): the closing handshake starts here, so the
					// I/O context keeps work and a server that is still sending sees a clean close.
					if (ec)
						m_open = false;
					else
						beginClosingHandshake();
					return;
				}
				if (ec)
				{
					fail(ec, "read");
					broken();
					return;
				}

				if (!m_webSocket->is_message_done())
				{
					doRead();
					return;
				}
				deliver(m_readBuffer);

				if (m_connected)
					doRead();
				else
					beginClosingHandshake();
			}

			/// Starts the write of the next queued message; on the stream's strand. A message
			/// too large for the write-combining layer (up to `kWebsocketClientWholeLimit`) is
			/// framed and masked here and written whole by the layer (as many bytes per socket
			/// write as the socket takes); Beast's own writes are small and the layer gathers
			/// them whole, before or after it. Any other message, or one after the stream has
			/// closed (Beast reports that), goes through Beast.
			void writeNext()
			{
				if (!m_open)
					return;
				const auto* message = m_queue.beginWrite();
				if (!message)
					return;
				const auto payload = net::buffer(OutgoingQueue::data(*message), OutgoingQueue::size(*message));
				const bool whole = payload.size() + kWebsocketFrameHeaderLimit > kCombinedWriteLimit && payload.size() <= kWebsocketClientWholeLimit;
				if (!whole || !m_webSocket->is_open())
				{
					m_webSocket->async_write(payload, beast::bind_front_handler(&WebsocketClientSessionCore::onMessageSent, self()));
					return;
				}
				const MaskKey key = makeMaskKey();
				const std::size_t headerSize = makeFrameHeader(m_frameHeader, m_text, payload.size(), &key);
				m_masked.resizeForOverwrite(payload.size());
				copyMasked(m_masked.data(), static_cast<const char*>(payload.data()), payload.size(), key);
				m_webSocket->next_layer().async_write_whole(std::array<net::const_buffer, 2>{net::buffer(m_frameHeader.data(), headerSize), net::buffer(m_masked.data(), m_masked.size())},
					beast::bind_front_handler(&WebsocketClientSessionCore::onMessageSent, self()));
			}

			void onMessageSent(error_code ec, std::size_t)
			{
				if (!m_connected)
					return;
				if (ec)
				{
					fail(ec, "write");
					broken();
					return;
				}
				m_queue.finishWrite();
				writeNext();
			}

			/// The end of a disconnect that does not wait (or of one found by a completed read): on
			/// an open stream the closing handshake starts, and the socket is closed if it has not
			/// completed within `kCloseLimit`; otherwise the socket is closed (what was connecting
			/// or in its handshake ends). On the stream's strand.
			void beginClosingHandshake()
			{
				if (!m_open)
				{
					error_code ignored;
					beast::get_lowest_layer(*m_webSocket).socket().close(ignored);
					return;
				}
				if (m_closing.exchange(true))
					return;
				m_closeLimitTimer = std::make_unique<net::steady_timer>(m_webSocket->get_executor(), kCloseLimit);
				m_closeLimitTimer->async_wait([self = self()](error_code ec) {
					if (ec || !self->m_closing)
						return;
					error_code ignored;
					beast::get_lowest_layer(*self->m_webSocket).socket().close(ignored);
				});
				startClose();
			}

			void startClose()
			{
				if (!m_open)
				{
					m_closing = false;
					return;
				}
				m_webSocket->async_close(websocket::close_code::normal, beast::bind_front_handler(&WebsocketClientSessionCore::onClose, self()));
			}

			/// A failed stream: no closing handshake, but the bytes of completed writes still
			/// go out while the socket takes them.
			void startFlush()
			{
				m_webSocket->next_layer().async_flush(net::bind_executor(m_webSocket->get_executor(), [self = self()](error_code) { self->m_closing = false; }));
			}

			void onClose(error_code ec)
			{
				m_open = false;
				if (m_closeLimitTimer)
					m_closeLimitTimer->cancel();
				if (ec)
				{
					// The connection is gone already: nothing left to wait for.
					fail(ec, "close");
					m_closing = false;
					return;
				}
				QLM_LOG_INFO(kWebsocketClientCategory, "Connection closed");
				m_closed = true;
				m_closing = false;
			}

			/// The connection failed: it counts as disconnected and takes no more messages.
			void broken()
			{
				m_open = false;
				m_connected = false;
				m_queue.close();
			}

			std::unique_ptr<websocket::stream<WriteCombiningStream<ClientTransport>>> m_webSocket;
			MessageReadBuffer m_readBuffer;
			const bool m_text;
			const bool m_returnOnRefusal;
			/// The server's answer to the opening handshake.
			websocket::response_type m_handshakeAnswer;
			/// Header and masked payload of the frame being written whole (see `writeNext`).
			FrameHeader m_frameHeader{};
			ByteBuffer m_masked;
			/// The handshake completed and the stream has not failed since.
			std::atomic<bool> m_open{false};
			/// The handshake completed once.
			std::atomic<bool> m_established{false};
			/// Bounds a closing handshake started on the I/O thread (`beginClosingHandshake`); on
			/// the stream's strand.
			std::unique_ptr<net::steady_timer> m_closeLimitTimer;
		};
	}

	/// One connection attempt of the client: the WebSocket work of
	/// `WebsocketClientSessionCore` with the delivery of messages of type T.
	template<typename T>
	class WebsocketClient<T>::ClientSession : public Detail::WebsocketClientSessionCore
	{
	public:
		ClientSession(WebsocketClient<T>& owner, bool returnOnRefusal, std::size_t queueLimit, std::atomic<std::size_t>& drops,
			Threading::CallbackGate::Ref callbacks)
			: WebsocketClientSessionCore(MessageTraits<T>::isText, returnOnRefusal, queueLimit, drops, std::move(callbacks))
			, m_owner(owner)
		{
		}

		~ClientSession() override { QLM_LOG_DEBUG(kWebsocketClientCategory, "ClientSession deconstructed"); }

	protected:
		/// In a pass of the client's gate; a slot that ended or destroyed the client leaves the
		/// session to end (it counts as disconnected then).
		void deliver(MessageReadBuffer& buffer) override
		{
			auto message = std::make_shared<const T>(takeMessage<T>(buffer));
			Threading::CallbackGate::Pass pass(m_callbacks);
			if (pass)
				m_owner.signalMessageReceived.emitSignal(std::move(message));
		}

	private:
		WebsocketClient<T>& m_owner;
	};

	template<typename T>
	WebsocketClient<T>::WebsocketClient(const std::string& host, int port)
		: Detail::SessionClient<T>("WebsocketClient")
		, m_host(host)
		, m_port(port)
	{
	}

	template<typename T>
	WebsocketClient<T>::~WebsocketClient()
	{
		this->endForDestruction();
		QLM_LOG_DEBUG(kWebsocketClientCategory, "WebsocketClient deconstructed");
	}

	template<typename T>
	bool WebsocketClient<T>::connectClient(int timeoutMs)
	{
		if (!Detail::isValidPort(m_port))
		{
			QLM_LOG_ERROR(kWebsocketClientCategory, Detail::invalidPortText(m_port));
			return false;
		}
		const auto outcome = this->connectSession(m_host, m_port, timeoutMs, /*holdLockWhileWaiting*/ true,
			[this, returnOnRefusal = m_returnOnRefusal.load()](std::size_t queueLimit, std::atomic<std::size_t>& drops, Threading::CallbackGate::Ref callbacks) {
				return std::make_shared<ClientSession>(*this, returnOnRefusal, queueLimit, drops, std::move(callbacks));
			});
		return outcome == Detail::SessionClient<T>::ConnectOutcome::Connected;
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
