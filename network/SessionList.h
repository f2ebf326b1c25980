#pragma once

#include "network/OutgoingQueue.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <chrono>
#include <vector>

namespace Quellmar::Network::Detail
{
	class ServerSessionBase;

	/// The sessions a server holds, in the order they were accepted, under one mutex. Shared by
	/// the server and its sessions, which may outlive the server (their pending handlers hold
	/// them): a session leaves the list without reaching the server. The server's end closes the
	/// list, which then holds no session any more.
	/// Lock order: this list's mutex before a session's queue mutex (broadcast), never the
	/// other way round.
	class SessionList
	{
	public:
		/// Appends the session and starts it (`run()`) with the list locked; false, and the
		/// session not started, once the list is closed.
		bool add(const std::shared_ptr<ServerSessionBase>& session);
		/// Removes the session; true when it was listed.
		bool remove(const ServerSessionBase* session);
		/// Number of listed sessions, read without the lock: a snapshot.
		std::size_t size() const { return m_count; }
		/// Number of listed sessions that take messages now (a WebSocket session once its
		/// handshake is complete): a snapshot.
		std::size_t takingMessages() const;
		/// Queues the message on every listed session that takes messages; they all share the
		/// one message object. Dropped when there is none. Returns the number of sessions that
		/// queued it.
		std::size_t broadcast(OutgoingQueue::Message message);
		/// The listed sessions, in order: a snapshot.
		std::vector<std::shared_ptr<ServerSessionBase>> listed() const;
		/// Takes no more sessions from now on and hands out those listed, in order.
		std::vector<std::shared_ptr<ServerSessionBase>> close();
		bool isClosed() const;

		/// Bound of each session's outgoing queue, for the listed sessions and those to come.
		void setQueueLimit(std::size_t bytes);
		std::size_t queueLimit() const { return m_queueLimit; }
		/// Bound of the messages of each session's outgoing queue (0: none), likewise.
		void setQueueMessageLimit(std::size_t messages);
		std::size_t queueMessageLimit() const { return m_queueMessageLimit; }
		/// The listed session with this peer address and port; null when there is none.
		std::shared_ptr<ServerSessionBase> find(const std::string& host, int port) const;
		/// (host, port) of every listed session whose queue `isStalled` for `duration`.
		std::vector<std::pair<std::string, int>> stalled(std::chrono::steady_clock::duration duration) const;
		/// Counts the messages every session (listed or gone) dropped for its bound.
		std::atomic<std::size_t>& dropCounter() { return m_dropped; }
		std::size_t droppedMessages() const { return m_dropped; }

	private:
		mutable std::mutex m_mutex;
		std::vector<std::shared_ptr<ServerSessionBase>> m_sessions;
		std::atomic<std::size_t> m_count{0};
		std::atomic<std::size_t> m_queueLimit{kDefaultOutgoingQueueLimit};
		std::atomic<std::size_t> m_queueMessageLimit{0};
		std::atomic<std::size_t> m_dropped{0};
		bool m_closed = false;
	};
}
