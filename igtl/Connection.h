#pragma once

#include "host/core/Signal.h"
#include "stream/OutputConnection.h"
#include "stream/Stream.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace igtl
{
	class MessageBase;
}

namespace Quellmar::Threading
{
	class StoppableThread;
}

namespace Quellmar::IGTL
{
	struct MessageMetadata;

	/// One received message as the connection announces it on `messageReceived`. Valid only
	/// while the emission lasts: a slot copies what it keeps.
	struct ParsedMessage
	{
		/// The typed message, header and body unpacked; not owned. Slots test it for null and
		/// cast it to the class they expect.
		igtl::MessageBase* message = nullptr;
		/// The message's device name up to its first ":".
		std::string deviceName;
		/// The part between the first and the second ":" (or the end); `deviceName` when the name
		/// holds no ":".
		std::string itemName;
		/// Read from the system clock immediately before the emission.
		const std::chrono::system_clock::time_point& arrivalTime;
		/// The header's time stamp in milliseconds.
		double deviceTimestampMs = 0.0;
		/// A message sent with header version 2: its message id and metadata pairs
		/// (MessageMetadata.h); null for version 1.
		const MessageMetadata* metadata = nullptr;
	};

	/// One OpenIGTLink link over TCP: a client that connects to a peer, or a server that accepts
	/// one peer at a time. It is a stream, so that the data model holds it and opens and closes
	/// it through the stream life cycle (open runs `openConnection`, close `closeConnection`; the
	/// stream's state says nothing about the link, `isConnected` does), and an output connection.
	///
	/// A receiver thread reads every message: it collects the 58-byte header (bytes may arrive
	/// as slowly as they like), checks it, and for a type known to the type factory reads the
	/// whole body, tests its CRC when `crcCheck` is set, runs the type's body check, unpacks it
	/// and announces it on `messageReceived`. Header versions 1 and 2 are read (ReceiveDecoder.h;
	/// version 2 with its metadata on the parsed message); what is sent is version 1. A refused
	/// body is dropped with an error and the next message is read; bodies of other types are
	/// skipped by their size, and so are frames of header version 3 and above (with one warning
	/// per link). A header that cannot be a header (version 0, body size
	/// above `maxBodySize()`, empty or non-printable type), a peer that closes the link or
	/// resets it, a frame with no new byte for 2 s, or eleven failed sends in a row end the link:
	/// the socket is closed, the state becomes `Disconnected` and `connectionLost` is emitted; a
	/// server with `reconnect` then waits for the next client.
	///
	/// Sockets are the connection's own (POSIX, `MSG_NOSIGNAL`, TCP keep-alive probing a silent
	/// peer every second, three probes); the OpenIGTLink library only packs and unpacks. The
	/// 100 ms waits of the accept and receive loops are how fast they notice a stop request.
	///
	/// Threads: the stream worker (or any caller) runs `openConnection` and `closeConnection`; the
	/// accept thread waits for a client and emits `clientConnected`; the receiver thread emits
	/// `messageReceived` and `connectionLost` and runs the reconnect. `sendMessage` runs on the
	/// sender's thread, from any number of threads.
	///
	/// A slot may send, and it may end the connection that called it: close it (`closeConnection`,
	/// or a close of the stream, waited for or not) or destroy it. Its thread then stops there:
	/// it announces nothing more, is joined by whoever comes next from another thread (an open,
	/// a close, the destructor) and, when the slot destroyed the connection, ends by itself once
	/// the slot returns, touching nothing of the connection. A close from another thread does not
	/// wait for a thread that is running a slot either: it stops it and leaves the join to the
	/// next one. The destructor joins every thread but its caller's.
	class Connection
		: public Stream
		, public OutputConnection
	{
	public:
		/// `Disconnected` 0, `Connected` 1, `WaitingForClient` 3 (2 is not used).
		enum LinkState : std::int32_t
		{
			Disconnected = 0,
			Connected = 1,
			WaitingForClient = 3
		};

		/// `name` is the stream's data name, written in front of the log messages. A server
		/// ignores `host` except in its log message and listens on `listenAddress()`.
		Connection(const std::string& name, const std::string& host, int port, bool isServer, bool crcCheck, bool reconnect);
		/// Closes the stream (and with it the link), waits for it, then stops and joins the
		/// accept and receiver threads. Called from a slot of the connection, it leaves the thread
		/// that runs the slot to end by itself (see the class text).
		~Connection() override;

		/// Every received message, on the receiver thread, before the next header is read.
		/// Thread-safe: a slot never runs after its `disconnect` returned (a disconnect from
		/// another thread waits for a running emission to end).
		SignalImpl<true, const ParsedMessage&> messageReceived;
		/// The server accepted a client; on the accept thread.
		SignalImpl<true> clientConnected;
		/// The link was lost (peer closed or reset it, a broken header or stalled frame, too
		/// many failed sends); on the receiver thread, after the state became `Disconnected` and
		/// the socket was closed. Not emitted by `closeConnection` or the destructor.
		SignalImpl<true> connectionLost;

		/// \name Data
		/// @{
		/// Kind 0.
		Data::Kind kind() const override;
		/// @}

		/// \name OutputConnection
		/// @{
		/// Starts the link: a client connects (and starts its receiver), a server starts its
		/// accept loop. Logs and returns when it cannot.
		void openConnection() override;
		/// Ends the link and the accept loop; a server does not listen again afterwards.
		void closeConnection() override;
		/// The link state is `Connected`.
		bool isConnected() const override;
		/// True for image (1), volume (2), image stream (5), tracking stream (9) and poly-data
		/// stream (13) data.
		bool isCompatible(Data::Kind kind) const override;
		/// @}

		/// Packs the message and writes it whole, serialised with every other sender. False
		/// without sending while not connected (no failure counted). A write that cannot start
		/// within 1 s is a failed send; the eleventh failed send in a row ends the link. A write
		/// that started is finished or the link is ended (a peer that reads nothing for 2 s, a
		/// broken pipe, a reset): never half a message on the wire.
		bool sendMessage(igtl::MessageBase& message);

		/// Records a device's (message type, device name); duplicates are kept. The filters do not
		/// limit what is announced.
		void addFilter(const std::string& igtlType, const std::string& deviceName);
		/// Removes the first equal pair, if any.
		void removeFilter(const std::string& igtlType, const std::string& deviceName);
		/// The recorded filters, in the order added.
		std::vector<std::pair<std::string, std::string>> filters() const;

		/// Every (message type, device name) seen in a header so far, ordered by type, then name.
		/// At most `maxConnectedDevices` pairs are kept.
		std::set<std::pair<std::string, std::string>> getConnectedDevices() const;
		static constexpr std::size_t maxConnectedDevices = 4096;

		LinkState linkState() const;
		/// The port the server listens on (the configured one, or the one the system chose for
		/// port 0, kept for later accept loops); 0 before the first listening socket and for
		/// clients.
		int boundPort() const;
		/// Consecutive failed sends of the current link.
		int failedSendCount() const;

		const std::string& host() const { return m_host; }
		int port() const { return m_port; }
		bool isServer() const { return m_isServer; }
		bool crcCheck() const { return m_crcCheck; }
		bool reconnect() const { return m_reconnect; }

		/// The address a server listens on; empty (every interface) unless set. Takes effect at
		/// the next accept loop.
		void setListenAddress(const std::string& address);
		std::string listenAddress() const;
		/// The listen address of connections made from now on (process-wide; empty at first).
		static void setDefaultListenAddress(const std::string& address);
		static std::string defaultListenAddress();

		/// Largest body a header may announce (default 1 GiB); larger ones end the link. Clamped
		/// to what the OpenIGTLink library can hold. Takes effect at the next link.
		void setMaxBodySize(std::uint64_t bytes);
		std::uint64_t maxBodySize() const;

	protected:
		/// \name Stream hooks
		/// @{
		/// `openConnection`; true whatever happened.
		bool openImpl() override;
		/// `closeConnection`; true.
		bool closeImpl() override;
		bool startImpl() override;
		bool stopImpl() override;
		/// Asks for no further calls.
		WorkResult doWork() override;
		/// @}

	private:
		struct Impl;
		struct Link;

		/// Client: connects; on success the link is made and the state `Connected`.
		bool connectToServer();
		/// Accept loop: waits for one client within `seconds` (0: without limit).
		void waitForClient(int seconds);
		/// Receive loop of one link.
		void receiverThread(std::shared_ptr<Link> link);
		/// Makes `link` the current one and starts its receiver; false (the link dropped) when the
		/// connection is being closed.
		bool installLink(std::shared_ptr<Link> link);
		/// Ends the link (from a sender): state `Disconnected`, receiver woken to end it as lost.
		/// The caller holds the send mutex.
		void endLinkFromSender(const std::shared_ptr<Link>& link);
		/// Starts a new accept loop (reconnect slot).
		void reconnectSlot();
		/// Records the (type, name) pair of a header.
		void recordDevice(const std::string& type, const std::string& deviceName);
		/// Emits `messageReceived`; a slot's exception is logged, not passed on.
		void announce(igtl::MessageBase& message, const std::string& deviceName, double timestampSeconds,
					  const MessageMetadata* metadata = nullptr);

		/// Puts `next` into `slot` under the thread mutex and stops and joins the previous thread
		/// outside it (kept for later when it is the calling thread itself).
		void replaceThread(std::unique_ptr<Threading::StoppableThread>& slot, std::unique_ptr<Threading::StoppableThread> next);
		/// Stops and joins a thread object taken out of its slot (see `replaceThread`). The calling
		/// thread's own object, and that of a thread running a slot, are stopped and kept for a
		/// later join; earlier ones that may be joined now are joined.
		void disposeThread(std::unique_ptr<Threading::StoppableThread> thread);
		/// Marks the calling thread as running slots of this connection until `leaveSlots`.
		void enterSlots();
		/// Ends `enterSlots`; nothing once `gone` is set (the slots destroyed the connection).
		void leaveSlots(const std::atomic<bool>& gone);

		std::atomic<std::int32_t> m_state{Disconnected};
		std::unique_ptr<Impl> m_impl;
		/// Guards `m_receiver`, `m_acceptor`, `m_retired` and `m_closing`.
		mutable std::mutex m_threadMutex;
		std::unique_ptr<Threading::StoppableThread> m_receiver;
		std::unique_ptr<Threading::StoppableThread> m_acceptor;
		/// Thread objects replaced on their own thread, joined later by another one.
		std::vector<std::unique_ptr<Threading::StoppableThread>> m_retired;
		/// Set by `closeConnection`, cleared by `openConnection`: no accept loop starts meanwhile.
		bool m_closing = false;
		/// The threads running slots of this connection now (see `enterSlots`).
		std::vector<std::thread::id> m_inSlots;
		/// Set when the destructor begins. The accept and receiver threads hold it, so that one
		/// that returns from a slot that destroyed the connection leaves without touching it.
		const std::shared_ptr<std::atomic<bool>> m_gone = std::make_shared<std::atomic<bool>>(false);

		mutable std::mutex m_filterMutex;
		std::vector<std::pair<std::string, std::string>> m_filters;
		mutable std::mutex m_devicesMutex;
		std::set<std::pair<std::string, std::string>> m_connectedDevices;
		bool m_devicesCapWarned = false;

		std::atomic<int> m_failedSends{0};
		std::atomic<int> m_boundPort{0};
		std::atomic<std::uint64_t> m_maxBodySize;

		const std::string m_host;
		const int m_port;
		const bool m_isServer;
		const bool m_crcCheck;
		const bool m_reconnect;
	};
}
