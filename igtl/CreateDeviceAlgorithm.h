#pragma once

#include "host/algorithm/Algorithm.h"
#include "host/core/Parameter.h"
#include "host/core/Properties.h"
#include "host/core/Signal.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Quellmar
{
	class Data;
}

namespace Quellmar::IGTL
{
	class Connection;
	class Device;

	/// Makes one OpenIGTLink device on a connection through the device factory: the device type
	/// ("streamType"), the message type ("Type"), the device name ("deviceName") and the creation
	/// properties (the sub-block "Stream Properties" of the configuration). It also answers what a
	/// panel offers: the device types for the input data, their message types and the device names
	/// seen on the link. It keeps the device it made; subclasses hand it out.
	///
	/// Keys (stored configurations rely on their spelling): "streamType" (""), "Type" ("UNKNOWN"),
	/// "deviceName" (""), "start" (true, stored only).
	///
	/// Threads: `compute` runs on the caller's thread (the GUI thread) or, for "IGTLink Data IO", in
	/// a slot of `outputReady` on the connection's link thread (see `CreateDataIoAlgorithm`); one
	/// at a time, as a compute first disconnects the slot that would compute again. The settings
	/// are set on the GUI thread; `compute` reads them as snapshots (`Parameter::snapshot`, and
	/// the creation properties copied under `m_creationMutex`, which `configure` and
	/// `configuration` hold too). Everything else runs on the GUI thread. The device is held under
	/// `m_mutex`, which subclasses share with slots running on other threads; a device is never
	/// destroyed while that mutex is held, because destroying one waits for its callbacks.
	class CreateDeviceAlgorithm : public Algorithm
	{
	public:
		/// Neither pointer is owned; `inputData` may be null (nothing to send). Status 1.
		CreateDeviceAlgorithm(Connection* connection, Data* inputData);
		/// Fresh parameters, no device, the source's creation properties, connection and input data.
		CreateDeviceAlgorithm(const CreateDeviceAlgorithm& other);
		~CreateDeviceAlgorithm() override;

		/// Never offered by itself: false.
		static bool createCompatible(const DataList& data, Algorithm** algorithm);

		/// Makes the device (replacing one held); without one, logs "Could not create igtlink
		/// stream". Status 1 either way.
		void compute() override;
		/// Nothing: the device stays here.
		OwningDataList takeOutput() override;

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

		/// The message types of a device type; empty for an unknown one.
		static std::vector<std::string> getSupportedIgtlTypes(const std::string& deviceType);
		/// With input data, the output device types that can send it; without, every input device
		/// type; in registration order.
		std::vector<std::string> getSupportedIgtlDevices() const;
		/// The same as `getSupportedIgtlDevices`.
		std::vector<std::string> getSupportedIglDevices() const { return getSupportedIgtlDevices(); }
		/// The device names seen on the link with any message type other than `type`, in the link's
		/// order (message type, then device name); a name seen with several such types comes once
		/// per type. Given a device-type name, which is never a message type, it lists the names of
		/// every pair the link has seen.
		std::vector<std::string> getConnectedDevices(const std::string& type) const;

		Data* inputData() const { return m_inputData; }
		Connection* connection() const { return m_connection; }
		/// The device held (made by the last `compute` and not handed out); null otherwise.
		Device* device() const;
		/// A copy of the creation properties, for any thread.
		Properties creationProperties() const;

		Parameter<std::string> streamType{"streamType", std::string(), this};
		Parameter<std::string> type{"Type", std::string("UNKNOWN"), this};
		Parameter<std::string> deviceName{"deviceName", std::string(), this};
		Parameter<bool> start{"start", true, this};

		/// Received data has become the output; on the thread that received it (thread-safe, so a
		/// panel connects and disconnects on the GUI thread meanwhile).
		SignalImpl<true> outputReady;

	protected:
		/// Guards `m_device` (and the subclass's output).
		mutable std::mutex m_mutex;
		std::unique_ptr<Device> m_device;
		/// Guards `m_creationProperties` alone (set by `configure`, read by `compute` on the link
		/// thread too).
		mutable std::mutex m_creationMutex;
		Properties m_creationProperties;
		Connection* m_connection = nullptr;
		Data* m_inputData = nullptr;
		/// The data-arrival slot's connection (subclasses).
		std::shared_ptr<SignalConnection> m_dataArrival;
	};

	/// "IGTLink Data IO": offered for a connection, optionally with one data object to send. After
	/// making the device it sends the data (a data device with input data: status 0, or 1 with an
	/// error when the send fails), waits for the
	/// first received data (a data device without: status 1001, then 0 and `outputReady` when it
	/// arrives, on the link thread), or starts the stream device and waits for it (status 0; 1
	/// with an error when the start fails). The stream, or the data device that received data, is
	/// handed out once by `takeOutput`.
	///
	/// The data-arrival slot and `compute`, `takeOutput` and the destructor share one mutex; the
	/// slot is disconnected (which waits for a running one) before the device is replaced or
	/// destroyed, and never while that mutex is held.
	///
	/// Ending it from its own callback (docs/architecture.md, "Ending an owner from its own
	/// callback"): the data-arrival slot and `outputReady` run on the connection's link thread,
	/// inside a pass of the data device's gate (see `Device`). A slot of `outputReady` may take the
	/// output and destroy it, compute again (there, on the link thread, while the panel edits the
	/// settings: `compute` reads snapshots), or destroy the algorithm (with the output it holds);
	/// what the device that called it then does is nothing (see `DataDevice::emitDataReceived`).
	/// Nothing is refused.
	class CreateDataIoAlgorithm : public CreateDeviceAlgorithm
	{
	public:
		CreateDataIoAlgorithm(Connection* connection, Data* inputData);
		/// A copy of the base's choice (see `CreateDeviceAlgorithm`'s copy), without output.
		explicit CreateDataIoAlgorithm(const CreateDeviceAlgorithm& other);
		CreateDataIoAlgorithm(const CreateDataIoAlgorithm& other)
			: CreateDataIoAlgorithm(static_cast<const CreateDeviceAlgorithm&>(other))
		{
		}
		~CreateDataIoAlgorithm() override;

		/// One or two items, one of them (the first) a connection; the other non-null item is the
		/// data to send.
		static bool createCompatible(const DataList& data, Algorithm** algorithm);

		void compute() override;
		/// The output, once; an empty list otherwise.
		OwningDataList takeOutput() override;

	private:
		/// Runs on the link thread when the data device received data.
		void onDataArrived();
		/// Disconnects the data-arrival slot, waiting for a running one.
		void disconnectArrival();

		std::unique_ptr<Data> m_output;
	};
}
