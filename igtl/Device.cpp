#include "igtl/Device.h"

#include "igtl/DeviceImpl.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace Quellmar::IGTL
{
	std::uint64_t truncatedMilliseconds(double milliseconds)
	{
		if (!(milliseconds > 0.0))
			return 0;
		if (milliseconds >= 18446744073709551615.0)
			return std::numeric_limits<std::uint64_t>::max();
		return static_cast<std::uint64_t>(milliseconds);
	}

	Device::Device(Connection* connection, std::string deviceName, std::string igtlType, const std::vector<std::string>& supportedTypes)
		: m_supportedTypes(supportedTypes)
		, m_igtlType(std::move(igtlType))
		, m_deviceName(std::move(deviceName))
		, m_connection(connection)
		, m_deviceCallbacks("OpenIGTLink device '" + m_deviceName + "'")
	{
		m_impl = std::make_unique<DeviceImpl>(m_connection, m_deviceName, m_igtlType, m_deviceCallbacks);
	}

	Device::Device(const Device& other)
		: m_supportedTypes(other.m_supportedTypes)
		, m_igtlType(other.m_igtlType)
		, m_deviceName(other.m_deviceName)
		, m_connection(other.m_connection)
		, m_deviceCallbacks("OpenIGTLink device '" + m_deviceName + "'")
	{
		// A source without binding gives a copy without binding.
		if (other.m_impl)
		{
			m_impl = std::make_unique<DeviceImpl>(*other.m_impl);
			m_impl->setCallbackGate(m_deviceCallbacks);
		}
	}

	Device& Device::operator=(const Device& other)
	{
		if (this == &other)
			return *this;
		m_igtlType = other.m_igtlType;
		m_supportedTypes = other.m_supportedTypes;
		m_deviceName = other.m_deviceName;
		m_connection = other.m_connection;
		if (!other.m_impl)
			m_impl.reset();
		else if (m_impl)
			*m_impl = *other.m_impl;
		else
		{
			m_impl = std::make_unique<DeviceImpl>(*other.m_impl);
			m_impl->setCallbackGate(m_deviceCallbacks);
		}
		return *this;
	}

	Device::Device(Device&& other)
		: m_supportedTypes(std::move(other.m_supportedTypes))
		, m_igtlType(std::move(other.m_igtlType))
		, m_deviceName(std::move(other.m_deviceName))
		, m_connection(other.m_connection)
		, m_impl(std::move(other.m_impl))
		, m_deviceCallbacks("OpenIGTLink device '" + m_deviceName + "'")
	{
		// The binding's callback keeps calling the source while the source lives; callbacks added
		// from now on belong to this device.
		if (m_impl)
			m_impl->setCallbackGate(m_deviceCallbacks);
	}

	Device& Device::operator=(Device&& other)
	{
		if (this == &other)
			return *this;
		m_impl.reset();
		m_supportedTypes = std::move(other.m_supportedTypes);
		m_igtlType = std::move(other.m_igtlType);
		m_deviceName = std::move(other.m_deviceName);
		m_connection = other.m_connection;
		m_impl = std::move(other.m_impl);
		if (m_impl)
			m_impl->setCallbackGate(m_deviceCallbacks);
		return *this;
	}

	Device::~Device() { releaseBinding(); }

	void Device::releaseBinding()
	{
		// No callback that refers to this device, a copy's included, begins any more; one under
		// way on another thread is waited for, and the calling thread's own (a slot destroys the
		// device) returns touching nothing of it. Then the binding's slots are disconnected.
		m_deviceCallbacks.shut();
		m_impl.reset();
	}

	bool Device::isCompatible(const std::string& igtlType) const
	{
		return std::find(m_supportedTypes.begin(), m_supportedTypes.end(), igtlType) != m_supportedTypes.end();
	}

	bool Device::isConnected() const { return m_impl && m_impl->connection() != nullptr; }

	void Device::resetConnection() { m_impl.reset(); }

	DataDevice::~DataDevice() = default;

	bool DataDevice::emitDataReceived()
	{
		return deviceGate().call([this] { signalDataReceived.emitSignal(true); });
	}
}
