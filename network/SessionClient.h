#pragma once

#include "host/core/CallbackGate.h"
#include "network/ClientConnectionBase.h"
#include "network/OutgoingQueue.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Quellmar::Network::Detail
{
	class ClientSessionCore;

	/// What the TCP and the WebSocket client share: the current session and the mutex that
	/// guards the reference, the client's callback gate, which owns the sessions' I/O threads,
	/// and the client-side operations on them (connect and its wait, isConnected, sendMessage,
	/// disconnect). Each `connect` makes a new session of the client's protocol.
	///
	/// Ending from its own callback (docs/architecture.md, "Ending an owner from its own
	/// callback"): `signalMessageReceived` and `signalMessageSent` come on the session's I/O
	/// thread, inside a pass of the client's gate. A slot may disconnect the client, connect it
	/// again, or destroy it; a `connect` under way on another thread meanwhile returns (false
	/// when the session it made was ended meanwhile), and the destruction waits for it. Nothing is
	/// emitted after a `disconnect` or the destruction has returned, but for the remaining slots
	/// of the emission under way on the calling thread. The I/O thread of a session ended in its
	/// own callback ends by itself and is joined by the next `connect`, `disconnect` or the
	/// destruction.
	template<typename T>
	class SessionClient : public ClientConnectionBase<T>
	{
	public:
		SessionClient(const SessionClient&) = delete;
		SessionClient& operator=(const SessionClient&) = delete;

		bool connect(int timeoutMs) final;
		/// True when a session exists and is connected.
		bool isConnected() const override;
		/// Takes the session out and clears its connected flag; then pauses 50 ms (so that its
		/// last writes go), closes it and joins its I/O thread. Nothing without a session.
		///
		/// In a callback of the client it ends the session's connection there, without the pause,
		/// and leaves the I/O thread to end by itself.
		void disconnect() override;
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
		/// `name` names the client in the gate's log messages.
		explicit SessionClient(const char* name);

		/// How a `connectSession` ended.
		enum class ConnectOutcome
		{
			Connected,
			Failed,   ///< not connected within the time-out
			Ended     ///< the session was ended meanwhile (a disconnect, the destruction)
		};

		/// Makes a session with the given queue bound, counting its drops in the counter, which
		/// reaches the client through the gate.
		using MakeSession =
			std::function<std::shared_ptr<ClientSessionCore>(std::size_t queueLimit, std::atomic<std::size_t>& drops, Threading::CallbackGate::Ref callbacks)>;
		/// The protocol's `connect`; `connect` counts it as under way.
		virtual bool connectClient(int timeoutMs) = 0;
		/// Ends the session held before (at once, without the pause of `disconnect`), makes a new
		/// one with `make`, starts it towards host and port and waits up to `timeoutMs` for its
		/// connection. The session mutex is held through the wait when `holdLockWhileWaiting`.
		ConnectOutcome connectSession(const std::string& host, int port, int timeoutMs, bool holdLockWhileWaiting, const MakeSession& make);
		/// The first step of a concrete client's destructor: ends the session and the gate (in a
		/// callback of the client, the I/O thread is left to end by itself) and waits for the
		/// `connect` and `disconnect` calls under way on other threads to return.
		void endForDestruction();

	private:
		using Session = std::shared_ptr<ClientSessionCore>;

		/// Takes the current session out and ends its I/O thread (no callback passes from it any
		/// more). Under `m_controlMutex`.
		Session takeSession();
		/// Closes the session taken out, joins its I/O thread when it may and releases it.
		/// Under `m_controlMutex`, without `m_sessionMutex`.
		void endSession(const Session& session, bool pause);
		void sendToSession(OutgoingQueue::Message message);

		/// Serialises the starts and ends of sessions and their threads; never taken in a callback
		/// that has not marked itself waiting (`markWaitingInCallbackOf`).
		std::mutex m_controlMutex;
		/// Guards `m_session` and `m_ending`; never held while threads are joined.
		mutable std::mutex m_sessionMutex;
		Session m_session;
		bool m_ending = false;
		std::atomic<std::size_t> m_queueLimit{kDefaultOutgoingQueueLimit};
		std::atomic<std::size_t> m_dropped{0};
		/// The gate of the callbacks into the client; owns the sessions' I/O threads, and tells the
		/// destruction which `connect` and `disconnect` calls are under way on other threads.
		Threading::CallbackGate m_callbacks;
	};

	extern template class SessionClient<std::string>;
	extern template class SessionClient<ByteBuffer>;
}
