#include "network/WebsocketServer.h"

#include "network/ConnectionFactory.h"
#include "network/MessageTraits.h"
#include "network/ServerListener.h"
#include "network/ServerSessionBase.h"
#include "network/WebsocketDetail.h"
#include "network/WriteCombiningStream.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace Quellmar::Network
{
	using namespace Detail;

	namespace
	{
		constexpr const char* kWebsocketServerCategory = "WebsocketServer";

		const ListenerProfile kListenerProfile{kWebsocketServerCategory, "set_option_reuse_address", net::socket_base::max_listen_connections,
			"Ignore error (connection closed already)", /*addressInUseIsWarning*/ true, /*takeClientWithoutAddress*/ false};
	}

	namespace Detail
	{
		namespace
		{
			std::atomic<long long> g_endFlushLimitMs{0};
		}

		std::chrono::milliseconds endFlushLimit()
		{
			const long long set = g_endFlushLimitMs.load();
			return set > 0 ? std::chrono::milliseconds(set) : kEndFlushLimit;
		}

		void setEndFlushLimitForTesting(std::chrono::milliseconds limit) { g_endFlushLimitMs.store(limit.count()); }

		/// The message-type independent part of a server session: the WebSocket stream and
		/// every operation on it. Every handler runs on the strand of the accepted socket.
		/// Broadcasts are queued only once the handshake is done. The session ends exactly
		/// once (`end`): its queue is released, it leaves the server's list and, when it was
		/// listed, its departure is announced; then the bytes of messages whose write has
		/// completed leave (for `kEndFlushLimit` at most) before the socket is closed. What it
		/// reports to the server (a message, its departure) passes the server's gate; while the
		/// server is stopped, messages are read and dropped and the departure is not announced.
		///
		/// With an answer limit (`WebsocketServer::setAnswerLimit`), a peer from which nothing has
		/// come for half the limit is pinged, and one that has answered nothing for the whole limit
		/// is disconnected with a warning: a peer that vanished without closing its connection.
		/// With a handshake limit, a peer whose handshake has not completed within it is
		/// disconnected with a warning; with a read limit, one whose message would exceed it.
		class WebsocketServerSessionCore : public ServerSessionBase
		{
		public:
			/// What a server sets for each of its sessions (see `WebsocketServer`); 0: none.
			struct Limits
			{
				std::chrono::milliseconds answer{0};
				std::chrono::milliseconds handshake{0};
				std::size_t read = kWebsocketReadLimit;
			};

			WebsocketServerSessionCore(tcp::socket&& socket, bool text, const std::string& remoteHost, int remotePort, std::shared_ptr<SessionList> sessions,
				Threading::CallbackGate::Ref callbacks, const Limits& limits)
				: ServerSessionBase(kWebsocketServerCategory, remoteHost, remotePort, /*takesMessages*/ false, std::move(sessions), std::move(callbacks))
				, m_webSocket(std::move(socket))
				, m_strand(m_webSocket.get_executor())
				, m_endTimer(m_strand)
				, m_answerTimer(m_strand)
				, m_answerLimit(limits.answer)
				, m_handshakeLimit(limits.handshake)
				, m_text(text)
			{
				configureMessages(m_webSocket, text, kWebsocketFrameSize, /*fragment*/ true);
				// Before the first byte: what is read of a message never exceeds the limit. Below the
				// largest, the buffer alone enforces it: Beast's own check of a frame header fails the
				// connection with a closing handshake that waits for the peer's end.
				m_readBuffer.setLimit(limits.read);
				if (limits.read < kWebsocketReadLimit)
					m_webSocket.read_message_max(0);
			}

			~WebsocketServerSessionCore() override { QLM_LOG_DEBUG(kWebsocketServerCategory, "ServerSession deconstructed"); }

			/// Starts the handshake on the session's strand.
			void run() override { net::dispatch(m_strand, beast::bind_front_handler(&WebsocketServerSessionCore::onRun, self())); }

			bool requestClose() override
			{
				net::post(m_strand, [self = self()] {
					QLM_LOG_DEBUG(kWebsocketServerCategory, "Closing the session of client " + self->peerText());
					self->end();
				});
				return true;
			}

			/// Ends the session on its strand, as `requestClose` does, without its log line
			/// (for the server's own end).
			void endSoon()
			{
				net::post(m_strand, [self = self()] { self->end(); });
			}

			/// Before a newcomer is announced, on the session's strand: a session whose peer has
			/// gone already (the kernel holds its close or its reset, which came before the
			/// newcomer's connection) ends now, so that its departure is announced before the
			/// newcomer's arrival; one whose peer closed after messages not read yet ends once it
			/// has read them. Then `done` runs (on the strand; at once when the session ended
			/// meanwhile; never when the I/O threads stop first).
			void settle(std::function<void()> done)
			{
				net::post(m_strand, [self = self(), done = std::move(done)]() mutable {
					if (!self->hasEnded())
					{
						const PeerState state = self->peerState();
						if (state == PeerState::ClosedWithUnread)
						{
							self->m_endWaiters.push_back(std::move(done));
							return;
						}
						if (state == PeerState::Reset)
							self->endAfterReadError(net::error::connection_reset);
						else if (state == PeerState::Closed)
							self->endAfterReadError(net::error::eof);
					}
					done();
				});
			}

			/// Waits until the session's socket is closed (after its last bytes), at most
			/// until `deadline`; true when it is.
			bool waitClosed(std::chrono::steady_clock::time_point deadline)
			{
				std::unique_lock<std::mutex> lock(m_closedMutex);
				return m_closedChanged.wait_until(lock, deadline, [&] { return m_closed; });
			}

			/// For a session whose end did not finish before the I/O threads were stopped (no
			/// handler runs any more): what the layer still held goes with the connection, and
			/// is counted and logged as the end would have.
			void reportUnwrittenAfterStop()
			{
				{
					std::lock_guard<std::mutex> lock(m_closedMutex);
					if (m_closed)
						return;
				}
				const std::size_t lost = m_webSocket.next_layer().lostBytes() + m_webSocket.next_layer().unsentBytes();
				if (lost > 0)
					logUnwritten(lost);
			}

		protected:
			/// Hands the received message, taken out of the buffer, to the server.
			virtual void deliver(MessageReadBuffer& buffer) = 0;
			virtual void announceDeparture() = 0;

			/// Runs at once, on the calling thread, when the session's strand is free (see
			/// `BasicDirectExecutor`); otherwise queued for the strand's current holder.
			void requestWrite() override { net::dispatch(m_strand, beast::bind_front_handler(&WebsocketServerSessionCore::writeNext, self())); }

		private:
			std::shared_ptr<WebsocketServerSessionCore> self() { return std::static_pointer_cast<WebsocketServerSessionCore>(shared_from_this()); }

			void onRun()
			{
				beast::get_lowest_layer(m_webSocket).expires_never();
				setNoDelay(beast::get_lowest_layer(m_webSocket).socket(), kWebsocketServerCategory);
				m_webSocket.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
				m_webSocket.async_accept(beast::bind_front_handler(&WebsocketServerSessionCore::onAccept, self()));
				if (m_handshakeLimit.count() > 0)
					armHandshakeCheck(m_handshakeLimit);
				// Called only during a read, which holds the session.
				m_webSocket.control_callback([this](websocket::frame_type kind, beast::string_view) {
					m_heard = true;
					if (kind == websocket::frame_type::close)
						QLM_LOG_INFO(kWebsocketServerCategory, "Connection closed from client " + peerText());
				});
			}

			void onAccept(error_code ec)
			{
				if (hasEnded())
					return;
				if (ec)
				{
					endAfterReadError(ec, "accept");
					return;
				}
				m_open = true;
				takeMessages();
				writeNext();
				doRead();
				if (m_answerLimit.count() > 0)
				{
					m_heard = true;
					m_lastAnswerCheck = std::chrono::steady_clock::now();
					m_silentSince = m_lastAnswerCheck;
					armAnswerCheck();
				}
			}

			/// The handshake limit's check, `after` from now (the answer timer is free until the
			/// handshake is done; the answer limit's first check replaces it).
			void armHandshakeCheck(std::chrono::milliseconds after)
			{
				m_handshakeDue = std::chrono::steady_clock::now() + after;
				m_answerTimer.expires_after(after);
				m_answerTimer.async_wait([self = self()](error_code ec) {
					if (!ec && !self->hasEnded() && !self->m_open)
						self->checkHandshake();
				});
			}

			void checkHandshake()
			{
				// A check that comes late (this thread got no time) gives the bytes that came meanwhile
				// one more turn.
				if (!m_handshakeExtended && std::chrono::steady_clock::now() - m_handshakeDue > m_handshakeLimit / 2)
				{
					m_handshakeExtended = true;
					armHandshakeCheck(m_handshakeLimit / 4);
					return;
				}
				QLM_LOG_WARN(kWebsocketServerCategory, "Client " + peerText() + " has not completed its WebSocket handshake within " +
					std::to_string(m_handshakeLimit.count()) + " ms: closing its connection");
				end();
			}

			/// The answer limit's check: every quarter of the limit.
			void armAnswerCheck()
			{
				m_answerTimer.expires_after(m_answerLimit / 4);
				m_answerTimer.async_wait([self = self()](error_code ec) {
					if (!ec && !self->hasEnded())
						self->checkAnswers();
				});
			}

			void checkAnswers()
			{
				const auto now = std::chrono::steady_clock::now();
				// A check that comes late (this thread got no time) judges nothing: what the peer
				// sent meanwhile may not have been read yet.
				const bool late = now - m_lastAnswerCheck > m_answerLimit / 2;
				m_lastAnswerCheck = now;
				if (m_heard || late || unreadBytes() > 0)
				{
					m_silentSince = now;
					m_heard = false;
					m_pinged = false;
					armAnswerCheck();
					return;
				}
				const auto silent = now - m_silentSince;
				if (silent >= m_answerLimit)
				{
					QLM_LOG_WARN(kWebsocketServerCategory, "Client " + peerText() + " has answered nothing for " +
						std::to_string(m_answerLimit.count()) + " ms (not even a ping): closing its connection");
					end();
					return;
				}
				// One ping at a time: one may wait behind a write of Beast's own (a pong, a close).
				if (!m_pinged && !m_pingInFlight && silent >= m_answerLimit / 2 && m_webSocket.is_open())
				{
					m_pinged = true;
					m_pingInFlight = true;
					m_webSocket.async_ping({}, [self = self()](error_code) { self->m_pingInFlight = false; });
				}
				armAnswerCheck();
			}

			/// Reads on in the message being received, at most `kWebsocketReadStep` beyond what has
			/// come (and never beyond the read limit: the buffer fails the read first).
			void doRead()
			{
				m_webSocket.async_read_some(m_readBuffer, kWebsocketReadStep, beast::bind_front_handler(&WebsocketServerSessionCore::onRead, self()));
			}

			void onRead(error_code ec, std::size_t)
			{
				if (hasEnded())
					return;
				if (ec)
				{
					endAfterReadError(ec);
					return;
				}
				m_heard = true;

				if (!m_webSocket.is_message_done())
				{
					doRead();
					return;
				}
				// Read on whatever the slot did: a stopped server drops what it reads, and a departing
				// client is noticed.
				if (m_readBuffer.size() > 0)
					deliver(m_readBuffer);
				else
					m_readBuffer.clear();
				doRead();
			}

			/// Logs why the handshake (`what` "accept") or the reading ("read") ended and ends the
			/// session: a peer that left (a close, with or without a closing handshake, or a reset) at
			/// info level; a message over the read limit with a warning; any other failure as an error.
			void endAfterReadError(error_code ec, const char* what = "read")
			{
				if (ec == websocket::error::closed)
					QLM_LOG_DEBUG(kWebsocketServerCategory, "Connection closed gracefully");
				else if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow)
					QLM_LOG_WARN(kWebsocketServerCategory, "Client " + peerText() + " sent a message over the read limit of " +
						std::to_string(ec == websocket::error::buffer_overflow ? m_readBuffer.max_size() : kWebsocketReadLimit) + " bytes: closing its connection");
				else if (ec == net::error::eof || ec == net::error::connection_reset || ec == beast::http::error::end_of_stream)
					QLM_LOG_INFO(kWebsocketServerCategory, "Client " + peerText() + " left (" + what + ": " + ec.message() + ")");
				else if (ec == net::error::operation_aborted)
					QLM_LOG_ERROR(kWebsocketServerCategory, "Connection error: " + std::to_string(ec.value()) + " - " + ec.message());
				else
					fail(ec, what);
				end();
			}

			/// What the kernel knows of the peer now, without waiting; on the strand.
			PeerState peerState() { return probePeer(beast::get_lowest_layer(m_webSocket).socket()); }

			/// Bytes the kernel holds for the session that it has not read yet; on the strand.
			int unreadBytes() { return Detail::unreadBytes(beast::get_lowest_layer(m_webSocket).socket()); }

			/// Writes the queued messages once the handshake is done; on the strand only. A
			/// message whose frame the write-combining layer takes at once is written there
			/// synchronously (no asynchronous operation, no hand-over through the I/O context
			/// per message), up to `kWebsocketWritesPerTurn` in a row, and those of one turn
			/// go to the socket together; any other message starts an asynchronous write,
			/// whose completion goes on with the queue.
			void writeNext()
			{
				m_webSocket.next_layer().cork();
				std::size_t written = 0;
				const auto status = writeTaken(written);
				releaseCork(written > 0);
				if (status == WriteStatus::Failed)
				{
					// On the strand's next turn: the writer may be a sender that holds the server's
					// list (a broadcast), which the end leaves.
					net::post(m_strand, [self = self()] { self->end(); });
				}
				else if (status == WriteStatus::More)
				{
					// The rest on a later turn of the strand, after the reads and completions
					// queued meanwhile.
					net::post(m_strand, beast::bind_front_handler(&WebsocketServerSessionCore::writeNext, self()));
				}
				else if (status == WriteStatus::Async)
					writeWhole(m_queue.writing(0));
			}

			/// A message too large for the write-combining layer goes out as one frame, framed
			/// here and written by the layer straight from the message (as many bytes per
			/// socket write as the socket takes); Beast's own writes are small and the layer
			/// gathers them whole, before or after it. Once the stream is no longer open,
			/// Beast's write reports that.
			void writeWhole(const OutgoingQueue::Message& message)
			{
				const auto payload = net::buffer(OutgoingQueue::data(message), OutgoingQueue::size(message));
				if (!m_webSocket.is_open())
				{
					m_webSocket.async_write(payload, beast::bind_front_handler(&WebsocketServerSessionCore::onMessageSent, self()));
					return;
				}
				const std::size_t headerSize = makeFrameHeader(m_frameHeader, m_text, payload.size());
				m_webSocket.next_layer().async_write_whole(std::array<net::const_buffer, 2>{net::buffer(m_frameHeader.data(), headerSize), payload},
					beast::bind_front_handler(&WebsocketServerSessionCore::onMessageSent, self()));
			}

			enum class WriteStatus
			{
				Done,   ///< nothing (more) to write now
				More,   ///< messages wait beyond this turn's share
				Async,  ///< the message being written needs an asynchronous write
				Failed  ///< a write failed (logged)
			};

			/// Lets the bytes gathered in the layer go to the socket. After the writes of a
			/// burst (see `WritePacer`) the layer is corked again once they are out, until the
			/// strand's next turn: what is sent meanwhile gathers into one socket write. While
			/// that holds, a write only gathers.
			void releaseCork(bool wrote)
			{
				auto& layer = m_webSocket.next_layer();
				if (m_corkHeld)
					return;
				layer.uncork();
				if (!wrote || m_pacer.startsLone())
					return;
				layer.cork();
				m_corkHeld = true;
				net::post(m_strand, [self = self()] {
					self->m_corkHeld = false;
					self->m_webSocket.next_layer().uncork();
				});
			}

			/// The synchronous part of `writeNext`: with the layer corked; `written` counts the
			/// messages written.
			WriteStatus writeTaken(std::size_t& written)
			{
				for (written = 0; written < kWebsocketWritesPerTurn; ++written)
				{
					if (hasEnded() || !m_open)
						return WriteStatus::Done;
					const auto* message = m_queue.beginWrite();
					if (!message)
						return WriteStatus::Done;
					const auto buffer = net::buffer(OutgoingQueue::data(*message), OutgoingQueue::size(*message));
					// Not once a closing handshake has begun (Beast's own writes then decide).
					if (!m_webSocket.is_open() || !m_webSocket.next_layer().takesAtOnce(buffer.size() + kWebsocketFrameHeaderLimit))
						return WriteStatus::Async;
					error_code ec;
					m_webSocket.write(buffer, ec);
					m_queue.finishWrite();
					if (ec)
					{
						++written;
						fail(ec, "write");
						return WriteStatus::Failed;
					}
				}
				return WriteStatus::More;
			}

			void onMessageSent(error_code ec, std::size_t)
			{
				m_queue.finishWrite();
				if (hasEnded())
					return;
				if (ec)
				{
					fail(ec, "write");
					end();
					return;
				}
				writeNext();
			}

			/// The session is over: drop its queue, leave the list (announcing the departure
			/// when it was listed) and close the connection once the bytes of the messages
			/// whose write has completed are out, or after `kEndFlushLimit` (a peer that reads
			/// nothing): what that drops is counted and logged. On the strand only.
			void end()
			{
				if (!endOnce())
					return;
				m_answerTimer.cancel();
				if (m_sessions->remove(this))
					announceDeparture();
				// Newcomers that waited for this end.
				for (auto& done : std::exchange(m_endWaiters, {}))
					done();
				if (m_webSocket.next_layer().unsentBytes() == 0)
				{
					closeSocket();
					markClosed();
					return;
				}
				m_endTimer.expires_after(endFlushLimit());
				m_endTimer.async_wait([self = self()](error_code ec) {
					if (!ec)
						self->closeSocket();
				});
				// Completes once the bytes are out, or once the socket is closed (the write in
				// flight fails and reports what it leaves).
				m_webSocket.next_layer().async_flush(net::bind_executor(m_strand, [self = self()](error_code) {
					self->m_endTimer.cancel();
					self->closeSocket();
					const std::size_t lost = self->m_webSocket.next_layer().lostBytes();
					if (lost > 0)
						self->logUnwritten(lost);
					self->markClosed();
				}));
			}

			void closeSocket()
			{
				if (m_socketClosed)
					return;
				m_socketClosed = true;
				error_code ignored;
				beast::get_lowest_layer(m_webSocket).socket().shutdown(tcp::socket::shutdown_both, ignored);
				beast::get_lowest_layer(m_webSocket).socket().close(ignored);
			}

			void logUnwritten(std::size_t lost) const
			{
				QLM_LOG_WARN(kWebsocketServerCategory, "Connection to client " + peerText() + " closed with " + std::to_string(lost) +
					" bytes of sent messages not written");
			}

			void markClosed()
			{
				{
					std::lock_guard<std::mutex> lock(m_closedMutex);
					m_closed = true;
				}
				m_closedChanged.notify_all();
			}

			static void fail(error_code ec, const char* what)
			{
				if (ec == websocket::error::closed || ec == net::error::operation_aborted)
					QLM_LOG_DEBUG(kWebsocketServerCategory, "Igonre error (connection closed already)");
				else
					QLM_LOG_ERROR(kWebsocketServerCategory, Detail::connectionErrorText(ec, what));
			}

			websocket::stream<WriteCombiningStream<beast::tcp_stream>> m_webSocket;
			net::any_io_executor m_strand;
			MessageReadBuffer m_readBuffer;
			/// Bounds the wait of the end for the last bytes.
			net::steady_timer m_endTimer;
			/// The answer limit's checks (`checkAnswers`).
			net::steady_timer m_answerTimer;
			const std::chrono::milliseconds m_answerLimit;
			const std::chrono::milliseconds m_handshakeLimit;
			// Strand-only state of the handshake limit.
			std::chrono::steady_clock::time_point m_handshakeDue;
			bool m_handshakeExtended = false;   ///< a late check gave the handshake one more turn
			// Strand-only state of the answer limit.
			bool m_heard = false;   ///< something came from the peer since the last check
			bool m_pinged = false;  ///< a ping went out since the peer was last heard
			bool m_pingInFlight = false;  ///< a ping has not completed yet
			std::chrono::steady_clock::time_point m_lastAnswerCheck;
			std::chrono::steady_clock::time_point m_silentSince;
			/// What `settle` left to run at the end (strand only).
			std::vector<std::function<void()>> m_endWaiters;
			// Strand-only state.
			bool m_open = false;
			bool m_socketClosed = false;
			bool m_corkHeld = false; ///< a turn of the strand is queued to release the layer
			WritePacer m_pacer;
			const bool m_text;
			/// Header of the frame being written by `writeWhole`.
			FrameHeader m_frameHeader{};
			// For `waitClosed`.
			std::mutex m_closedMutex;
			std::condition_variable m_closedChanged;
			bool m_closed = false;
		};
	}

	/// One accepted client: the WebSocket work of `WebsocketServerSessionCore` with the
	/// delivery of messages of type T.
	template<typename T>
	class WebsocketServer<T>::ServerSession : public Detail::WebsocketServerSessionCore
	{
	public:
		ServerSession(WebsocketServer<T>& server, std::shared_ptr<SessionList> sessions, Threading::CallbackGate::Ref callbacks, tcp::socket&& socket,
			const std::string& remoteHost, int remotePort)
			: WebsocketServerSessionCore(std::move(socket), MessageTraits<T>::isText, remoteHost, remotePort, std::move(sessions), std::move(callbacks),
				  Limits{std::chrono::milliseconds(server.m_answerLimitMs.load()), std::chrono::milliseconds(server.m_handshakeLimitMs.load()), server.m_readLimit.load()})
			, m_server(server)
		{
		}

	protected:
		void deliver(MessageReadBuffer& buffer) override
		{
			auto message = std::make_shared<const T>(takeMessage<T>(buffer));
			Threading::CallbackGate::Pass pass(m_callbacks);
			if (pass)
				m_server.signalMessageReceived.emitSignal(std::move(message));
		}

		void announceDeparture() override
		{
			Threading::CallbackGate::Pass pass(m_callbacks);
			if (pass)
				m_server.signalClientEvent.emitSignal(false, remoteHost(), remotePort(), nullptr);
		}

	private:
		/// Reached inside passes of the server's gate only.
		WebsocketServer<T>& m_server;
	};

	/// A client accepted by the listener, announced once every listed session has settled
	/// (`WebsocketServerSessionCore::settle`): a listed client that has gone already is announced
	/// as gone first. The listener accepts the next client after this one was announced.
	template<typename T>
	class WebsocketServer<T>::Admission : public std::enable_shared_from_this<Admission>
	{
	public:
		Admission(WebsocketServer<T>& server, tcp::socket&& socket, const std::string& host, int port)
			: m_server(server)
			, m_callbacks(server.m_callbacks.ref())
			, m_listener(server.m_listener)
			, m_socket(std::move(socket))
			, m_host(host)
			, m_port(port)
		{
		}

		/// Inside the listener's pass; false when the client is announced later.
		static bool begin(WebsocketServer<T>& server, tcp::socket&& socket, const std::string& host, int port, const Threading::CallbackGate::Pass& pass)
		{
			const auto listed = server.m_sessions->listed();
			if (listed.empty())
			{
				announce(server, std::move(socket), host, port, pass);
				return true;
			}
			auto admission = std::make_shared<Admission>(server, std::move(socket), host, port);
			admission->m_unsettled = listed.size();
			for (const auto& session : listed)
				static_cast<WebsocketServerSessionCore&>(*session).settle([admission] { admission->settled(); });
			return false;
		}

	private:
		/// On the strand of a listed session: the last one posts the announcement to the
		/// newcomer's strand.
		void settled()
		{
			if (--m_unsettled > 0)
				return;
			auto executor = m_socket.get_executor();
			net::post(executor, [self = this->shared_from_this()] { self->announceNow(); });
		}

		void announceNow()
		{
			{
				Threading::CallbackGate::Pass pass(m_callbacks);
				if (pass)
					announce(m_server, std::move(m_socket), m_host, m_port, pass);
				else
					m_listener->refuseStopped(m_socket);
			}
			m_listener->acceptNext();
		}

		/// Announces the client and takes it on unless a slot refused it; inside `pass`.
		static void announce(WebsocketServer<T>& server, tcp::socket&& socket, const std::string& host, int port, const Threading::CallbackGate::Pass& pass)
		{
			bool refuse = false;
			server.signalClientEvent.emitSignal(true, host, port, &refuse);
			// A slot may have stopped or destroyed the server (on this thread): the client is
			// not taken then.
			if (!pass.open())
				return;
			if (refuse)
			{
				error_code ignored;
				socket.shutdown(tcp::socket::shutdown_both, ignored);
				return;
			}
			server.m_sessions->add(std::make_shared<ServerSession>(server, server.m_sessions, server.m_callbacks.ref(), std::move(socket), host, port));
		}

		/// Reached inside passes of the server's gate only.
		WebsocketServer<T>& m_server;
		const Threading::CallbackGate::Ref m_callbacks;
		const std::shared_ptr<ServerListener> m_listener;
		tcp::socket m_socket;
		const std::string m_host;
		const int m_port;
		/// Listed sessions that have not settled yet (their strands count it down).
		std::atomic<std::size_t> m_unsettled{0};
	};

	template<typename T>
	WebsocketServer<T>::WebsocketServer(const std::string& host, int port, int threads)
		: Detail::ListeningServer<T>("WebsocketServer")
		, m_host(host)
		, m_port(port)
	{
		static_assert(kReadLimit == kWebsocketReadLimit);
		// make_address throws for a text that is no numeric address.
		this->m_listener = std::make_shared<Detail::ServerListener>(kListenerProfile, net::ip::make_address(host), port, threads, this->m_callbacks.ref(),
			[this](tcp::socket&& socket, const std::string& remoteHost, int remotePort, const Threading::CallbackGate::Pass& pass) {
				return Admission::begin(*this, std::move(socket), remoteHost, remotePort, pass);
			});
	}

	template<typename T>
	std::unique_ptr<WebsocketServer<T>> WebsocketServer<T>::onFreePortUpTo(const std::string& host, unsigned short maxPort, int threads)
	{
		auto server = std::make_unique<WebsocketServer<T>>(host, 0, threads);
		// Never run: they go without the pause of a running server's end.
		std::vector<std::unique_ptr<WebsocketServer<T>>> beyond;
		while (server->boundPort() > maxPort && beyond.size() < 16)
		{
			beyond.push_back(std::move(server));
			server = std::make_unique<WebsocketServer<T>>(host, 0, threads);
		}
		return server;
	}

	template<typename T>
	void WebsocketServer<T>::setAnswerLimit(std::chrono::milliseconds limit)
	{
		m_answerLimitMs = std::max<long long>(limit.count(), 0);
	}

	template<typename T>
	std::chrono::milliseconds WebsocketServer<T>::answerLimit() const
	{
		return std::chrono::milliseconds(m_answerLimitMs.load());
	}

	template<typename T>
	WebsocketServer<T>::~WebsocketServer()
	{
		const bool mayWait = this->mayWait();
		// New clients are no longer taken on; every listed client is announced as gone (unless
		// the server was stopped), inside one pass, which no other callback follows.
		auto departing = this->m_sessions->close();
		{
			Threading::CallbackGate::Pass pass(this->m_callbacks);
			for (auto it = departing.begin(); pass.open() && it != departing.end(); ++it)
				signalClientEvent.emitSignal(false, (*it)->remoteHost(), (*it)->remotePort(), nullptr);
			this->m_callbacks.shut();
		}
		if (this->isRunning())
			this->stop();
		// Each session ends as for `closeClient` (its last bytes go out first, for
		// `kEndFlushLimit` at most) before the I/O threads stop.
		for (const auto& session : departing)
			static_cast<Detail::WebsocketServerSessionCore&>(*session).endSoon();
		// Destroyed in a callback, the server cannot wait for the ends: the I/O threads that would
		// run them may be waiting at its gate behind the calling thread.
		const auto deadline = std::chrono::steady_clock::now() + endFlushLimit() + std::chrono::seconds(1);
		decltype(departing) unfinished;
		for (const auto& session : departing)
			if (!mayWait || !static_cast<Detail::WebsocketServerSessionCore&>(*session).waitClosed(deadline))
				unfinished.push_back(session);
		departing.clear();

		this->stopIoThreads(mayWait);
		// A busy machine may not have run the end of a session by then: once the I/O threads
		// have ended, what it still held is reported all the same. Not when threads were left to
		// end by themselves: they may still run the session.
		if (mayWait)
			for (const auto& session : unfinished)
				static_cast<Detail::WebsocketServerSessionCore&>(*session).reportUnwrittenAfterStop();
		// The sessions go before the I/O context, which the listener may hold last.
		unfinished.clear();
		this->releaseListener();
		QLM_LOG_DEBUG(kWebsocketServerCategory, "Webserver deconstructed");
	}

	template<typename T>
	std::string WebsocketServer<T>::address() const
	{
		return m_host + ":" + std::to_string(m_port);
	}

	template<typename T>
	ConnectionBlueprint<T> WebsocketServer<T>::blueprint()
	{
		return Detail::serverBlueprint<WebsocketServer<T>, T>("Websocket Server");
	}

	template class WebsocketServer<std::string>;
	template class WebsocketServer<ByteBuffer>;
}
