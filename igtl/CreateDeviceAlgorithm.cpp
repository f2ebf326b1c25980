/*
 * Makes an OpenIGTLink device through the device factory, keeps it, and in the data-IO variant
 * hands it on as output data. The base compute fills m_device; the derived one then sends the
 * input, waits for a first arrival, or starts a stream, and moves the device into m_output when it
 * is to be handed out. takeOutput empties that slot. One mutex guards both pointers, so objects
 * are moved into locals under the lock and destroyed after it is released. The arrival slot has to
 * be disconnected before a device is replaced.
 */
#include "igtl/CreateDeviceAlgorithm.h"

#include "host/core/Log.h"
#include "host/core/SignalConnection.h"
#include "igtl/Common.h"
#include "igtl/Connection.h"
#include "igtl/Device.h"
#include "igtl/Factories.h"
#include "stream/Stream.h"

#include <optional>
#include <utility>

namespace Quellmar::IGTL
{
	namespace
	{
		const char* const kCreateDeviceAlgorithmCategory = "IgtLinkCreateStreamAlgorithm";
		const char* const kStreamProperties = "Stream Properties";
	}

	CreateDeviceAlgorithm::CreateDeviceAlgorithm(Connection* connection, Data* inputData)
		: m_connection(connection)
		, m_inputData(inputData)
	{
		// A type the factory does not know leaves the creation properties default-constructed.
		if (std::optional<Properties> properties = DeviceFactory::getInstance().deviceCreationProperties(streamType.value()))
			m_creationProperties = std::move(*properties);
		setStatus(StatusError);
	}

	CreateDeviceAlgorithm::CreateDeviceAlgorithm(const CreateDeviceAlgorithm& other)
		: Algorithm()
		, m_creationProperties(other.creationProperties())
		, m_connection(other.m_connection)
		, m_inputData(other.m_inputData)
	{
		setStatus(StatusError);
	}

