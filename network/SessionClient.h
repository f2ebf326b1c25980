#pragma once

#include "network/ClientConnectionBase.h"
#include "network/OutgoingQueue.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Quellmar::Network::Detail
{
	class ClientSessionCore;

	/// What the TCP and the WebSocket client share: the current session and the mutex that
	/// guards the reference, with the client-side operations on it (connect and its wait,
	/// isConnected, sendMessage, disconnect). Each `connect` makes a new session of the
	/// client's protocol.
	template<typename T>
	class SessionClient : public ClientConnectionBase<T>
	{
	public:
		SessionClient(const SessionClient&) = delete;
		SessionClient& operator=(const SessionClient&) = delete;

		/// True when a session exists and is connected.
		bool isConnected() const override { return sessionConnected(); }
		/// Clears the session's connected flag and takes it out; then, without the lock,
		/// pauses 50 ms, closes the session and releases it. Nothing without a session.
		///
		/// Called in a callback of the client (on the session's own I/O thread) it ends the
		/// session's connection there, without the pause, and keeps the session until a later
		/// `connect`, `disconnect` or the destruction from another thread joins its I/O thread.
		/// Destroying the client in such a callback lets the I/O thread end by itself.
		void disconnect() override { disconnectSession(); }
		/// Hands the message to the session when it is connected; otherwise it is dropped
		/// without a log. The message is moved into one shared object, held until written.
		void sendMessage(T message) override { sendToSession(OutgoingQueue::Message(std::make_shared<const T>(std::move(message)))); }

		/// Bound of the bytes queued for the server (default `kDefaultOutgoingQueueLimit`;
		/// every message counts at least `OutgoingQueue::kMessageOverhead`): beyond it the
		/// WebSocket client drops the oldest waiting messages, counted and logged as one
		/// warning per burst, and the TCP client ends the connection (see `TCPSocketClient`).
		/// Applies to the current session and those to come.
		void setOutgoingQueueLimit(std::size_t bytes);
		std::size_t outgoingQueueLimit() const { return m_queueLimit; }
		/// Messages dropped so far for the bound, over all sessions.
		std::size_t droppedMessages() const { return m_dropped; }

	protected:
		SessionClient() = default;

		/// Makes a session with the given queue bound, counting its drops in the counter.
		using MakeSession = std::function<std::shared_ptr<ClientSessionCore>(std::size_t queueLimit, std::atomic<std::size_t>& drops)>;
		/// Closes the session held before (at once, without the pause of `disconnect`) and
		/// those ended in callbacks before, makes a new one with `make`, starts it towards host
		/// and port and waits up to `timeoutMs` for its connection. The mutex is held through
		/// the wait when `holdLockWhileWaiting`; sessions are never closed under it (a callback
		/// of theirs may be waiting for it).
		bool connectSession(const std::string& host, int port, int timeoutMs, bool holdLockWhileWaiting, const MakeSession& make);

	private:
		using Sessions = std::vector<std::shared_ptr<ClientSessionCore>>;

		bool sessionConnected() const;
		void disconnectSession();
		void sendToSession(OutgoingQueue::Message message);
		/// Moves the current session and the ended sessions that the calling thread may close
		/// (all but one whose I/O thread it is) into `sessions`. Under `m_sessionMutex`.
		void takeSessionsToClose(Sessions& sessions, bool current);
		/// Closes the sessions, without the lock; one closed on its own I/O thread is kept
		/// among the ended sessions.
		void closeSessions(Sessions& sessions);

		mutable std::mutex m_sessionMutex;
		std::shared_ptr<ClientSessionCore> m_session;
		/// Sessions ended on their own I/O threads, whose threads are still to be joined.
		Sessions m_endedSessions;
		std::atomic<std::size_t> m_queueLimit{kDefaultOutgoingQueueLimit};
		std::atomic<std::size_t> m_dropped{0};
	};

	extern template class SessionClient<std::string>;
	extern template class SessionClient<ByteBuffer>;
}
