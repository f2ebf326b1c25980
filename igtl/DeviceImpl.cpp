#include "igtl/DeviceImpl.h"

#include "host/core/SignalConnection.h"
#include "igtl/Connection.h"

#include <algorithm>
#include <utility>

namespace Quellmar::IGTL
{
	/// One added callback, shared by the binding and the slot that runs it.
	struct DeviceImpl::Registration
	{
		Registration(Callback call, Threading::CallbackGate::Ref deviceGate)
			: callback(std::move(call))
			, gate(std::move(deviceGate))
		{
		}

		/// Refers to a device; runs inside a pass of that device's gate.
		const Callback callback;
		const Threading::CallbackGate::Ref gate;
		/// The slot on the connection's `messageReceived`; set right after it was connected, before
		/// `removed` can be set.
		std::shared_ptr<SignalConnection> slot;
		/// Set when the callback was removed (before the gate is closed): its slot runs nothing any
		/// more, also once the gate is open again for a newer callback, and disconnects itself.
		std::atomic<bool> removed{false};
	};

	namespace
	{
		void disconnectHandle(std::shared_ptr<SignalConnection>& handle)
		{
			if (handle)
				handle->disconnect();
			handle.reset();
		}

		Threading::CallbackGate* makeOwnGate(std::unique_ptr<Threading::CallbackGate>& own, const std::string& deviceName)
		{
			own = std::make_unique<Threading::CallbackGate>("OpenIGTLink device binding '" + deviceName + "'");
			return own.get();
		}
	}

	DeviceImpl::DeviceImpl(Connection* connection, const std::string& deviceName, const std::string& igtlType)
		: m_connection(connection)
		, m_deviceName(deviceName)
		, m_igtlType(igtlType)
	{
		m_gate = makeOwnGate(m_ownGate, m_deviceName);
		bindConnection();
	}

	DeviceImpl::DeviceImpl(Connection* connection, const std::string& deviceName, const std::string& igtlType, Threading::CallbackGate& gate)
		: m_connection(connection)
		, m_gate(&gate)
		, m_deviceName(deviceName)
		, m_igtlType(igtlType)
	{
		bindConnection();
	}

	DeviceImpl::DeviceImpl(const DeviceImpl& other)
		: m_connection(other.m_connection.load())
		, m_deviceName(other.m_deviceName)
		, m_igtlType(other.m_igtlType)
	{
		m_gate = makeOwnGate(m_ownGate, m_deviceName);
		bindConnection();
		Connection* connection = m_connection.load();
		if (other.m_callback && connection)
			connectCallback(connection, std::make_shared<Registration>(other.m_callback->callback, other.m_callback->gate));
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
		Connection* connection = m_connection.load();
		if (other.m_callback && connection)
			connectCallback(connection, std::make_shared<Registration>(other.m_callback->callback, other.m_callback->gate));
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
		// The source's state and deletion slots refer to the source: they are disconnected there
		// and made again for this object. The filter pair and the callback slots (which refer to
		// their registration only) stay and now belong to this binding.
		disconnectHandle(other.m_stateConnection);
		disconnectHandle(other.m_deletedConnection);
		Connection* registered = other.m_registeredWith.exchange(nullptr);
		Connection* connection = other.m_connection.exchange(nullptr);
		const bool bound = other.m_bound.exchange(false);
		m_deviceName = std::move(other.m_deviceName);
		m_igtlType = std::move(other.m_igtlType);
		m_callback = std::move(other.m_callback);
		m_removedSlots = std::move(other.m_removedSlots);
		other.m_removedSlots.clear();
		m_ownGate = std::move(other.m_ownGate);
		m_gate = other.m_gate;
		// The source keeps a gate for what it is given later.
		other.m_gate = makeOwnGate(other.m_ownGate, m_deviceName);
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
		}
		return *this;
	}

	DeviceImpl::~DeviceImpl()
	{
		// A gate of its own first: no callback added through it begins any more.
		if (m_ownGate)
			m_ownGate->shut();
		unbindConnection();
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
		if (m_callback)
		{
			// The slot may read its handle on the link thread once `removed` is set: it stays as it is.
			m_callback->removed.store(true, std::memory_order_release);
			std::shared_ptr<SignalConnection> slot = m_callback->slot;
			disconnectHandle(slot);
			m_callback.reset();
		}
		for (std::shared_ptr<SignalConnection>& slot : m_removedSlots)
			disconnectHandle(slot);
		m_removedSlots.clear();
		disconnectHandle(m_stateConnection);
		disconnectHandle(m_deletedConnection);
	}

	void DeviceImpl::connectCallback(Connection* connection, std::shared_ptr<Registration> registration)
	{
		if (!registration->callback)
			return;
		m_callback = registration;
		registration->slot = connection->messageReceived.connect([registration](const ParsedMessage& message) {
			{
				Threading::CallbackGate::Pass pass(registration->gate);
				// A removal before a close and an opening of the gate since: the pass's view of the
				// gate makes the removal visible.
				std::atomic_thread_fence(std::memory_order_acquire);
				if (pass && !registration->removed.load(std::memory_order_acquire))
				{
					registration->callback(message);
					return;
				}
			}
			// Removed: the slot goes here, on the thread that emits, where the disconnect waits for
			// nothing.
			if (registration->removed.load(std::memory_order_acquire))
				registration->slot->disconnect();
		});
	}

	bool DeviceImpl::addCallback(const Callback& callback)
	{
		Connection* connection = m_connection.load();
		if (!connection)
			return false;
		removeCallback();
		if (!callback)
			return true;
		m_gate->open();
		connectCallback(connection, std::make_shared<Registration>(callback, m_gate->ref()));
		return true;
	}

	bool DeviceImpl::removeCallback()
	{
		const std::shared_ptr<Registration> removed = std::move(m_callback);
		m_callback.reset();
		if (!removed)
			return true;
		removed->removed.store(true, std::memory_order_release);
		// Nothing of the device the callback refers to begins from now on; a call under way on
		// another thread is waited for unless it waits for an end. A copy's inherited callback
		// refers to its source, whose gate stays as it is.
		if (removed->gate == m_gate->ref())
			m_gate->close();
		// Its slot disconnects itself at the next message; what is left goes when the binding is
		// unbound. Slots that went already are forgotten here, so that the list stays short.
		m_removedSlots.erase(std::remove_if(m_removedSlots.begin(), m_removedSlots.end(),
											[](const std::shared_ptr<SignalConnection>& slot) { return !slot->isConnected(); }),
							 m_removedSlots.end());
		m_removedSlots.push_back(removed->slot);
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

	void DeviceImpl::setCallbackGate(Threading::CallbackGate& gate) { m_gate = &gate; }
}
