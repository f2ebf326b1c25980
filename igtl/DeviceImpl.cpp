#include "igtl/DeviceImpl.h"

#include "host/core/SignalConnection.h"
#include "igtl/Connection.h"

#include <utility>

namespace Quellmar::IGTL
{
	void CallbackOwner::end()
	{
		if (m_callingThread.load() == std::this_thread::get_id())
		{
			// Inside a call of this owner: this thread holds m_mutex already.
			m_alive = false;
			return;
		}
		std::lock_guard<std::mutex> lock(m_mutex);
		m_alive = false;
	}

	bool CallbackOwner::runIfAlive(const std::function<void()>& call)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (!m_alive)
			return false;
		struct CallingThread
		{
			std::atomic<std::thread::id>& id;
			explicit CallingThread(std::atomic<std::thread::id>& held)
				: id(held)
			{
				id = std::this_thread::get_id();
			}
			~CallingThread() { id = std::thread::id(); }
		} calling(m_callingThread);
		call();
		return true;
	}

	namespace
	{
		void disconnectHandle(std::shared_ptr<SignalConnection>& handle)
		{
			if (handle)
				handle->disconnect();
			handle.reset();
		}
	}

	DeviceImpl::DeviceImpl(Connection* connection, const std::string& deviceName, const std::string& igtlType)
		: DeviceImpl(connection, deviceName, igtlType, nullptr)
	{
	}

	DeviceImpl::DeviceImpl(Connection* connection, const std::string& deviceName, const std::string& igtlType, std::shared_ptr<CallbackOwner> owner)
		: m_connection(connection)
		, m_owner(std::move(owner))
		, m_deviceName(deviceName)
		, m_igtlType(igtlType)
	{
		if (!m_owner)
		{
			m_ownOwner = std::make_shared<CallbackOwner>();
			m_owner = m_ownOwner;
		}
		bindConnection();
	}

	DeviceImpl::DeviceImpl(const DeviceImpl& other)
		: m_connection(other.m_connection.load())
		, m_callback(other.m_callback)
		, m_callbackOwner(other.m_callbackOwner)
		, m_deviceName(other.m_deviceName)
		, m_igtlType(other.m_igtlType)
	{
		m_ownOwner = std::make_shared<CallbackOwner>();
		m_owner = m_ownOwner;
		bindConnection();
		if (m_callback)
		{
			if (Connection* connection = m_connection.load())
				connectCallback(connection);
		}
		else
			m_callbackOwner.reset();
	}

	DeviceImpl& DeviceImpl::operator=(const DeviceImpl& other)
	{
		if (this == &other)
			return *this;
		unbindConnection();
		m_connection.store(other.m_connection.load());
		m_deviceName = other.m_deviceName;
		m_igtlType = other.m_igtlType;
		bindConnection();
		m_callback = Callback();
		m_callbackOwner.reset();
		if (other.m_callback)
		{
			m_callback = other.m_callback;
			m_callbackOwner = other.m_callbackOwner;
			if (Connection* connection = m_connection.load())
				connectCallback(connection);
		}
		return *this;
	}

	DeviceImpl::DeviceImpl(DeviceImpl&& other)
	{
		*this = std::move(other);
	}

	DeviceImpl& DeviceImpl::operator=(DeviceImpl&& other)
	{
		if (this == &other)
			return *this;
		unbindConnection();
		// The source's slots refer to the source: they are disconnected there and made again
		// for this object; the filter pair stays registered and now belongs to this binding.
		const bool callbackConnected = other.m_callbackConnection && other.m_callbackConnection->isConnected();
		other.disconnectHandles();
		Connection* registered = other.m_registeredWith.exchange(nullptr);
		Connection* connection = other.m_connection.exchange(nullptr);
		const bool bound = other.m_bound.exchange(false);
		m_deviceName = std::move(other.m_deviceName);
		m_igtlType = std::move(other.m_igtlType);
		m_callback = std::move(other.m_callback);
		other.m_callback = Callback();
		m_callbackOwner = std::move(other.m_callbackOwner);
		m_owner = other.m_owner;
		m_ownOwner = std::move(other.m_ownOwner);
		m_connection.store(connection);
		m_registeredWith.store(registered);
		m_bound.store(bound);
		if (registered)
		{
			m_stateConnection = registered->signalStateChanged.connect([this](Stream::StateChange change) {
				if (change.newState == Stream::Closed)
					onConnectionDeleted();
			});
			m_deletedConnection = registered->signalDeleted.connect([this](const Data*) { onConnectionDestroyed(); });
			if (callbackConnected && m_callback)
				connectCallback(registered);
		}
		return *this;
	}

	DeviceImpl::~DeviceImpl()
	{
		unbindConnection();
		if (m_ownOwner)
			m_ownOwner->end();
	}

	void DeviceImpl::bindConnection()
	{
		Connection* connection = m_connection.load();
		if (!connection)
			return;
		// Registrations left on an earlier connection object go first.
		if (m_registeredWith.load())
			unbindConnection();
		connection->addFilter(m_igtlType, m_deviceName);
		disconnectHandle(m_stateConnection);
		m_stateConnection = connection->signalStateChanged.connect([this](Stream::StateChange change) {
			if (change.newState == Stream::Closed)
				onConnectionDeleted();
		});
		disconnectHandle(m_deletedConnection);
		m_deletedConnection = connection->signalDeleted.connect([this](const Data*) { onConnectionDestroyed(); });
		m_registeredWith.store(connection);
		{
			std::unique_lock<std::shared_mutex> lock(m_connectionMutex);
			m_connection.store(connection);
		}
		m_bound.store(true);
	}

	void DeviceImpl::unbindConnection()
	{
		Connection* registered = m_registeredWith.exchange(nullptr);
		{
			std::unique_lock<std::shared_mutex> lock(m_connectionMutex);
			m_connection.store(nullptr);
		}
		// Disconnecting waits for a running emission, so no lock of ours is held meanwhile.
		disconnectHandles();
		m_callback = Callback();
		m_callbackOwner.reset();
		if (registered)
			registered->removeFilter(m_igtlType, m_deviceName);
	}

	void DeviceImpl::onConnectionDeleted()
	{
		m_bound.exchange(false);
		std::unique_lock<std::shared_mutex> lock(m_connectionMutex);
		m_connection.store(nullptr);
	}

	void DeviceImpl::onConnectionDestroyed()
	{
		onConnectionDeleted();
		// Its signals are gone with it (our handles are disconnected); nothing is called on it again.
		m_registeredWith.store(nullptr);
	}

	void DeviceImpl::disconnectHandles()
	{
		disconnectHandle(m_callbackConnection);
		disconnectHandle(m_stateConnection);
		disconnectHandle(m_deletedConnection);
	}

	void DeviceImpl::connectCallback(Connection* connection)
	{
		disconnectHandle(m_callbackConnection);
		if (!m_callback)
			return;
		Callback callback = m_callback;
		std::shared_ptr<CallbackOwner> owner = m_callbackOwner;
		m_callbackConnection = connection->messageReceived.connect([callback, owner](const ParsedMessage& message) {
			if (owner)
				owner->runIfAlive([&] { callback(message); });
			else
				callback(message);
		});
	}

	bool DeviceImpl::addCallback(const Callback& callback)
	{
		Connection* connection = m_connection.load();
		if (!connection)
			return false;
		m_callback = callback;
		m_callbackOwner = callback ? m_owner : nullptr;
		connectCallback(connection);
		return true;
	}

	bool DeviceImpl::removeCallback()
	{
		disconnectHandle(m_callbackConnection);
		m_callback = Callback();
		m_callbackOwner.reset();
		return true;
	}

	Connection* DeviceImpl::connection() const
	{
		if (!m_bound.load())
			return nullptr;
		return m_connection.load();
	}

	bool DeviceImpl::sendMessage(igtl::MessageBase& message) const
	{
		std::shared_lock<std::shared_mutex> lock(m_connectionMutex);
		Connection* connection = m_connection.load();
		if (!connection)
			return false;
		return connection->sendMessage(message);
	}

	void DeviceImpl::setCallbackOwner(std::shared_ptr<CallbackOwner> owner)
	{
		m_owner = std::move(owner);
	}
}
