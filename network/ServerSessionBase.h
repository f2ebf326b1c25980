#pragma once

#include "host/core/CallbackGate.h"
#include "network/OutgoingQueue.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace Quellmar::Network::Detail
{
	class SessionList;

	/// What every server session has, whatever its protocol: the peer's address, the bounded
	/// outgoing queue, the session's one end, the server's session list and the server's
	/// callback gate. Held by the server's `SessionList` and by every pending operation of the
	/// session: it may outlive the server, and reaches the server (its signals) only inside a
	/// pass of the server's gate (`m_callbacks`), touching nothing of it once a pass was refused
	/// or found the server no longer open (docs/architecture.md, "Ending an owner from its own
	/// callback").
	class ServerSessionBase : public std::enable_shared_from_this<ServerSessionBase>
	{
	public:
		virtual ~ServerSessionBase() = default;

		ServerSessionBase(const ServerSessionBase&) = delete;
		ServerSessionBase& operator=(const ServerSessionBase&) = delete;

		/// Starts the session (the first read, or the protocol's handshake); called with the
		/// server's session list locked.
		virtual void run() = 0;

		/// Whether broadcasts are queued for this session: not before the protocol is ready
		/// for them, and not after the session has ended.
		bool takesMessages() const { return m_takesMessages && !m_refusesMessages; }
		/// Logs at debug level that a broadcast was not for this session.
		void skipMessage() const;

		/// Queues a message for the peer; never waits for the network. Dropped when the
		/// session does not take messages. True when the message was queued (a session that
		/// ends meanwhile drops it with the rest of its queue).
		bool sendMessage(OutgoingQueue::Message message);

		/// Address and port of the peer, as read when it was accepted (empty and 0 when
		/// they could not be read).
		const std::string& remoteHost() const { return m_remoteHost; }
		int remotePort() const { return m_remotePort; }
		std::string peerText() const { return m_remoteHost + ":" + std::to_string(m_remotePort); }

		void setQueueLimit(std::size_t bytes) { m_queue.setLimit(bytes); }
		void setQueueMessageLimit(std::size_t messages) { m_queue.setMessageLimit(messages); }
		/// See `OutgoingQueue::isStalled`.
		bool isStalled(std::chrono::steady_clock::duration duration) const { return m_queue.isStalled(duration); }
		std::size_t queuedMessages() const { return m_queue.queuedMessages(); }

		/// Ends the session from the server's side (its socket closed, its departure announced
		/// once) on the session's own thread; returns at once. The base ends nothing: false.
		virtual bool requestClose() { return false; }

	protected:
		/// `takesMessages`: whether broadcasts are queued from the start, or only after
		/// `takeMessages()`. The queue takes the list's bound; its drops are also counted in the
		/// list's drop counter. `callbacks` is the server's gate.
		ServerSessionBase(const char* category, const std::string& remoteHost, int remotePort, bool takesMessages, std::shared_ptr<SessionList> sessions,
			Threading::CallbackGate::Ref callbacks);

		/// Has the session's next write started on the strand of its writes.
		virtual void requestWrite() = 0;

		/// For a byte stream: a message that would take the queue over its bound is refused,
		/// the session logs it once and ends through `requestClose` (see
		/// `OutgoingQueue::endOnOverflow`). From the constructor.
		void endOnOverflow();

		void takeMessages() { m_takesMessages = true; }
		/// From now on `sendMessage` drops what it is given; messages already queued stay.
		void refuseMessages() { m_refusesMessages = true; }

		/// Ends the session's queue: takes nothing more and releases what waits; true for the
		/// first call only.
		bool endOnce();
		bool hasEnded() const { return m_ended; }

		const char* const m_category;
		/// The server's list (kept alive by the session: the queue counts its drops there).
		const std::shared_ptr<SessionList> m_sessions;
		/// The server's gate: every callback into the server passes it.
		const Threading::CallbackGate::Ref m_callbacks;
		OutgoingQueue m_queue;

	private:
		std::atomic<bool> m_takesMessages;
		std::atomic<bool> m_refusesMessages{false};
		std::atomic<bool> m_ended{false};
		const std::string m_remoteHost;
		const int m_remotePort;
	};
}
