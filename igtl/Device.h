#pragma once

#include "host/core/CallbackGate.h"
#include "host/core/Signal.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Quellmar
{
	class Data;
}

namespace Quellmar::IGTL
{
	/// Milliseconds as a whole number, truncated; 0 for a negative or undefined value and the
	/// largest value for one beyond it (never an undefined conversion).
	std::uint64_t truncatedMilliseconds(double milliseconds);
	class Connection;
	class DeviceImpl;

	/// What every OpenIGTLink device is beside its stream or data base: a device name, the
	/// message type it was made for, the message types its class handles, and its binding to one
	/// connection (see DeviceImpl).
	///
	/// Ending it from its own callback (docs/architecture.md, "Ending an owner from its own
	/// callback"): the callbacks that the device adds run on the connection's link thread inside
	/// a pass of the device's callback gate, and so does `DataDevice::signalDataReceived`. A slot
	/// there may destroy the device (a device stream's slots may also stop or close it, waited
	/// for or not: see its class). The destructor shuts the gate first: no callback runs into
	/// the device afterwards, one under way on another thread (a copy's included) is waited for,
	/// and the calling thread's own, when a slot destroyed the device, returns touching nothing of
	/// it.
	class Device
	{
	public:
		/// The direction of a device type: `Input` receives, `Output` sends; `Unknown` is the
		/// factory's answer for a device type it does not know.
		enum class IO : int
		{
			Input = 0,
			Output = 1,
			Unknown = 3
		};

		/// Stores the values and binds to `connection` (null: unbound for good).
		Device(Connection* connection, std::string deviceName, std::string igtlType, const std::vector<std::string>& supportedTypes);
		/// A second device on the same connection with a binding of its own (a copy of the
		/// source's, whose callback still calls the source while the source lives).
		Device(const Device& other);
		Device& operator=(const Device& other);
		/// Takes over the source's binding; the source is left without one.
		Device(Device&& other);
		Device& operator=(Device&& other);
		virtual ~Device();

		/// Whether `igtlType` is one of the class's message types (exact comparison).
		bool isCompatible(const std::string& igtlType) const;
		/// Whether the binding reports a connection.
		bool isConnected() const;
		/// Drops the binding for good.
		void resetConnection();

		const std::vector<std::string>& supportedTypes() const { return m_supportedTypes; }
		const std::string& igtlType() const { return m_igtlType; }
		const std::string& deviceName() const { return m_deviceName; }
		/// The connection given at construction (or by an assignment), as stored.
		Connection* storedConnection() const { return m_connection; }
		/// The binding; null after `resetConnection` or a move.
		DeviceImpl* impl() const { return m_impl.get(); }

	protected:
		/// Stops every callback that refers to this device (waiting for one running on another
		/// thread, see the class text), then destroys the binding. Device classes call it first in
		/// their destructors (a stream after its close), so that no message reaches a half-destroyed
		/// object; the destructor calls it again (harmless).
		void releaseBinding();
		/// The gate of the device's callbacks.
		Threading::CallbackGate& deviceGate() { return m_deviceCallbacks; }

		std::vector<std::string> m_supportedTypes;
		std::string m_igtlType;
		std::string m_deviceName;
		Connection* m_connection = nullptr;
		std::unique_ptr<DeviceImpl> m_impl;

	private:
		Threading::CallbackGate m_deviceCallbacks;
	};

	/// A device that mirrors a host data object and can send one.
	class DataDevice : public Device
	{
	public:
		using Device::Device;
		~DataDevice() override;

		/// Sends the data object as messages; true on success.
		virtual bool sendData(Data* data) const = 0;

		/// Emitted with true after a received message was applied to the data, on the connection's
		/// link thread, through the device's gate (see `Device`): a slot may destroy the device.
		/// Thread-safe, so that the GUI thread may connect and disconnect while messages arrive: a
		/// disconnect waits for a running slot.
		SignalImpl<true, bool> signalDataReceived;

	protected:
		/// Emits `signalDataReceived` with true through the device's gate. False when a slot
		/// destroyed the device: the caller returns at once, touching nothing of it.
		bool emitDataReceived();
	};
}
