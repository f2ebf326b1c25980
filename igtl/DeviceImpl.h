#pragma once

#include "host/core/CallbackGate.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace igtl
{
	class MessageBase;
}

namespace Quellmar
{
	class SignalConnection;
}

namespace Quellmar::IGTL
{
	class Connection;
	struct ParsedMessage;

	/// The binding of one device to one OpenIGTLink connection.
	///
	/// Binding registers the device's (message type, device name) pair with the connection and
	/// watches the connection's state: when the connection reaches `Closed` the binding forgets
	/// it (the closing notice) and from then on neither reports nor sends to it. Callbacks added
	/// here receive every message the connection announces; each device checks type and name
	/// itself.
	///
	/// Whatever was registered on a connection object (the filter pair, the state slot, the
	/// callback slots, the deletion slot) is removed again when the binding is destroyed or
	/// unbound, also after a closing notice, unless that connection object was destroyed
	/// meanwhile: the binding is told of that through the connection's `signalDeleted` and then
	/// calls nothing on it. A handle that is replaced is disconnected first.
	///
	/// Ending a device from its own callback (docs/architecture.md, "Ending an owner from its own
	/// callback"): a callback runs on the connection's link thread inside a pass of the callback
	/// gate (`Threading::CallbackGate`) of the device it refers to, which the binding is given by
	/// its device (a binding made alone has one of its own); a copy's inherited callback passes
	/// the source's gate. The device's destruction shuts that gate, so no callback runs into a
	/// destroyed device. `removeCallback` closes it: no call begins afterwards, and one under way
	/// on another thread is waited for unless it waits for an end (a slot of the device's records
	/// that waits for the close of the device's stream, whose hook removes the callback). The
	/// removal does not disconnect the slot, which could wait for that very callback: the slot
	/// disconnects itself on the link thread at its next message, or the binding disconnects it
	/// when it is unbound or destroyed. `addCallback` opens the gate again.
	///
	/// Threads: binding, unbinding, adding and removing callbacks, copies, assignments and the
	/// destructor run on one thread at a time (the GUI thread, a stream's worker for the
	/// callback of an input stream, or the link thread in a slot that destroys the device), the
	/// same thread that destroys the connection object. The closing notice runs on the
	/// connection's worker thread and `sendMessage` on any thread; both take the connection
	/// pointer under a lock, so a send in progress finishes before the notice returns and none
	/// starts afterwards.
	class DeviceImpl
	{
	public:
		using Callback = std::function<bool(const ParsedMessage&)>;

		/// Callbacks added through this binding pass a gate of its own.
		DeviceImpl(Connection* connection, const std::string& deviceName, const std::string& igtlType);
		/// As above; callbacks added through this binding pass `gate`, the gate of the device
		/// they refer to, which outlives the binding.
		DeviceImpl(Connection* connection, const std::string& deviceName, const std::string& igtlType, Threading::CallbackGate& gate);
		/// Binds the copy to the source's connection (a second filter pair and state slot) and adds
		/// the source's callback again; that callback still passes its own device's gate.
		DeviceImpl(const DeviceImpl& other);
		/// Unbinds, takes the source's connection and names, binds and adds the source's callback.
		DeviceImpl& operator=(const DeviceImpl& other);
		/// Takes over the source's registrations (the slots that refer to the binding re-made for
		/// this object's address); the source is left unbound.
		DeviceImpl(DeviceImpl&& other);
		DeviceImpl& operator=(DeviceImpl&& other);
		/// Unbinds.
		virtual ~DeviceImpl();

		/// Registers with the connection; nothing without one.
		void bindConnection();
		/// Removes every registration from the connection object (unless it was destroyed).
		void unbindConnection();
		/// The closing notice: forgets the connection for reporting and sending.
		void onConnectionDeleted();

		/// Connects the callback to the connection's announcements and opens the gate; false
		/// without a connection. A callback added before is removed first.
		bool addCallback(const Callback& callback);
		/// Removes the callback, if any (see the class text); true.
		bool removeCallback();

		/// The connection while bound; null otherwise.
		Connection* connection() const;
		/// Sends through the connection; false without one or when the connection refuses.
		bool sendMessage(igtl::MessageBase& message) const;

		const std::string& deviceName() const { return m_deviceName; }
		const std::string& igtlType() const { return m_igtlType; }
		/// Whether a callback is held.
		bool hasCallback() const { return static_cast<bool>(m_callback); }

		/// Callbacks added from now on pass `gate` (of a device that took this binding over).
		void setCallbackGate(Threading::CallbackGate& gate);

	private:
		struct Registration;

		/// Forgets the connection object for good: it is being destroyed.
		void onConnectionDestroyed();
		/// Connects a slot that runs `registration`'s callback to `connection`'s announcements.
		void connectCallback(Connection* connection, std::shared_ptr<Registration> registration);
		/// Disconnects and drops every handle.
		void disconnectHandles();

		/// Guards `m_connection` against the closing notice and the deletion notice.
		mutable std::shared_mutex m_connectionMutex;
		/// The connection as the device sees it: null when none was given, unbound, or after the
		/// closing notice.
		std::atomic<Connection*> m_connection{nullptr};
		/// The connection object holding our registrations; null when none or destroyed.
		std::atomic<Connection*> m_registeredWith{nullptr};
		std::shared_ptr<SignalConnection> m_stateConnection;
		std::shared_ptr<SignalConnection> m_deletedConnection;
		std::atomic<bool> m_bound{false};
		/// The callback held and its slot on the connection; null when none.
		std::shared_ptr<Registration> m_callback;
		/// Slots of removed callbacks that may not have disconnected themselves yet.
		std::vector<std::shared_ptr<SignalConnection>> m_removedSlots;
		/// The gate of callbacks added from now on: the device's, or `m_ownGate`.
		Threading::CallbackGate* m_gate = nullptr;
		/// The gate of a binding made alone (or copied, until its device gives it the device's).
		std::unique_ptr<Threading::CallbackGate> m_ownGate;
		std::string m_deviceName;
		std::string m_igtlType;
	};
}
