#include "igtl/Connection.h"

#include "igtl/IgtlCompat.h"
#include "igtl/ReceiveDecoder.h"

#include "host/core/Log.h"
#include "host/core/StoppableThread.h"
#include "host/core/StringUtils.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

namespace Quellmar::IGTL
{
	namespace
	{
		const char* const kConnectionCategory = "IGTL.Connection";

		using Clock = std::chrono::steady_clock;

		/// How long the accept and receive loops wait before they look at a stop request.
		constexpr int loopWaitMs = 100;
		/// A frame (header or body) that got no new byte for this long ends the link.
		constexpr auto frameStallLimit = std::chrono::seconds(2);
		/// A message whose first byte cannot be written within this time is a failed send.
		constexpr auto sendStartLimit = std::chrono::seconds(1);
		/// A message being written whose peer takes no byte for this long ends the link.
		constexpr auto sendStallLimit = std::chrono::seconds(2);
		/// Time a client gives a peer to accept its connection.
		constexpr auto connectLimit = std::chrono::seconds(10);
		/// Failed sends in a row that a link survives.
		constexpr int failedSendLimit = 10;

		std::mutex g_defaultListenMutex;
		std::string g_defaultListenAddress;

		std::string errorText(int error) { return std::to_string(error) + " " + std::strerror(error); }

		int remainingMs(Clock::time_point deadline)
		{
			const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
			return static_cast<int>(std::clamp<long long>(left, 0, 1000000));
		}

