#pragma once

#include "host/core/Properties.h"
#include "igtl/Device.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace Quellmar
{
	class Data;
}

namespace Quellmar::IGTL
{
	class Connection;

	/// Everything the plug-in knows of one device type: its name and five callables. Every
	/// registered blueprint carries all five; calling an empty one throws `std::bad_function_call`.
	struct DeviceBlueprint
	{
		/// The device-type name; the factory's key.
		std::string name;
		/// The properties a user may set before creating such a device.
		std::function<Properties(const std::string&)> creationProperties;
		/// Makes the device on the connection (never null) for a message type and a device name.
		std::function<std::unique_ptr<Device>(Connection*, const std::string&, const std::string&, const Properties&)> create;
		/// The message types the device handles.
		std::function<std::vector<std::string>()> supportedIgtlTypes;
		/// The device type's direction.
		std::function<Device::IO()> ioConfiguration;
		/// Whether the device can send the data object.
		std::function<bool(Data*)> isCompatible;
	};

	/// The process-wide registry of device types. Filled on the GUI thread during the plug-in's
	/// start-up and only read afterwards; it takes no lock. Names compare exactly.
	class DeviceFactory
	{
	public:
		/// The instance, created empty on first use.
		static DeviceFactory& getInstance();

		DeviceFactory() = default;
		DeviceFactory(const DeviceFactory&) = delete;
		DeviceFactory& operator=(const DeviceFactory&) = delete;

		/// Registers the blueprint under its name, replacing one of that name; the name is listed
		/// again also when it was there. True when the name was registered before.
		bool registerBlueprint(DeviceBlueprint&& blueprint);
		/// A copy of the blueprint; empty for an unregistered name.
		std::optional<DeviceBlueprint> getBlueprint(const std::string& name) const;
		/// The blueprint's creation properties; empty for an unregistered name.
		std::optional<Properties> deviceCreationProperties(std::string name) const;
		/// The blueprint's message types; empty for an unregistered name.
		std::vector<std::string> supportedIgtlTypes(const std::string& name) const;
		/// A new device, or null when the name is unregistered or the message type is not one of
		/// the type's message types (the blueprint is then not asked).
		std::unique_ptr<Device> createDevice(const std::string& name, Connection* connection, const std::string& igtlType,
											 const std::string& deviceName, const Properties& properties) const;
		/// Whether the device type can send the data object; false for an unregistered name.
		bool isCompatible(const std::string& name, Data* data) const;
		/// The device type's direction; `Unknown` for an unregistered name.
		Device::IO ioConfiguration(const std::string& name) const;
		/// Every registered name in registration order (a name registered twice stands twice).
		std::vector<std::string> supportedIgtlDevices() const;
		/// The names of one direction, in registration order.
		std::vector<std::string> supportedIgtlDevices(Device::IO io) const;

	private:
		std::unordered_map<std::string, DeviceBlueprint> m_blueprints;
		std::vector<std::string> m_names;
	};

	/// The four image device blueprints, in registration order: "Igtlink Input Image Stream",
	/// "Igtlink Output Image Stream", "Igtlink Input Image Data", "Igtlink Output Image Data".
	std::vector<DeviceBlueprint> imageStreamBlueprints();

	/// The two tracking device blueprints, in registration order: "Igtlink Input Tracking Stream",
	/// "Igtlink Output Tracking Stream". The output blueprint hands out no device whose start failed.
	std::vector<DeviceBlueprint> trackingStreamBlueprints();

	/// The six poly-data device blueprints, in registration order: the input and output poly-data
	/// streams, mesh data and point-cloud data, each input before its output.
	std::vector<DeviceBlueprint> polyDataBlueprints();
}
