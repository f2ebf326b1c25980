/*
 * Keeps a registry that maps device type names to blueprints and builds OpenIGTLink devices from
 * them. A blueprint is a record of plain functions that state a type's message types, direction
 * and accepted data and make the device; the factory looks one up by name and forwards the
 * question to it. The three functions at the end build the blueprint lists for images, tracking
 * and poly data, but register nothing themselves. The registry takes no lock, so registering must
 * not run while another thread looks something up.
 */
#include "igtl/Factories.h"

#include "host/core/Log.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "igtl/Common.h"
#include "igtl/Connection.h"
#include "igtl/IgtlImageOutStream.h"
#include "igtl/IgtlImageStream.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "igtl/IgtlPolyDataOutStream.h"
#include "igtl/IgtlPolyDataStream.h"
#include "igtl/IgtlTrackingOutStream.h"
#include "igtl/IgtlTrackingStream.h"
#include "igtl/ImageData.h"
#include "igtl/MeshData.h"
#include "igtl/PointCloudData.h"
#include "stream/ImageStream.h"
#include "stream/PolyDataStream.h"
#include "stream/TrackingStream.h"

#include <algorithm>

namespace Quellmar::IGTL
{
	// The one shared registry, constructed on the first call; the language makes that first
	// construction safe against concurrent callers.
	DeviceFactory& DeviceFactory::getInstance()
	{
		static DeviceFactory instance;
		return instance;
	}

	// Adds a blueprint, or replaces the one held under the same name. True means that the name was
	// already taken, not that the registration succeeded.
	bool DeviceFactory::registerBlueprint(DeviceBlueprint&& blueprint)
	{
		// Copied before the blueprint is moved into the map, because the name is still needed as
		// the key.
		const std::string name = blueprint.name;
		const bool existed = m_blueprints.count(name) != 0;
		m_names.push_back(name);
		m_blueprints.insert_or_assign(name, std::move(blueprint));
		return existed;
	}

	// Returns a copy, so what the caller holds stays valid when the name is registered again
	// later. An unknown name gives an empty optional.
	std::optional<DeviceBlueprint> DeviceFactory::getBlueprint(const std::string& name) const
	{
		const auto found = m_blueprints.find(name);
		if (found == m_blueprints.end())
			return std::nullopt;
		return found->second;
	}

	// An empty optional means an unknown device type, while a known type without settings gives an
	// empty property set; callers can tell the two apart.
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

	// Builds a device only for a message type that the blueprint lists, compared exactly. For
	// example, the image stream type asked for with the poly data message type finds only IMAGE in
	// its list and gives null before anything is constructed. The caller owns the result.
	std::unique_ptr<Device> DeviceFactory::createDevice(const std::string& name, Connection* connection, const std::string& igtlType,
														const std::string& deviceName, const Properties& properties) const
	{
		const std::vector<std::string> types = supportedIgtlTypes(name);
		// An unknown device type ends here too, since its list of message types is empty.
		if (std::find(types.begin(), types.end(), igtlType) == types.end())
			return nullptr;
		const std::optional<DeviceBlueprint> blueprint = getBlueprint(name);
		if (!blueprint)
			return nullptr;
		// Null can still come back from here: the tracking sender's function gives none when its
		// stream is not running.
		return blueprint->create(connection, igtlType, deviceName, properties);
	}

	// Whether the device type can send this data object. The input blueprints below accept
	// nothing, so for them the answer is false whatever the data is.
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

	// Filters by direction and keeps the order of registration.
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

		// Accepts an object of class T or of one derived from it; null gives false. An
		// instantiation such as is<Mesh> has the signature of a blueprint's compatibility check
		// and can be stored there directly.
		template <typename T>
		bool is(Data* data)
		{
			return data && dynamic_cast<T*>(data) != nullptr;
		}

		std::vector<std::string> imageTypes() { return {SupportedTypes::IMAGE}; }

		// For stream classes whose constructor takes no message type. The type is ignored here
		// because createDevice has already matched it against the blueprint's list, which holds a
		// single entry for these classes. The connection is dereferenced, so it must not be null.
		template <typename StreamClass>
		std::unique_ptr<Device> createStream(Connection* connection, const std::string&, const std::string& deviceName, const Properties& properties)
		{
			auto stream = std::make_unique<StreamClass>(*connection, deviceName);
			stream->configure(&properties);
			return stream;
		}

		std::vector<std::string> trackingTypes() { return IgtlTrackingStream::supportedIgtlTypes(); }

		// Unlike the image and poly data streams, a tracking stream is told which message type was
		// chosen, since its list comes from the stream class itself.
		std::unique_ptr<Device> createTrackingStream(Connection* connection, const std::string& igtlType, const std::string& deviceName,
													 const Properties& properties)
		{
			auto stream = std::make_unique<IgtlTrackingStream>(*connection, deviceName, igtlType);
			stream->configure(&properties);
			return stream;
		}

		std::unique_ptr<Device> createTrackingOutStream(Connection* connection, const std::string& igtlType, const std::string& deviceName,
														const Properties& properties)
		{
			auto stream = std::make_unique<IgtlTrackingOutStream>(*connection, deviceName, igtlType);
			// A start that failed in the constructor was logged there; such a sender is not handed out.
			if (stream->currentState() != Stream::Running)
				return nullptr;
			stream->configure(&properties);
			return stream;
		}

