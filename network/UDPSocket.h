#pragma once

#include "host/core/CallbackGate.h"
#include "network/TypedConnectionBase.h"

#include <atomic>
#include <memory>
#include <mutex>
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
	///
	/// Each run has its own I/O context, run by a thread of the socket's callback gate;
	/// `signalMessageReceived` comes on it. A slot may stop the socket, run it again or destroy
	/// it (docs/architecture.md, "Ending an owner from its own callback"): nothing is emitted
	/// after a `stop` has returned (but for the remaining slots of the emission under way on the
	/// calling thread); a thread stopped in its own callback ends by itself and is joined by the
	/// next `run`, `stop` or the destruction.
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
		/// again on the same address and port, also from its own callback (false, with the
		/// reason logged, when that address cannot be bound again).
		bool run();
		/// Stops receiving and sending; the port is bound again by the next `run`. In a callback
		/// of the socket it ends the socket's work there and leaves the I/O thread to end by
		/// itself.
		bool stop();
		bool isRunning() const;

		/// Bound of the bytes waiting to be sent (default `kDefaultOutgoingQueueLimit`; every
		/// datagram counts at least `OutgoingQueue::kMessageOverhead`): beyond it the oldest
		/// waiting datagrams are dropped, counted and logged once per burst.
		void setOutgoingQueueLimit(std::size_t bytes);
		/// Datagrams dropped for the bound so far.
		std::size_t droppedMessages() const;

		/// The local port the socket is bound to (the system's choice for port 0).
		unsigned short boundPort() const;

		static ConnectionBlueprint<T> blueprint();

	private:
		using Session = std::shared_ptr<UDPSession>;

		Session current() const;

		/// The gate of the socket's callbacks; owns the I/O threads. First: it goes last.
		Threading::CallbackGate m_callbacks;
		std::atomic<std::size_t> m_queueLimit;
		std::atomic<std::size_t> m_dropped{0};
		/// Serialises `run` and `stop`; never taken in a callback that has not marked itself waiting.
		std::mutex m_controlMutex;
		/// Guards `m_session`, the current run (or the one that ended last).
		mutable std::mutex m_sessionMutex;
		Session m_session;
	};

	extern template class UDPSocket<std::string>;
	extern template class UDPSocket<ByteBuffer>;
}
