#pragma once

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
	class CallbackOwner;

	/// Milliseconds as a whole number, truncated; 0 for a negative or undefined value and the
	/// largest value for one beyond it (never an undefined conversion).
	std::uint64_t truncatedMilliseconds(double milliseconds);
	class Connection;
	class DeviceImpl;

	/// What every OpenIGTLink device is beside its stream or data base: a device name, the
	/// message type it was made for, the message types its class handles, and its binding to one
	/// connection (see DeviceImpl).
	///
	/// Callbacks that the device adds run only while the device lives: the device's destructor
	/// first destroys its binding (which disconnects it), then ends its callback owner, which waits
	/// for a copy's callback that still runs into this device on a receiver thread.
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
		/// Destroys the binding and stops every callback that refers to this device (waiting for one
		/// running on a receiver thread). Device classes call it first in their destructors, so that
		/// no message reaches a half-destroyed object; the destructor calls it again (harmless).
		void releaseBinding();

		std::vector<std::string> m_supportedTypes;
		std::string m_igtlType;
		std::string m_deviceName;
		Connection* m_connection = nullptr;
		std::unique_ptr<DeviceImpl> m_impl;

	private:
		std::shared_ptr<CallbackOwner> m_owner;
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
		/// receiver thread. Thread-safe, so that the GUI thread may connect and disconnect while
		/// messages arrive: a disconnect waits for a running slot.
		SignalImpl<true, bool> signalDataReceived;
	};
}
