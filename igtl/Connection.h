#pragma once

#include "host/core/CallbackGate.h"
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
#include <utility>
#include <vector>

namespace igtl
{
	class MessageBase;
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
	/// The link thread reads every message: it collects the 58-byte header (bytes may arrive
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
	/// Threads: the stream worker (or any caller) runs `openConnection` and `closeConnection`, a
	/// client's connect included. Each opening starts one link thread, a thread of the
	/// connection's callback gate (`Threading::CallbackGate`): a client's receives on the link
	/// made by the opening; a server's waits for a client, emits `clientConnected`, receives on that
	/// link and, when it is lost and `reconnect` is set, waits for the next client. It emits
	/// `messageReceived` and `connectionLost`. `sendMessage` runs on the sender's thread, from any
	/// number of threads.
	///
	/// Ending it from its own callback (docs/architecture.md, "Ending an owner from its own
	/// callback"): every signal above passes the gate. A slot may send, and it may close the
	/// connection that called it (`closeConnection`, or a close of the stream, waited for or not),
	/// open it again, or destroy it. Its thread then announces nothing more: once the slot has
	/// returned it leaves without touching the connection, and it is joined by the next opening
	/// or close from another thread or by the destructor (it ends by itself when the slot
	/// destroyed the connection). A close from another thread lets no callback begin and waits
	/// for one under way, unless that callback waits for an end (a close of the stream, say); the
	/// destructor waits for it whatever it waits for. Nothing is refused.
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
		/// Closes the stream (and with it the link), waits for it, then ends the link and joins the
		/// link threads. Called from a slot of the connection, it leaves the thread that runs the
		/// slot to end by itself (see the class text).
		~Connection() override;

		/// Every received message, on the link thread, before the next header is read.
		/// Thread-safe: a slot never runs after its `disconnect` returned (a disconnect from
		/// another thread waits for a running emission to end).
		SignalImpl<true, const ParsedMessage&> messageReceived;
		/// The server accepted a client; on the link thread, before its first message.
		SignalImpl<true> clientConnected;
		/// The link was lost (peer closed or reset it, a broken header or stalled frame, too
		/// many failed sends); on the link thread, after the state became `Disconnected` and
		/// the socket was closed. Not emitted by `closeConnection` or the destructor.
		SignalImpl<true> connectionLost;

		/// \name Data
		/// @{
		/// Kind 0.
		Data::Kind kind() const override;
		/// @}

		/// \name OutputConnection
		/// @{
		/// Starts the link: a client connects (and starts its link thread), a server starts its
		/// link thread, which waits for a client. Logs and returns when it cannot. A link thread
		/// left from an earlier link is ended first.
		void openConnection() override;
		/// Ends the link and the link thread; a server does not listen again afterwards. No
		/// callback begins afterwards (see the class text for the one under way).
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
		/// broken pipe, a reset): never half a message on the wire. A send that meets a close of
		/// the connection on another thread (the close shuts the link down under the write rather
		/// than wait for it) returns false with a debug message: it is no failure, counts
		/// none and ends nothing more.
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

		/// Client: connects and installs the link; false when it cannot.
		bool connectToServer();
		/// Starts the link thread: a client's receives on `link`, a server's (null) accepts.
		void startLinkThread(std::shared_ptr<Link> link);
		/// A server's link thread: accepts a client, announces it, receives on its link and, with
		/// `reconnect`, accepts the next one once it is lost.
		void serverThread();
		/// Listens and waits for one client; the link installed, or null when the thread was ended
		/// or cannot listen.
		std::shared_ptr<Link> acceptClient();
		/// How a receive loop ended.
		enum class LinkEnd
		{
			Lost,      ///< the link was lost and announced; the thread goes on (a server reconnects)
			Ended,     ///< the thread was ended, or its link replaced: nothing more to do
			Released   ///< a callback closed or destroyed the connection: nothing of it is touched
		};
		/// Receive loop of one link, then its exit steps and the announcement of a lost link.
		LinkEnd receive(std::shared_ptr<Link> link);
		/// Makes `link` the current one (state `Connected`). `onLinkThread`: false (nothing changed)
		/// when the calling link thread was ended meanwhile.
		bool installLink(const std::shared_ptr<Link>& link, bool onLinkThread);
		/// Takes the current link and shuts it down; the state becomes `Disconnected`. Whether it
		/// was not `Disconnected` before.
		bool dropLink();
		/// Ends the link (from a sender): state `Disconnected`, receiver woken to end it as lost.
		/// The caller holds the send mutex.
		void endLinkFromSender(const std::shared_ptr<Link>& link);
		/// Records the (type, name) pair of a header.
		void recordDevice(const std::string& type, const std::string& deviceName);
		/// Emits `messageReceived` through the gate; a slot's exception is logged, not passed on.
		/// False when the connection was closed or destroyed meanwhile (nothing of it is touched
		/// any more) or the calling thread was ended.
		bool announce(igtl::MessageBase& message, const std::string& deviceName, double timestampSeconds,
					  const MessageMetadata* metadata = nullptr);
		/// Emits `signal` through the gate, logging a slot's exception as a failure of `what`; as
		/// `announce`.
		bool announceEvent(SignalImpl<true>& signal, const char* what);

		std::atomic<std::int32_t> m_state{Disconnected};
		std::unique_ptr<Impl> m_impl;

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

		/// The gate of `clientConnected`, `messageReceived` and `connectionLost`; owns the link
		/// threads. Declared last: the destructor ends and joins them explicitly before anything
		/// else goes.
		Threading::CallbackGate m_linkCallbacks;
	};
}
