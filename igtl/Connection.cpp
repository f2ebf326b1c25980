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
#include <thread>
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
	{
		Compat::initializeLibrary();
		m_impl->listenAddress = defaultListenAddress();
		m_impl->linkLost.connect([this](bool) { connectionLost.emitSignal(); });
	}

	Connection::~Connection()
	{
		// A slot may be destroying the connection on the receiver or accept thread: from here on
		// that thread, once the slot returns, leaves without touching the connection. The close
		// below does not wait for it (it runs a slot), and its own thread object detaches.
		m_gone->store(true);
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
		// Each is asked to stop and joined, except the calling thread's own.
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
			const auto runsSlots = [this](std::thread::id id) { return std::find(m_inSlots.begin(), m_inSlots.end(), id) != m_inSlots.end(); };
			if (thread && (thread->id() == self || runsSlots(thread->id())))
			{
				// A thread cannot join itself, and one running a slot may be waiting for this
				// very call (a slot that closes the stream and waits): it stops after the slot,
				// and another thread joins it later.
				thread->requestStop(true);
				m_retired.push_back(std::move(thread));
			}
			for (auto it = m_retired.begin(); it != m_retired.end();)
			{
				if ((*it)->id() != self && !runsSlots((*it)->id()))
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

	void Connection::enterSlots()
	{
		std::lock_guard<std::mutex> lock(m_threadMutex);
		m_inSlots.push_back(std::this_thread::get_id());
	}

	void Connection::leaveSlots(const std::atomic<bool>& gone)
	{
		if (gone.load())
			return;
		std::lock_guard<std::mutex> lock(m_threadMutex);
		const auto found = std::find(m_inSlots.begin(), m_inSlots.end(), std::this_thread::get_id());
		if (found != m_inSlots.end())
			m_inSlots.erase(found);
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
}
