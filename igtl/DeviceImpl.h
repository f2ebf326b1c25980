#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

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

	/// The life of what a callback refers to (normally a device). A callback's slot runs the
	/// callback only while the owner lives, under the owner's lock, so `end()` waits for a
	/// running call and no call starts afterwards.
	class CallbackOwner
	{
	public:
		/// Marks the owner gone; waits for a callback of it that is running on another thread.
		/// Called inside a callback of it (the callback destroys its device), it marks the owner
		/// gone at once: the call under way is the caller's own.
		void end();
		/// Runs `call` while the owner lives; false (nothing run) once it has ended.
		bool runIfAlive(const std::function<void()>& call);

	private:
		std::mutex m_mutex;
		bool m_alive = true;
		/// The thread running a call under m_mutex, or none.
		std::atomic<std::thread::id> m_callingThread{};
	};

	/// The binding of one device to one OpenIGTLink connection.
	///
	/// Binding registers the device's (message type, device name) pair with the connection and
	/// watches the connection's state: when the connection reaches `Closed` the binding forgets
	/// it (the closing notice) and from then on neither reports nor sends to it. Callbacks added
	/// here receive every message the connection announces; each device checks type and name
	/// itself.
	///
	/// Whatever was registered on a connection object (the filter pair, the state slot, the
	/// callback slot, the deletion slot) is removed again when the binding is destroyed or
	/// unbound, also after a closing notice, unless that connection object was destroyed
	/// meanwhile: the binding is told of that through the connection's `signalDeleted` and then
	/// calls nothing on it. A handle that is replaced is disconnected first.
	///
	/// A callback runs only while the object it was added for lives: each callback carries the
	/// `CallbackOwner` of the binding (or device) that added it, also into copies of the binding,
	/// and the owner's end waits for a running call and stops later ones.
	///
	/// Threads: binding, unbinding, adding and removing callbacks, copies, assignments and the
	/// destructor run on one thread at a time (the GUI thread, or a stream's worker for the
	/// callback of an input stream), the same thread that destroys the connection object. The
	/// closing notice runs on the connection's worker thread and `sendMessage` on any thread;
	/// both take the connection pointer under a lock, so a send in progress finishes before the
	/// notice returns and none starts afterwards.
	class DeviceImpl
	{
	public:
		using Callback = std::function<bool(const ParsedMessage&)>;

		DeviceImpl(Connection* connection, const std::string& deviceName, const std::string& igtlType);
		/// As above; callbacks added through this binding run only while `owner` lives (the device
		/// ends it when it is destroyed).
		DeviceImpl(Connection* connection, const std::string& deviceName, const std::string& igtlType, std::shared_ptr<CallbackOwner> owner);
		/// Binds the copy to the source's connection (a second filter pair and state slot) and adds
		/// the source's callback again; that callback still runs only while its own owner lives.
		DeviceImpl(const DeviceImpl& other);
		/// Unbinds, takes the source's connection and names, binds and adds the source's callback.
		DeviceImpl& operator=(const DeviceImpl& other);
		/// Takes over the source's registrations (re-made for this object's address); the source is
		/// left unbound.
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

		/// Connects the callback to the connection's announcements; false without a connection.
		/// A callback connected before is disconnected first.
		bool addCallback(const Callback& callback);
		/// Disconnects the callback, if any; true.
		bool removeCallback();

		/// The connection while bound; null otherwise.
		Connection* connection() const;
		/// Sends through the connection; false without one or when the connection refuses.
		bool sendMessage(igtl::MessageBase& message) const;

		const std::string& deviceName() const { return m_deviceName; }
		const std::string& igtlType() const { return m_igtlType; }
		/// Whether a callback is held.
		bool hasCallback() const { return static_cast<bool>(m_callback); }

		/// Callbacks added from now on belong to `owner` (a device that took this binding over).
		void setCallbackOwner(std::shared_ptr<CallbackOwner> owner);

	private:
		/// Forgets the connection object for good: it is being destroyed.
		void onConnectionDestroyed();
		/// Connects the stored callback (with its owner) to `connection`'s announcements.
		void connectCallback(Connection* connection);
		/// Disconnects and drops every handle.
		void disconnectHandles();

		/// Guards `m_connection` against the closing notice and the deletion notice.
		mutable std::shared_mutex m_connectionMutex;
		/// The connection as the device sees it: null when none was given, unbound, or after the
		/// closing notice.
		std::atomic<Connection*> m_connection{nullptr};
		/// The connection object holding our registrations; null when none or destroyed.
		std::atomic<Connection*> m_registeredWith{nullptr};
		std::shared_ptr<SignalConnection> m_callbackConnection;
		std::shared_ptr<SignalConnection> m_stateConnection;
		std::shared_ptr<SignalConnection> m_deletedConnection;
		std::atomic<bool> m_bound{false};
		Callback m_callback;
		/// The owner of `m_callback` (who it refers to).
		std::shared_ptr<CallbackOwner> m_callbackOwner;
		/// The owner of callbacks added through this binding from now on.
		std::shared_ptr<CallbackOwner> m_owner;
		/// The owner this binding made for itself, if any: ended when the binding goes.
		std::shared_ptr<CallbackOwner> m_ownOwner;
		std::string m_deviceName;
		std::string m_igtlType;
	};
}