		std::vector<std::string> polyDataTypes() { return {SupportedTypes::POLYDATA}; }

		std::unique_ptr<Device> createPolyDataOutStream(Connection* connection, const std::string&, const std::string& deviceName,
														 const Properties& properties)
		{
			// The cast is not checked at run time: the connection passed for this device type must
			// really be an OutputConnection.
			auto stream = std::make_unique<IgtlPolyDataOutStream>(static_cast<OutputConnection&>(*connection), deviceName);
			stream->configure(&properties);
			return stream;
		}

		// Data devices take no creation properties, so these are dropped. Input and output types
		// share this function; only the blueprint's direction and compatibility check tell them
		// apart.
		template <typename DataClass>
		std::unique_ptr<Device> createDataDevice(Connection* connection, const std::string&, const std::string& deviceName, const Properties&)
		{
			return std::make_unique<DataClass>(*connection, deviceName);
		}

		// Separate from createDataDevice because this constructor takes a third argument.
		std::unique_ptr<Device> createImageData(Connection* connection, const std::string&, const std::string& deviceName, const Properties&)
		{
			return std::make_unique<ImageData>(*connection, deviceName, false);
		}
	}

	// The entries are filled by position: name, creation properties, create function, message
	// types, direction, compatibility check. A new entry must keep that order.
	std::vector<DeviceBlueprint> imageStreamBlueprints()
	{
		std::vector<DeviceBlueprint> blueprints;
		blueprints.push_back({SupportedDeviceTypes::IgtlImageStream, noCreationProperties, createStream<IgtlImageStream>, imageTypes,
							  [] { return Device::IO::Input; }, acceptsNothing});
		// The check is written out instead of using is<ImageStream> directly so that a match is
		// logged; it logs at every successful query, not only when a device is created.
		blueprints.push_back({SupportedDeviceTypes::IgtlImageStreamOut, noCreationProperties, createStream<IgtlImageOutStream>, imageTypes,
							  [] { return Device::IO::Output; }, [](Data* data) {
								  if (!is<ImageStream>(data))
									  return false;
								  QLM_LOG_INFO("Stream.PlaybackStreamBase", "IgtlImageStreamOut is compatible");
								  return true;
							  }});
		blueprints.push_back({SupportedDeviceTypes::IgtlImageData, noCreationProperties, createImageData, imageTypes,
							  [] { return Device::IO::Input; }, acceptsNothing});
		// Sends either a set of images or a single image, hence two casts; null fails both.
		blueprints.push_back({SupportedDeviceTypes::IgtlImageDataOut, noCreationProperties, createImageData, imageTypes,
							  [] { return Device::IO::Output; },
							  [](Data* data) { return is<SharedImageSet>(data) || (data && dynamic_cast<SharedImage*>(data) != nullptr); }});
		return blueprints;
	}

	std::vector<DeviceBlueprint> trackingStreamBlueprints()
	{
		std::vector<DeviceBlueprint> blueprints;
		blueprints.push_back({SupportedDeviceTypes::IgtlTrackingStream, noCreationProperties, createTrackingStream, trackingTypes,
							  [] { return Device::IO::Input; }, acceptsNothing});
		blueprints.push_back({SupportedDeviceTypes::IgtlTrackingStreamOut, noCreationProperties, createTrackingOutStream, trackingTypes,
							  [] { return Device::IO::Output; }, is<TrackingStream>});
		return blueprints;
	}

	std::vector<DeviceBlueprint> polyDataBlueprints()
	{
		// Both lambdas capture nothing and can therefore be reused by several blueprints and
		// outlive this function.
		const auto input = [] { return Device::IO::Input; };
		const auto output = [] { return Device::IO::Output; };
		std::vector<DeviceBlueprint> blueprints;
		blueprints.push_back({SupportedDeviceTypes::IgtlPolyDataStream, noCreationProperties, createStream<IgtlPolyDataStream>, polyDataTypes,
							  input, acceptsNothing});
		blueprints.push_back({SupportedDeviceTypes::IgtlPolyDataStreamOut, noCreationProperties, createPolyDataOutStream, polyDataTypes, output,
							  is<PolyDataStream>});
		blueprints.push_back({SupportedDeviceTypes::IgtlMeshData, noCreationProperties, createDataDevice<MeshData>, polyDataTypes, input,
							  acceptsNothing});
		blueprints.push_back({SupportedDeviceTypes::IgtlMeshDataOut, noCreationProperties, createDataDevice<MeshData>, polyDataTypes, output,
							  is<Mesh>});
		blueprints.push_back({SupportedDeviceTypes::IgtlPointCloudData, noCreationProperties, createDataDevice<PointCloudData>, polyDataTypes,
							  input, acceptsNothing});
		blueprints.push_back({SupportedDeviceTypes::IgtlPointCloudDataOut, noCreationProperties, createDataDevice<PointCloudData>, polyDataTypes,
							  output, is<PointCloud>});
		return blueprints;
	}
}
