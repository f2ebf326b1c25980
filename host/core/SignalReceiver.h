#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace Quellmar
{
	class SignalConnection;

	/// Base of every object that receives signals.
	///
	/// Signals hand the receiver a share of every connection made with it as receiver;
	/// the receiver disconnects all of them when it is destroyed (or on `disconnectAll`).
	/// Signals call `addConnection` and `removeConnection` with their own mutex held, so
	/// the receiver never holds its own mutex while it calls into a signal
	/// (lock order: signal, then receiver).
	///
	/// Classes whose slots touch members of the derived class should call
	/// `disconnectAll` in their own destructor, before those members go.
	/// Copying a receiver copies none of its connections.
	class SignalReceiver
	{
	public:
		SignalReceiver();
		SignalReceiver(const SignalReceiver&);
		SignalReceiver& operator=(const SignalReceiver&);
		virtual ~SignalReceiver();

		/// Keeps a share of a connection made with this receiver. Called by signals.
		void addConnection(std::shared_ptr<SignalConnection> connection) const;

		/// Forgets a connection that its signal has disconnected. Called by signals.
		void removeConnection(SignalConnection* connection) const;

		/// Disconnects every connection this receiver holds, in the order they were made.
		void disconnectAll() const;

		/// Number of connections this receiver currently holds.
		size_t connectionCount() const;

	private:
		mutable std::mutex m_mutex;
		mutable std::vector<std::shared_ptr<SignalConnection>> m_connections;
	};
}
