#pragma once

#include "network/TypedConnectionBase.h"

#include <memory>
#include <string>

namespace Quellmar::Network
{
	template<typename T>
	struct ConnectionBlueprint;

	/// UDP connection with exactly one peer: every datagram received from the peer is one
	/// message, every `sendMessage` leaves as one datagram to the peer. Datagrams from any
	/// other source are discarded. Messages given while the socket is not running are
	/// dropped with a warning. Never emits `signalMessageSent`.
	///
	/// The constructor binds the own address (a numeric address) and resolves the peer as
	/// IPv4; failures leave it as `boost::system::system_error`.
	template<typename T>
	class UDPSocket : public TypedConnectionBase<T>
	{
	public:
		class UDPSession;

		UDPSocket(const std::string& ownIp, unsigned short ownPort, const std::string& peerIp, unsigned short peerPort);
		~UDPSocket() override;

		UDPSocket(const UDPSocket&) = delete;
		UDPSocket& operator=(const UDPSocket&) = delete;

		void sendMessage(T message) override;

		/// Starts receiving on a thread of its own; true when running. A stopped socket runs
		/// again on the same address and port (false, with the reason logged, when that address
		/// cannot be bound again, or when called in a callback of the socket that stopped it).
		bool run();
		/// Stops receiving and sending. In a callback of the socket (on its I/O thread) it ends
		/// the socket's work there; the thread is joined by the next `run`, `stop` or the
		/// destruction from another thread. The socket may also be destroyed in its callback.
		bool stop();
		bool isRunning() const;

		/// Bound of the bytes waiting to be sent (default `kDefaultOutgoingQueueLimit`; every
		/// datagram counts at least `OutgoingQueue::kMessageOverhead`): beyond it the oldest
		/// waiting datagrams are dropped, counted and logged once per burst.
		void setOutgoingQueueLimit(std::size_t bytes);
		/// Datagrams dropped for the bound so far.
		std::size_t droppedMessages() const;

		/// The local port the socket is bound to.
		unsigned short localPort() const;

		static ConnectionBlueprint<T> blueprint();

	private:
		std::shared_ptr<UDPSession> m_session;
	};

	extern template class UDPSocket<std::string>;
	extern template class UDPSocket<ByteBuffer>;
}