	CreateDeviceAlgorithm::~CreateDeviceAlgorithm()
	{
		// For a CreateDataIoAlgorithm the handle is already empty here, since its own destructor
		// runs first and moves it out.
		if (m_dataArrival)
			m_dataArrival->disconnect();
		std::unique_ptr<Device> device;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			device = std::move(m_device);
		}
	}

	bool CreateDeviceAlgorithm::createCompatible(const DataList&, Algorithm**) { return false; }

	void CreateDeviceAlgorithm::compute()
	{
		setStatus(StatusError);
		// Snapshots: a slot of `outputReady` may compute again on the link thread while a panel
		// edits the settings on the GUI thread.
		const Properties creation = creationProperties();
		std::unique_ptr<Device> made = DeviceFactory::getInstance().createDevice(streamType.snapshot(), m_connection, type.snapshot(),
																				deviceName.snapshot(), creation);
		// Taken before the swap, because afterwards `made` holds the earlier device and no longer
		// tells whether creation worked.
		const bool none = !made;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			std::swap(m_device, made);
		}
		// The earlier device goes outside the lock: destroying it waits for its callbacks.
		made.reset();
		if (none)
			QLM_LOG_ERROR(kCreateDeviceAlgorithmCategory, "Could not create igtlink stream");
	}

	OwningDataList CreateDeviceAlgorithm::takeOutput() { return OwningDataList(); }

	void CreateDeviceAlgorithm::configure(const Properties* properties)
	{
		Algorithm::configure(properties);
		if (!properties)
			return;
		// Without the block the present creation properties stay. The copy is made before locking,
		// so the mutex is held just for the move.
		if (const Properties* block = properties->subProperties(kStreamProperties))
		{
			Properties copy = *block;
			std::lock_guard<std::mutex> lock(m_creationMutex);
			m_creationProperties = std::move(copy);
		}
	}

	void CreateDeviceAlgorithm::configuration(Properties* properties) const
	{
		Algorithm::configuration(properties);
		if (!properties)
			return;
		Properties* block = properties->addSubProperties(kStreamProperties);
		block->copyFrom(creationProperties());
	}

	std::vector<std::string> CreateDeviceAlgorithm::getSupportedIgtlTypes(const std::string& deviceType)
	{
		return DeviceFactory::getInstance().supportedIgtlTypes(deviceType);
	}

	std::vector<std::string> CreateDeviceAlgorithm::getSupportedIgtlDevices() const
	{
		const DeviceFactory& factory = DeviceFactory::getInstance();
		// Without input data there is nothing to match, so the input types are returned
		// unfiltered. With it, filtering keeps the factory's order.
		if (!m_inputData)
			return factory.supportedIgtlDevices(Device::IO::Input);
		std::vector<std::string> result;
		for (const std::string& name : factory.supportedIgtlDevices(Device::IO::Output))
			if (factory.isCompatible(name, m_inputData))
				result.push_back(name);
		return result;
	}

	std::vector<std::string> CreateDeviceAlgorithm::getConnectedDevices(const std::string& type) const
	{
		std::vector<std::string> result;
		if (!m_connection)
			return result;
		for (const auto& [messageType, name] : m_connection->getConnectedDevices())
			if (messageType != type)
				result.push_back(name);
		return result;
	}

	Properties CreateDeviceAlgorithm::creationProperties() const
	{
		std::lock_guard<std::mutex> lock(m_creationMutex);
		return m_creationProperties;
	}

	// The lock covers reading the pointer, not its use: ownership stays here, and the next compute
	// destroys the device.
	Device* CreateDeviceAlgorithm::device() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_device.get();
	}

	// CreateDataIoAlgorithm ----------------------------------------------------------------------

	CreateDataIoAlgorithm::CreateDataIoAlgorithm(Connection* connection, Data* inputData)
		: CreateDeviceAlgorithm(connection, inputData)
	{
	}

	CreateDataIoAlgorithm::CreateDataIoAlgorithm(const CreateDeviceAlgorithm& other)
		: CreateDeviceAlgorithm(other)
	{
	}

	CreateDataIoAlgorithm::~CreateDataIoAlgorithm()
	{
		// Must happen here rather than in the base destructor: the slot calls onDataArrived, which
		// uses m_output, and that member is gone by the time the base destructor runs.
		disconnectArrival();
		std::unique_ptr<Data> output;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			output = std::move(m_output);
		}
	}

	bool CreateDataIoAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
	{
		if (data.size() == 0 || data.size() > 2)
			return false;
		Connection* connection = nullptr;
		Data* toSend = nullptr;
		for (std::size_t i = 0; i < data.size(); ++i)
		{
			Data* item = data[i];
			if (!item)
				continue;
			auto* asConnection = dynamic_cast<Connection*>(item);
			// The first connection found becomes the link; a second one counts as data to send. So
			// {connection, null} gives a connection with nothing to send, and {null} is refused. A
			// null `algorithm` just asks whether the data fits.
			if (asConnection && !connection)
				connection = asConnection;
			else
				toSend = item;
		}
		if (!connection)
			return false;
		if (algorithm)
			*algorithm = new CreateDataIoAlgorithm(connection, toSend);
		return true;
	}

	void CreateDataIoAlgorithm::disconnectArrival()
	{
		std::shared_ptr<SignalConnection> handle;
		{
			// The handle is moved out under the lock but disconnected after it: disconnecting
			// waits for a running slot, and that slot may itself be waiting for m_mutex in
			// onDataArrived.
			std::lock_guard<std::mutex> lock(m_mutex);
			handle = std::move(m_dataArrival);
		}
		if (handle)
			handle->disconnect();
	}

	void CreateDataIoAlgorithm::compute()
	{
		// The slot of an earlier device must not run while that device is replaced.
		disconnectArrival();
		CreateDeviceAlgorithm::compute();
		setStatus(StatusError);

		Device* device = nullptr;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			device = m_device.get();
		}
		// The device has to be a Data as well, since the output is handed out as Data; otherwise
		// the status stays at error.
		if (!device || !dynamic_cast<Data*>(device))
			return;

		if (auto* dataDevice = dynamic_cast<DataDevice*>(device))
		{
			if (m_inputData)
			{
				// A send that fails is not reported as success.
				if (dataDevice->sendData(m_inputData))
					setStatus(StatusSuccess);
				else
					QLM_LOG_ERROR(kCreateDeviceAlgorithmCategory, "Could not send the data as " + deviceName.snapshot());
				return;
			}
			// Set before connecting: data may arrive on the link thread at once, and setting it
			// later could overwrite the success set there.
			setStatus(StatusIncomplete);
			auto handle = dataDevice->signalDataReceived.connect([this](bool) { onDataArrived(); });
			std::lock_guard<std::mutex> lock(m_mutex);
			m_dataArrival = std::move(handle);
			return;
		}

		if (auto* stream = dynamic_cast<Stream*>(device))
		{
			// An exception of the start reaches the caller; the device then stays here.
			const bool started = stream->startAsync().get();
			if (!started)
			{
				QLM_LOG_ERROR(kCreateDeviceAlgorithmCategory, "Could not start igtlink stream " + deviceName.snapshot());
				return;
			}
		}

		std::unique_ptr<Data> earlier;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			earlier = std::move(m_output);
			// The cast cannot fail here, as the check after creation already tested it; a null
			// result after release() would lose the device.
			m_output.reset(dynamic_cast<Data*>(m_device.release()));
			setStatus(StatusSuccess);
		}
		// An output not taken goes outside the lock, like an earlier device: destroying it waits
		// for its callbacks.
	}

	void CreateDataIoAlgorithm::onDataArrived()
	{
		std::unique_ptr<Data> earlier;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (m_device)
			{
				auto* data = dynamic_cast<Data*>(m_device.get());
				if (data)
				{
					// Released only once the cast has succeeded, so a device that is no Data stays
					// owned by m_device. On later arrivals m_device is empty and the output is
					// left alone.
					m_device.release();
					earlier = std::move(m_output);
					m_output.reset(data);
					setStatus(StatusSuccess);
				}
			}
		}
		// An output not taken goes outside the lock (see compute).
		earlier.reset();
		// Emitted without the lock, because a slot may call takeOutput, which locks the same
		// non-recursive mutex. It is also the last statement, since a slot may destroy this
		// object.
		outputReady.emitSignal();
	}

	OwningDataList CreateDataIoAlgorithm::takeOutput()
	{
		std::unique_ptr<Data> output;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			output = std::move(m_output);
		}
		// The move left m_output null, so a second call without a new output ends here.
		if (!output)
			return OwningDataList();
		return OwningDataList(std::move(output));
	}
}
