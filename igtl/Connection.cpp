#include "igtl/Connection.h"

#include "igtl/ConnectionDetail.h"
#include "igtl/IgtlCompat.h"
#include "igtl/ReceiveDecoder.h"

#include "host/core/Log.h"
#include "host/core/StoppableThread.h"
#include "host/core/StringUtils.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Quellmar::IGTL
{
	using namespace ConnectionDetail;

	namespace
	{
		std::mutex g_defaultListenMutex;
		std::string g_defaultListenAddress;
	}

	Connection::Connection(const std::string& name, const std::string& host, int port, bool isServer, bool crcCheck, bool reconnect)
		: Stream(name)
		, m_impl(std::make_unique<Impl>())
		, m_maxBodySize(defaultMaxBodySize)
		, m_host(host)
		, m_port(port)
		, m_isServer(isServer)
		, m_crcCheck(crcCheck)
		, m_reconnect(reconnect)
		, m_linkCallbacks("OpenIGTLink connection '" + name + "'")
	{
		Compat::initializeLibrary();
		m_impl->listenAddress = defaultListenAddress();
	}

	Connection::~Connection()
	{
		// Closes the link through the stream life cycle and ends the worker before any member
		// goes.
		closeForDestruction();
		// What a connection opened without its stream still has. No callback begins any more, and
		// one under way on another thread is waited for: its slot returns into this object.
		// Destroyed in one of its own callbacks, the link thread that runs it ends by itself once
		// the slot has returned, touching nothing of the connection.
		m_linkCallbacks.shut();
		m_linkCallbacks.endThreads();
		// The socket is shut down before the join: a link thread waiting on it wakes at once.
		dropLink();
		m_linkCallbacks.joinEndedForDestruction();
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

	// The link ----------------------------------------------------------------------------------

	bool Connection::installLink(const std::shared_ptr<Link>& link, bool onLinkThread)
	{
		std::lock_guard<std::mutex> lock(m_impl->sendMutex);
		// A close ends the link thread before it takes the link under this mutex: a client
		// accepted after that is not linked.
		if (onLinkThread && Threading::StoppableThread::isStopRequested())
			return false;
		m_impl->link = link;
		m_failedSends.store(0);
		m_state.store(Connected);
		return true;
	}

	bool Connection::dropLink()
	{
		std::shared_ptr<Link> link;
		bool wasDisconnected = false;
		{
			std::lock_guard<std::mutex> lock(m_impl->sendMutex);
			link = std::move(m_impl->link);
			wasDisconnected = m_state.exchange(Disconnected) == Disconnected;
		}
		// A link thread waiting on the socket wakes at once; the socket closes with its last holder.
		if (link)
		{
			link->closing.store(true);
			link->shutdown();
		}
		return !wasDisconnected;
	}

	void Connection::startLinkThread(std::shared_ptr<Link> link)
	{
		m_linkCallbacks.startThread([this, link = std::move(link)]() mutable {
			if (link)
				receive(std::move(link));
			else
				serverThread();
		});
	}

	void Connection::serverThread()
	{
		while (true)
		{
			std::shared_ptr<Link> link = acceptClient();
			if (!link || !announceEvent(clientConnected, "the client connection"))
				return;
			if (receive(std::move(link)) != LinkEnd::Lost)
				return;
			// A close while the loss was announced ends the thread: it does not listen again.
			if (!m_reconnect || Threading::StoppableThread::isStopRequested())
				return;
			QLM_LOG_INFO(kConnectionCategory, "Client Disconnected on: " + name() + " Reconnection attempt");
		}
	}

	bool Connection::announceEvent(SignalImpl<true>& signal, const char* what)
	{
		std::string failure;
		if (!emitThrough(m_linkCallbacks, [&] { signal.emitSignal(); }, failure))
			return false;
		if (!failure.empty())
			QLM_LOG_ERROR(kConnectionCategory, name() + ": a receiver of " + what + " failed" + failure);
		return true;
	}

	// Opening and closing ----------------------------------------------------------------------

	void Connection::openConnection()
	{
		const LinkState state = linkState();
		if (state == Connected)
		{
			QLM_LOG_ERROR(kConnectionCategory, name() + " is already connected.");
			return;
		}
		if (m_isServer && state == WaitingForClient)
		{
			QLM_LOG_ERROR(kConnectionCategory, "Cannot run a new server. A server is already waiting for connection!");
			return;
		}
		// The link thread of an earlier link (lost, or closed from one of its callbacks) ends
		// first; it is left for later when it is the calling thread or still runs a callback (the
		// one that closed the connection, say): an opening never waits for that callback. Such a
		// thread passes nothing more and touches nothing of the new link.
		m_linkCallbacks.endThreads();
		m_linkCallbacks.joinEndedForStart();
		m_linkCallbacks.open();

		if (!m_isServer)
		{
			if (connectToServer())
				QLM_LOG_INFO(kConnectionCategory, name() + " is connected to the server on: " + m_host + ":" + std::to_string(m_port));
			else
				QLM_LOG_ERROR(kConnectionCategory, name() + " could not connect to the server!");
			return;
		}
		startLinkThread(nullptr);
		QLM_LOG_INFO(kConnectionCategory, "Set up server on: " + m_host + ":" + std::to_string(m_port));
	}

	void Connection::closeConnection()
	{
		// The link thread is ended first, so that one leaving a callback meanwhile does not go
		// on (a server would listen again). Then no callback begins; one under way on another
		// thread is waited for, unless it waits for an end (it asked for a close of the stream,
		// say), and the calling thread's own returns into code that touches nothing more.
		m_linkCallbacks.endThreads();
		m_linkCallbacks.close();
		const bool wasLinked = dropLink();
		if (!wasLinked)
			QLM_LOG_DEBUG(kConnectionCategory, name() + " was already disconnected!");
		// Joined unless it is the calling thread or runs a callback that waits for an end: then
		// the next opening or the destructor joins it.
		m_linkCallbacks.joinEnded();
		if (wasLinked)
			QLM_LOG_INFO(kConnectionCategory, name() + " is disconnected!");
	}
}