		/// No delay for small messages (each message is written in one go), and keep-alive
		/// probes that find a vanished host within a few seconds.
		void configureLinkSocket(int fd)
		{
			const int on = 1, idle = 1, interval = 1, probes = 3;
			::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
			::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
			::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
			::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
			::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes));
		}

		/// A connected, non-blocking socket, or -1 with the reason.
		int connectTo(const std::string& host, int port, std::string& reason)
		{
			if (port <= 0 || port > 65535)
			{
				reason = "port " + std::to_string(port) + " is out of range";
				return -1;
			}
			addrinfo hints{};
			hints.ai_family = AF_UNSPEC;
			hints.ai_socktype = SOCK_STREAM;
			hints.ai_flags = AI_ADDRCONFIG;
			addrinfo* found = nullptr;
			const std::string service = std::to_string(port);
			const int resolved = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
			if (resolved != 0)
			{
				reason = "cannot resolve \"" + host + "\": " + ::gai_strerror(resolved);
				return -1;
			}
			std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
			const auto deadline = Clock::now() + connectLimit;
			for (addrinfo* address = found; address; address = address->ai_next)
			{
				const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol);
				if (fd < 0)
				{
					reason = errorText(errno);
					continue;
				}
				int result = ::connect(fd, address->ai_addr, address->ai_addrlen);
				if (result != 0 && errno == EINPROGRESS)
				{
					pollfd waiting{fd, POLLOUT, 0};
					int ready;
					do
						ready = ::poll(&waiting, 1, remainingMs(deadline));
					while (ready < 0 && errno == EINTR);
					int error = ETIMEDOUT;
					socklen_t length = sizeof(error);
					if (ready > 0)
						::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
					result = error == 0 ? 0 : -1;
					errno = error;
				}
				if (result == 0)
					return fd;
				reason = errorText(errno);
				::close(fd);
			}
			return -1;
		}

		/// A listening, non-blocking IPv4 socket and the port it got, or -1 with the reason.
		int listenOn(const std::string& address, int port, int& boundPort, std::string& reason)
		{
			sockaddr_in local{};
			local.sin_family = AF_INET;
			local.sin_port = htons(static_cast<std::uint16_t>(port));
			const std::string numeric = address == "localhost" ? "127.0.0.1" : address;
			if (numeric.empty())
				local.sin_addr.s_addr = htonl(INADDR_ANY);
			else if (::inet_pton(AF_INET, numeric.c_str(), &local.sin_addr) != 1)
			{
				reason = "\"" + address + "\" is no IPv4 address";
				return -1;
			}
			if (port < 0 || port > 65535)
			{
				reason = "port " + std::to_string(port) + " is out of range";
				return -1;
			}
			const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
			if (fd < 0)
			{
				reason = errorText(errno);
				return -1;
			}
			const int on = 1;
			::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
			if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 || ::listen(fd, 5) != 0)
			{
				reason = errorText(errno);
				::close(fd);
				return -1;
			}
			socklen_t length = sizeof(local);
			::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
			boundPort = ntohs(local.sin_port);
			return fd;
		}

		enum class WriteResult
		{
			Done,
			NotStarted,   ///< nothing written: the message did not fit within the start limit
			Failed,       ///< the socket reported an error
			Stalled       ///< part written, then the peer took nothing within the stall limit
		};

		/// True when a message may start on a writable socket: a message that fits into half the
		/// send buffer only when all of it fits now, so that a peer that stopped reading makes
		/// it fail before its first byte rather than stall half-way; a larger one at once.
		bool roomFor(int fd, std::size_t size)
		{
			int queued = 0;
			int buffer = 0;
			socklen_t length = sizeof(buffer);
			if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &length) != 0)
				return true;   // the send itself tells
			// Half of the buffer holds data, the rest the kernel's bookkeeping.
			const std::size_t half = static_cast<std::size_t>(std::max(0, buffer / 2));
			if (size > half)
				return true;
			return size <= half - std::min<std::size_t>(half, static_cast<std::size_t>(std::max(0, queued)));
		}

		WriteResult writeWhole(int fd, const unsigned char* data, std::size_t size, int& error)
		{
			const auto startDeadline = Clock::now() + sendStartLimit;
			while (true)
			{
				pollfd waiting{fd, POLLOUT, 0};
				const int ready = ::poll(&waiting, 1, 0);
				if (ready > 0 && (waiting.revents & (POLLERR | POLLHUP | POLLNVAL)))
					break;   // the send below reports the error
				const bool writable = ready > 0 && (waiting.revents & POLLOUT);
				if (writable && roomFor(fd, size))
					break;
				const int left = remainingMs(startDeadline);
				if (left == 0)
					return WriteResult::NotStarted;
				if (writable)
					std::this_thread::sleep_for(std::chrono::milliseconds(1));
				else
					::poll(&waiting, 1, std::min(50, left));
			}
			std::size_t done = 0;
			auto deadline = startDeadline;
			while (done < size)
			{
				const ssize_t sent = ::send(fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
				if (sent > 0)
				{
					done += static_cast<std::size_t>(sent);
					deadline = Clock::now() + sendStallLimit;
					continue;
				}
				if (sent < 0 && errno == EINTR)
					continue;
				if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
				{
					error = errno;
					return WriteResult::Failed;
				}
				const int left = remainingMs(deadline);
				if (left == 0)
					return done == 0 ? WriteResult::NotStarted : WriteResult::Stalled;
				pollfd waiting{fd, POLLOUT, 0};
				::poll(&waiting, 1, left);
			}
			return WriteResult::Done;
		}
	}

	/// One TCP link: its socket and whether it was found lost. Shared by the connection (while it
	/// is the current link) and its receiver thread; the socket closes with the last holder.
	/// Writes go through the connection's send mutex, under which the current link is replaced.
	struct Connection::Link
	{
		explicit Link(int descriptor)
			: fd(descriptor)
		{
		}
		~Link()
		{
			if (fd >= 0)
				::close(fd);
		}
		Link(const Link&) = delete;
		Link& operator=(const Link&) = delete;

		/// Ends both directions; a receiver waiting on the socket wakes at once.
		void shutdown() const { ::shutdown(fd, SHUT_RDWR); }

		const int fd;
		/// Set when the link is found lost (by a sender); the receiver then ends it as lost.
		std::atomic<bool> lost{false};
	};

	struct Connection::Impl
	{
		/// Guards `link` and every write on it.
		std::mutex sendMutex;
		std::shared_ptr<Link> link;

		/// Emitted with true by a receiver whose link was lost.
		SignalImpl<true, bool> linkLost;
		std::mutex reconnectMutex;
		/// Handle of the reconnect slot; made at the first opening of a server with reconnect.
		std::shared_ptr<SignalConnection> reconnectSlot;

		mutable std::mutex listenMutex;
		std::string listenAddress;
	};

	Connection::Connection(const std::string& name, const std::string& host, int port, bool isServer, bool crcCheck, bool reconnect)
		: Stream(name)
		, m_impl(std::make_unique<Impl>())
		, m_maxBodySize(defaultMaxBodySize)
		, m_host(host)
		, m_port(port)
		, m_isServer(isServer)
		, m_crcCheck(crcCheck)
		, m_reconnect(reconnect)
	{
		Compat::initializeLibrary();
		m_impl->listenAddress = defaultListenAddress();
		m_impl->linkLost.connect([this](bool) { connectionLost.emitSignal(); });
	}

	Connection::~Connection()
	{
		// Closes the link through the stream life cycle and ends the worker before any member
		// goes.
		closeForDestruction();
		std::unique_ptr<Threading::StoppableThread> acceptor, receiver;
		std::vector<std::unique_ptr<Threading::StoppableThread>> retired;
		{
			std::lock_guard<std::mutex> lock(m_threadMutex);
			m_closing = true;
			acceptor = std::move(m_acceptor);
			receiver = std::move(m_receiver);
			retired = std::move(m_retired);
		}
		acceptor.reset();
		receiver.reset();
		retired.clear();
	}

	Data::Kind Connection::kind() const { return Data::Kind::Any; }

	bool Connection::isConnected() const { return m_state.load() == Connected; }

	Connection::LinkState Connection::linkState() const { return static_cast<LinkState>(m_state.load()); }

	bool Connection::isCompatible(Data::Kind kind) const
	{
		switch (kind)
		{
		case Data::Kind::Image:
		case Data::Kind::Volume:
		case Data::Kind::ImageStream:
		case Data::Kind::TrackingStream:
		case Data::Kind::PolyDataStream:
			return true;
		default:
			return false;
		}
	}

	int Connection::boundPort() const { return m_boundPort.load(); }

	int Connection::failedSendCount() const { return m_failedSends.load(); }

	void Connection::setListenAddress(const std::string& address)
	{
		std::lock_guard<std::mutex> lock(m_impl->listenMutex);
		m_impl->listenAddress = address;
	}

	std::string Connection::listenAddress() const
	{
		std::lock_guard<std::mutex> lock(m_impl->listenMutex);
		return m_impl->listenAddress;
	}

	void Connection::setDefaultListenAddress(const std::string& address)
	{
		std::lock_guard<std::mutex> lock(g_defaultListenMutex);
		g_defaultListenAddress = address;
	}

	std::string Connection::defaultListenAddress()
	{
		std::lock_guard<std::mutex> lock(g_defaultListenMutex);
		return g_defaultListenAddress;
	}

	void Connection::setMaxBodySize(std::uint64_t bytes) { m_maxBodySize.store(std::min<std::uint64_t>(bytes, Compat::maxBodySize)); }

	std::uint64_t Connection::maxBodySize() const { return m_maxBodySize.load(); }

	// Stream hooks -----------------------------------------------------------------------------

	bool Connection::openImpl()
	{
		openConnection();
		return true;
	}

	bool Connection::closeImpl()
	{
		closeConnection();
		return true;
	}

	bool Connection::startImpl() { return true; }

	bool Connection::stopImpl() { return true; }

	Stream::WorkResult Connection::doWork() { return WorkResult{std::nullopt, false}; }

	// Filters and devices ---------------------------------------------------------------------

	void Connection::addFilter(const std::string& igtlType, const std::string& deviceName)
	{
		std::lock_guard<std::mutex> lock(m_filterMutex);
		m_filters.emplace_back(igtlType, deviceName);
	}

	void Connection::removeFilter(const std::string& igtlType, const std::string& deviceName)
	{
		std::lock_guard<std::mutex> lock(m_filterMutex);
		const auto found = std::find(m_filters.begin(), m_filters.end(), std::make_pair(igtlType, deviceName));
		if (found != m_filters.end())
			m_filters.erase(found);
	}

	std::vector<std::pair<std::string, std::string>> Connection::filters() const
	{
		std::lock_guard<std::mutex> lock(m_filterMutex);
		return m_filters;
	}

	std::set<std::pair<std::string, std::string>> Connection::getConnectedDevices() const
	{
		std::lock_guard<std::mutex> lock(m_devicesMutex);
		return m_connectedDevices;
	}

	void Connection::recordDevice(const std::string& type, const std::string& deviceName)
	{
		const std::vector<std::string> parts = String::split(deviceName, ":");
		std::pair<std::string, std::string> entry(type, parts.empty() ? std::string() : parts.front());
		std::lock_guard<std::mutex> lock(m_devicesMutex);
		if (m_connectedDevices.count(entry))
			return;
		if (m_connectedDevices.size() >= maxConnectedDevices)
		{
			if (!m_devicesCapWarned)
			{
				m_devicesCapWarned = true;
				QLM_LOG_WARN(kConnectionCategory, name() + ": more than " + std::to_string(maxConnectedDevices) +
											" different message types and device names were received; further ones are not listed.");
			}
			return;
		}
		m_connectedDevices.insert(std::move(entry));
	}

	// Threads ----------------------------------------------------------------------------------

	void Connection::replaceThread(std::unique_ptr<Threading::StoppableThread>& slot, std::unique_ptr<Threading::StoppableThread> next)
	{
		std::unique_ptr<Threading::StoppableThread> previous;
		{
			std::lock_guard<std::mutex> lock(m_threadMutex);
			previous = std::move(slot);
			slot = std::move(next);
		}
		disposeThread(std::move(previous));
	}

	void Connection::disposeThread(std::unique_ptr<Threading::StoppableThread> thread)
	{
		const std::thread::id self = std::this_thread::get_id();
		std::vector<std::unique_ptr<Threading::StoppableThread>> joinable;
		{
			std::lock_guard<std::mutex> lock(m_threadMutex);
			if (thread && thread->id() == self)
			{
				// A thread cannot join itself: another thread joins it later.
				thread->requestStop(true);
				m_retired.push_back(std::move(thread));
			}
			for (auto it = m_retired.begin(); it != m_retired.end();)
			{
				if ((*it)->id() != self)
				{
					joinable.push_back(std::move(*it));
					it = m_retired.erase(it);
				}
				else
					++it;
			}
		}
		thread.reset();
		joinable.clear();
	}

	bool Connection::installLink(std::shared_ptr<Link> link)
	{
		std::unique_ptr<Threading::StoppableThread> previous;
		{
			std::lock_guard<std::mutex> lock(m_threadMutex);
			if (m_closing)
				return false;
			{
				std::lock_guard<std::mutex> sendLock(m_impl->sendMutex);
				m_impl->link = link;
			}
			m_failedSends.store(0);
			m_state.store(Connected);
			auto receiver = std::make_unique<Threading::StoppableThread>(&Connection::receiverThread, this, link);
			previous = std::move(m_receiver);
			m_receiver = std::move(receiver);
		}
		disposeThread(std::move(previous));
		return true;
	}

	// Opening and closing ----------------------------------------------------------------------

	void Connection::openConnection()
	{
		if (m_state.load() == Connected)
		{
			QLM_LOG_ERROR(kConnectionCategory, name() + " is already connected.");
			return;
		}
		{
			std::lock_guard<std::mutex> lock(m_threadMutex);
			m_closing = false;
		}

		if (!m_isServer)
		{
			if (connectToServer())
				QLM_LOG_INFO(kConnectionCategory, name() + " is connected to the server on: " + m_host + ":" + std::to_string(m_port));
			else
				QLM_LOG_ERROR(kConnectionCategory, name() + " could not connect to the server!");
			return;
		}

		{
			std::lock_guard<std::mutex> lock(m_threadMutex);
			if (m_acceptor && m_acceptor->isRunning())
			{
				QLM_LOG_ERROR(kConnectionCategory, "Cannot run a new server. A server is already waiting for connection!");
				return;
			}
		}
		if (m_reconnect)
		{
			// Outside the thread mutex: the reconnect slot takes it while the signal is emitted.
			std::lock_guard<std::mutex> lock(m_impl->reconnectMutex);
			if (!m_impl->reconnectSlot)
				m_impl->reconnectSlot = m_impl->linkLost.connect([this](bool) { reconnectSlot(); });
		}
		replaceThread(m_acceptor, std::make_unique<Threading::StoppableThread>(&Connection::waitForClient, this, 0));
		QLM_LOG_INFO(kConnectionCategory, "Set up server on: " + m_host + ":" + std::to_string(m_port));
	}

	bool Connection::connectToServer()
	{
		if (m_isServer)
		{
			QLM_LOG_ERROR(kConnectionCategory, "OpenIGTLinkConnection::connectToServer() cannot be used for a server!");
			return false;
		}
		std::string reason;
		const int fd = connectTo(m_host, m_port, reason);
		if (fd < 0)
		{
			QLM_LOG_DEBUG(kConnectionCategory, name() + ": connecting to " + m_host + ":" + std::to_string(m_port) + " failed: " + reason);
			return false;
		}
		configureLinkSocket(fd);
		return installLink(std::make_shared<Link>(fd));
	}

	void Connection::closeConnection()
	{
		std::unique_ptr<Threading::StoppableThread> acceptor, receiver;
		bool wasDisconnected = false;
		{
			std::lock_guard<std::mutex> lock(m_threadMutex);
			m_closing = true;
			acceptor = std::move(m_acceptor);
			receiver = std::move(m_receiver);
			wasDisconnected = m_state.exchange(Disconnected) == Disconnected;
		}
		if (wasDisconnected)
			QLM_LOG_DEBUG(kConnectionCategory, name() + " was already disconnected!");
		// Threads left from a lost link are ended in either case.
		disposeThread(std::move(acceptor));
		disposeThread(std::move(receiver));

		std::shared_ptr<Link> link;
		{
			std::lock_guard<std::mutex> lock(m_impl->sendMutex);
			link = std::move(m_impl->link);
		}
		try
		{
			if (link)
				link->shutdown();
			link.reset();
		}
		catch (...)
		{
			QLM_LOG_DEBUG(kConnectionCategory, "An exception was caught in " + name() + "::closeConnection() ");
		}
		m_state.store(Disconnected);
		if (!wasDisconnected)
			QLM_LOG_INFO(kConnectionCategory, name() + " is disconnected!");
	}

	void Connection::reconnectSlot()
	{
		std::unique_ptr<Threading::StoppableThread> previous;
		{
			std::lock_guard<std::mutex> lock(m_threadMutex);
			if (m_closing)
				return;
			QLM_LOG_INFO(kConnectionCategory, "Client Disconnected on: " + name() + " Reconnection attempt");
			previous = std::move(m_acceptor);
			m_acceptor = std::make_unique<Threading::StoppableThread>(&Connection::waitForClient, this, 0);
		}
		disposeThread(std::move(previous));
	}

	// Accept loop ------------------------------------------------------------------------------

	void Connection::waitForClient(int seconds)
	{
		if (m_state.load() != Disconnected)
		{
			QLM_LOG_ERROR(kConnectionCategory, "Server cannot be created, connection is busy.");
			return;
		}
		// Port 0 lets the system choose once; later accept loops listen on the same port.
		const int port = m_port != 0 ? m_port : m_boundPort.load();
		int bound = 0;
		std::string reason;
		const int server = listenOn(listenAddress(), port, bound, reason);
		if (server < 0)
		{
			QLM_LOG_ERROR(kConnectionCategory, "Cannot create a server socket!");
			QLM_LOG_DEBUG(kConnectionCategory, name() + ": listening on port " + std::to_string(port) + " failed: " + reason);
			return;
		}
		m_boundPort.store(bound);
		QLM_LOG_INFO(kConnectionCategory, "Waiting for connection on port: " + std::to_string(bound) + "...");

		double budget = seconds == 0 ? 2147483647.0 : static_cast<double>(seconds);
		std::int32_t expected = Disconnected;
		if (!m_state.compare_exchange_strong(expected, WaitingForClient))
		{
			::close(server);
			QLM_LOG_ERROR(kConnectionCategory, "Server cannot be created, connection is busy.");
			return;
		}

		while (seconds >= 0 && m_state.load() == WaitingForClient)
		{
			pollfd waiting{server, POLLIN, 0};
			int client = -1;
			if (::poll(&waiting, 1, loopWaitMs) > 0)
				client = ::accept4(server, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
			if (Threading::StoppableThread::isStopRequested())
			{
				if (client >= 0)
					::close(client);
				::close(server);
				return;
			}
			budget -= 0.1;
			if (client >= 0 && m_state.load() == Connected)
			{
				QLM_LOG_WARN(kConnectionCategory, name() + ": a connection request was ignored. Disconnect the socket from previous device before connecting to a new device.");
				::close(client);
				continue;
			}
			if (client >= 0)
			{
				// One peer at a time: nobody else is accepted until a new accept loop runs.
				::close(server);
				configureLinkSocket(client);
				QLM_LOG_INFO(kConnectionCategory, name() + " is connected now.");
				if (!installLink(std::make_shared<Link>(client)))
					return;
				try
				{
					clientConnected.emitSignal();
				}
				catch (const std::exception& e)
				{
					QLM_LOG_ERROR(kConnectionCategory, name() + ": a receiver of the client connection failed: " + e.what());
				}
				catch (...)
				{
					QLM_LOG_ERROR(kConnectionCategory, name() + ": a receiver of the client connection failed.");
				}
				return;
			}
			if (budget < 0.0)
				break;
		}
		::close(server);
		{
			std::lock_guard<std::mutex> lock(m_threadMutex);
			if (m_closing)
				return;
		}
		expected = WaitingForClient;
		m_state.compare_exchange_strong(expected, Disconnected);
		QLM_LOG_ERROR(kConnectionCategory, name() + "... could not connect to a client.");
	}

	// Receive loop -----------------------------------------------------------------------------

	void Connection::announce(igtl::MessageBase& message, const std::string& deviceName, double timestampSeconds, const MessageMetadata* metadata)
	{
		const std::vector<std::string> parts = String::split(deviceName, ":");
		const std::string device = parts.empty() ? std::string() : parts[0];
		const std::string item = parts.size() > 1 ? parts[1] : device;
		const std::chrono::system_clock::time_point arrival = std::chrono::system_clock::now();
		const ParsedMessage parsed{&message, device, item, arrival, timestampSeconds * 1000.0, metadata};
		try
		{
			messageReceived.emitSignal(parsed);
		}
		catch (const std::exception& e)
		{
			QLM_LOG_ERROR(kConnectionCategory, name() + ": a receiver of a " + Compat::GetMessageType(message) + " message failed: " + e.what());
		}
		catch (...)
		{
			QLM_LOG_ERROR(kConnectionCategory, name() + ": a receiver of a " + Compat::GetMessageType(message) + " message failed.");
		}
	}

	void Connection::receiverThread(std::shared_ptr<Link> link)
	{
		if (m_state.load() != Connected)
		{
			QLM_LOG_ERROR(kConnectionCategory, name() + ": Cannot receive messages, sockets are not connected!");
			return;
		}
		QLM_LOG_INFO(kConnectionCategory, "Receiver thread initialize");

		/// What the decoder reports, turned into announcements and log messages.
		class Reports : public ReceiveDecoder::Sink
		{
		public:
			explicit Reports(Connection& connection)
				: m_connection(connection)
			{
			}
			void headerReceived(const ReceivedHeader& header) override { m_connection.recordDevice(header.type, header.deviceName); }
			void messageDecoded(const ReceivedHeader& header, igtl::MessageBase& message) override
			{
				m_connection.announce(message, header.deviceName, header.timestampSeconds(), header.version == 2 ? &header.metadata : nullptr);
			}
			void messageDropped(const ReceivedHeader& header, const std::string& reason) override
			{
				QLM_LOG_ERROR("OpenIGTLinkImageStream", "receiveMsg: could not receive message body!");
				QLM_LOG_ERROR(kConnectionCategory, m_connection.name() + ": dropped a " + header.type + " message of device \"" + printableText(header.deviceName) +
											 "\": " + reason);
			}
			void frameSkipped(const ReceivedHeader& header, ReceiveDecoder::SkipReason reason) override
			{
				if (reason != ReceiveDecoder::SkipReason::NewerHeaderVersion || m_warnedVersion)
					return;
				m_warnedVersion = true;
				QLM_LOG_WARN(kConnectionCategory, m_connection.name() + ": skipped a " + header.type + " message of device \"" + printableText(header.deviceName) +
											"\" with header version " + std::to_string(header.version) +
											", which is not read (versions 1 and 2 are); later ones on this link are skipped without a message.");
			}

		private:
			Connection& m_connection;
			bool m_warnedVersion = false;
		};

		bool lost = false;
		try
		{
			ReceiveDecoder decoder(m_crcCheck, maxBodySize());
			Reports reports(*this);
			auto lastByte = Clock::now();
			// The link is found lost by the peer (closed, reset), the bytes (a broken header, a
			// stalled frame) or a sender (link->lost).
			auto endAsLost = [&] {
				lost = true;
				link->lost.store(true);
			};
			auto describeFrame = [&]() -> std::string {
				if (const ReceivedHeader* header = decoder.currentHeader())
					return "the " + header->type + " message body of device \"" + printableText(header->deviceName) + "\" (" +
						   std::to_string(decoder.bodyBytesDone()) + " of " + std::to_string(header->bodySize) + " bytes)";
				return "a message header";
			};

			while (!Threading::StoppableThread::isStopRequested() && !link->lost.load())
			{
				pollfd waiting{link->fd, POLLIN, 0};
				const int ready = ::poll(&waiting, 1, loopWaitMs);
				const int pollError = errno;
				if (ready == 0 || (ready < 0 && pollError == EINTR))
				{
					if (decoder.midFrame() && Clock::now() - lastByte > frameStallLimit)
					{
						QLM_LOG_ERROR(kConnectionCategory, name() + ": no byte of " + describeFrame() + " arrived for 2 s; closing the link.");
						endAsLost();
					}
					continue;
				}
				const ReceiveDecoder::Window window = ready > 0 ? decoder.window() : ReceiveDecoder::Window{};
				const ssize_t received = ready > 0 ? ::recv(link->fd, window.data, window.size, MSG_DONTWAIT) : -1;
				const int error = ready > 0 ? errno : pollError;
				if (received > 0)
				{
					lastByte = Clock::now();
					if (!decoder.commit(static_cast<std::size_t>(received), reports))
					{
						QLM_LOG_ERROR(kConnectionCategory, name() + ": received a broken message header: " + decoder.error() + "; closing the link.");
						endAsLost();
					}
					continue;
				}
				if (received < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR))
					continue;
				if (link->lost.load())
					break;   // ended by a sender; it said why
				if (received < 0)
					QLM_LOG_DEBUG(kConnectionCategory, name() + ": connection error: " + errorText(error));
				if (received < 0 && (error == EBADF || error == ENOTSOCK))
					QLM_LOG_INFO(kConnectionCategory, "Corrupted data on socket");
				else
				{
					if (decoder.midFrame())
						QLM_LOG_INFO(kConnectionCategory, "Corrupted data on socket");
					QLM_LOG_WARN(kConnectionCategory, name() + ": Connection is terminated.");
				}
				endAsLost();
			}
			lost = lost || link->lost.load();
		}
		catch (const std::exception& e)
		{
			QLM_LOG_ERROR(kConnectionCategory, name() + ": receiving failed: " + e.what() + "; closing the link.");
			lost = true;
		}
		catch (...)
		{
			QLM_LOG_ERROR(kConnectionCategory, name() + ": receiving failed; closing the link.");
			lost = true;
		}

		// Exit steps: a finished accept thread is joined, the socket closed, the state set, and a
		// lost link announced. A link that a newer one replaced meanwhile changes nothing.
		QLM_LOG_INFO(kConnectionCategory, "Thread closing");
		std::unique_ptr<Threading::StoppableThread> acceptor;
		{
			std::lock_guard<std::mutex> lock(m_threadMutex);
			if (m_acceptor && !m_acceptor->isRunning())
				acceptor = std::move(m_acceptor);
		}
		disposeThread(std::move(acceptor));

		link->shutdown();
		bool current = false;
		{
			std::lock_guard<std::mutex> lock(m_impl->sendMutex);
			current = m_impl->link == link;
			if (current)
				m_impl->link.reset();
		}
		link.reset();
		if (!current)
			return;
		m_state.store(Disconnected);
		if (!lost)
			return;
		try
		{
			m_impl->linkLost.emitSignal(true);
		}
		catch (const std::exception& e)
		{
			QLM_LOG_ERROR(kConnectionCategory, name() + ": a receiver of the lost connection failed: " + e.what());
		}
		catch (...)
		{
			QLM_LOG_ERROR(kConnectionCategory, name() + ": a receiver of the lost connection failed.");
		}
	}

	// Sending ----------------------------------------------------------------------------------

	void Connection::endLinkFromSender(const std::shared_ptr<Link>& link)
	{
		link->lost.store(true);
		m_state.store(Disconnected);
		link->shutdown();
	}

	bool Connection::sendMessage(igtl::MessageBase& message)
	{
		if (m_state.load() != Connected)
			return false;
		std::lock_guard<std::mutex> lock(m_impl->sendMutex);
		const std::shared_ptr<Link> link = m_impl->link;
		if (!link || link->lost.load() || m_state.load() != Connected)
			return false;

		message.Pack();
		const auto* data = static_cast<const unsigned char*>(Compat::GetBufferPointer(message));
		const int size = Compat::GetBufferSize(message);
		int error = 0;
		const WriteResult result = data && size > 0 ? writeWhole(link->fd, data, static_cast<std::size_t>(size), error) : WriteResult::NotStarted;
		if (result == WriteResult::Done)
		{
			m_failedSends.store(0);
			return true;
		}
		if (m_state.load() != Connected || link->lost.load())
		{
			// The link is being ended by someone else meanwhile (a close of this connection
			// shuts the socket down under a send in flight; another sender or the receiver
			// found it lost), and that one says why: this send just did not make it.
			QLM_LOG_DEBUG(kConnectionCategory, name() + ": a " + Compat::GetMessageType(message) + " message was not sent: the link is closing.");
			return false;
		}
		const int failures = ++m_failedSends;
		switch (result)
		{
		case WriteResult::Failed:
			QLM_LOG_ERROR(kConnectionCategory, name() + ": sending a " + Compat::GetMessageType(message) + " message failed (" + errorText(error) + "); closing the link.");
			endLinkFromSender(link);
			break;
		case WriteResult::Stalled:
			QLM_LOG_ERROR(kConnectionCategory, name() + ": the peer took no byte of a " + Compat::GetMessageType(message) +
										 " message for 2 s after it was started; closing the link.");
			endLinkFromSender(link);
			break;
		default:
			QLM_LOG_DEBUG(kConnectionCategory, name() + ": a " + Compat::GetMessageType(message) + " message could not be sent within 1 s.");
			if (failures > failedSendLimit)
			{
				QLM_LOG_ERROR(kConnectionCategory, name() + ": " + std::to_string(failures) + " sends in a row failed; closing the link.");
				endLinkFromSender(link);
			}
			break;
		}
		return false;
	}
}
