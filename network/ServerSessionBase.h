#pragma once

#include "network/OutgoingQueue.h"

#include <atomic>
#include <memory>
#include <string>

namespace Quellmar::Network::Detail
{
	/// What every server session has, whatever its protocol: the peer's address, the stop
	/// flag and the outgoing queue. Held by the server's `SessionList` and by every pending
	/// operation of the session.
	class ServerSessionBase : public std::enable_shared_from_this<ServerSessionBase>
	{
	public:
		virtual ~ServerSessionBase() = default;

		ServerSessionBase(const ServerSessionBase&) = delete;
		ServerSessionBase& operator=(const ServerSessionBase&) = delete;

		/// Starts the session (the first read, or the protocol's handshake); called with the
		/// server's session list locked.
		virtual void run() = 0;

		/// Sets the stop flag (no message is delivered after the one being read); returns
		/// its previous value.
		bool stop() { return m_stopRequested.exchange(true); }
		bool stopFlag() const { return m_stopRequested; }

		/// Queues a message for the peer; never waits for the network. Dropped once the
		/// session takes no more messages.
		void sendMessage(OutgoingQueue::Message message)
		{
			if (m_refusesMessages)
				return;
			if (m_queue.push(std::move(message)).startWrite)
				requestWrite();
		}

		/// Address and port of the peer, as read when it was accepted (empty and 0 when
		/// they could not be read).
		const std::string& remoteHost() const { return m_remoteHost; }
		int remotePort() const { return m_remotePort; }
		std::string peerText() const { return m_remoteHost + ":" + std::to_string(m_remotePort); }

	protected:
		ServerSessionBase(const std::string& remoteHost, int remotePort)
			: m_remoteHost(remoteHost)
			, m_remotePort(remotePort)
		{
		}

		/// Has the session's next write started on the strand of its writes.
		virtual void requestWrite() = 0;

		/// From now on `sendMessage` drops what it is given; messages already queued stay.
		void refuseMessages() { m_refusesMessages = true; }

		OutgoingQueue m_queue;

	private:
		std::atomic<bool> m_stopRequested{false};
		std::atomic<bool> m_refusesMessages{false};
		const std::string m_remoteHost;
		const int m_remotePort;
	};
}
