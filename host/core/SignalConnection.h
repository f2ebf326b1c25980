#pragma once

#include <atomic>

namespace Quellmar
{
	class SignalBase;
	class SignalReceiver;
	template<bool threadSafe, typename... Args>
	class SignalImpl;

	/// Handle of one connection between a signal and a slot.
	///
	/// Only signals create connections. The handle is shared between the signal's slot
	/// entry, the receiver (if any) and the caller of `connect`; it stays valid as long
	/// as any of them holds it, also after the signal is gone.
	class SignalConnection
	{
	public:
		/// Tag that only signals can construct, so that nothing else creates connections
		/// while the constructor stays usable by `std::make_shared`.
		class private_cookie
		{
			private_cookie() {}
			template<bool threadSafe, typename... Args>
			friend class SignalImpl;
		};

		SignalConnection(private_cookie, const SignalBase& signal, const SignalReceiver* receiver);
		virtual ~SignalConnection();

		SignalConnection(const SignalConnection&) = delete;
		SignalConnection& operator=(const SignalConnection&) = delete;

		/// Disconnects this connection through its signal.
		/// Returns whether it was connected until now. Once disconnected (also when the
		/// signal has been destroyed) the signal is not touched again.
		virtual bool disconnect();

		bool isConnected() const { return connected.load(); }
		bool isBlocked() const { return blocked.load(); }

		/// The signal that made the connection.
		const SignalBase* const signal;
		/// The receiver given to `connect`; null for a connection made without one.
		const SignalReceiver* const receiver;
		/// True from creation until the connection is disconnected; never true again.
		std::atomic<bool> connected{true};
		/// While set, emissions skip this connection (see `SignalBlocker`).
		std::atomic<bool> blocked{false};
	};
}
