#include "igtl/Factories.h"

#include "host/core/Log.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "igtl/Common.h"
#include "igtl/Connection.h"
#include "igtl/IgtlImageOutStream.h"
#include "igtl/IgtlImageStream.h"
#include "igtl/ImageData.h"
#include "stream/ImageStream.h"

#include <algorithm>

namespace Quellmar::IGTL
{
	DeviceFactory& DeviceFactory::getInstance()
	{
		static DeviceFactory instance;
		return instance;
	}

	bool DeviceFactory::registerBlueprint(DeviceBlueprint&& blueprint)
	{
		const std::string name = blueprint.name;
		const bool existed = m_blueprints.count(name) != 0;
		m_names.push_back(name);
		m_blueprints.insert_or_assign(name, std::move(blueprint));
		return existed;
	}

	std::optional<DeviceBlueprint> DeviceFactory::getBlueprint(const std::string& name) const
	{
		const auto found = m_blueprints.find(name);
		if (found == m_blueprints.end())
			return std::nullopt;
		return found->second;
	}

	std::optional<Properties> DeviceFactory::deviceCreationProperties(std::string name) const
	{
		const std::optional<DeviceBlueprint> blueprint = getBlueprint(name);
		if (!blueprint)
			return std::nullopt;
		return blueprint->creationProperties(name);
	}

	std::vector<std::string> DeviceFactory::supportedIgtlTypes(const std::string& name) const
	{
		const std::optional<DeviceBlueprint> blueprint = getBlueprint(name);
		if (!blueprint)
			return {};
		return blueprint->supportedIgtlTypes();
	}

	std::unique_ptr<Device> DeviceFactory::createDevice(const std::string& name, Connection* connection, const std::string& igtlType,
														const std::string& deviceName, const Properties& properties) const
	{
		const std::vector<std::string> types = supportedIgtlTypes(name);
		if (std::find(types.begin(), types.end(), igtlType) == types.end())
			return nullptr;
		const std::optional<DeviceBlueprint> blueprint = getBlueprint(name);
		if (!blueprint)
			return nullptr;
		return blueprint->create(connection, igtlType, deviceName, properties);
	}

	bool DeviceFactory::isCompatible(const std::string& name, Data* data) const
	{
		const std::optional<DeviceBlueprint> blueprint = getBlueprint(name);
		return blueprint && blueprint->isCompatible(data);
	}

	Device::IO DeviceFactory::ioConfiguration(const std::string& name) const
	{
		const std::optional<DeviceBlueprint> blueprint = getBlueprint(name);
		return blueprint ? blueprint->ioConfiguration() : Device::IO::Unknown;
	}

	std::vector<std::string> DeviceFactory::supportedIgtlDevices() const { return m_names; }

	std::vector<std::string> DeviceFactory::supportedIgtlDevices(Device::IO io) const
	{
		std::vector<std::string> result;
		for (const std::string& name : m_names)
		{
			const std::optional<DeviceBlueprint> blueprint = getBlueprint(name);
			if (blueprint && blueprint->ioConfiguration() == io)
				result.push_back(name);
		}
		return result;
	}

	// Blueprints -------------------------------------------------------------------------------

	namespace
	{
		Properties noCreationProperties(const std::string&) { return Properties(); }

		bool acceptsNothing(Data*) { return false; }

		template <typename T>
		bool is(Data* data)
		{
			return data && dynamic_cast<T*>(data) != nullptr;
		}

		std::vector<std::string> imageTypes() { return {SupportedTypes::IMAGE}; }

		template <typename StreamClass>
		std::unique_ptr<Device> createStream(Connection* connection, const std::string&, const std::string& deviceName, const Properties& properties)
		{
			auto stream = std::make_unique<StreamClass>(*connection, deviceName);
			stream->configure(&properties);
			return stream;
		}

		std::unique_ptr<Device> createImageData(Connection* connection, const std::string&, const std::string& deviceName, const Properties&)
		{
			return std::make_unique<ImageData>(*connection, deviceName, false);
		}
	}

	std::vector<DeviceBlueprint> imageStreamBlueprints()
	{
		std::vector<DeviceBlueprint> blueprints;
		blueprints.push_back({SupportedDeviceTypes::IgtlImageStream, noCreationProperties, createStream<IgtlImageStream>, imageTypes,
							  [] { return Device::IO::Input; }, acceptsNothing});
		blueprints.push_back({SupportedDeviceTypes::IgtlImageStreamOut, noCreationProperties, createStream<IgtlImageOutStream>, imageTypes,
							  [] { return Device::IO::Output; }, [](Data* data) {
								  if (!is<ImageStream>(data))
									  return false;
								  QLM_LOG_INFO("Stream.PlaybackStreamBase", "IgtlImageStreamOut is compatible");
								  return true;
							  }});
		blueprints.push_back({SupportedDeviceTypes::IgtlImageData, noCreationProperties, createImageData, imageTypes,
							  [] { return Device::IO::Input; }, acceptsNothing});
		blueprints.push_back({SupportedDeviceTypes::IgtlImageDataOut, noCreationProperties, createImageData, imageTypes,
							  [] { return Device::IO::Output; },
							  [](Data* data) { return is<SharedImageSet>(data) || (data && dynamic_cast<SharedImage*>(data) != nullptr); }});
		return blueprints;
	}
}
