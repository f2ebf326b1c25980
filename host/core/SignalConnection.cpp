#include "host/core/SignalConnection.h"

#include "host/core/SignalBase.h"

namespace Quellmar
{
	SignalConnection::SignalConnection(private_cookie, const SignalBase& signal, const SignalReceiver* receiver)
		: signal(&signal)
		, receiver(receiver)
	{
	}

	SignalConnection::~SignalConnection() = default;

	bool SignalConnection::disconnect()
	{
		// A destroyed signal has cleared the flag of every connection it made, so a
		// disconnected handle must never reach back to its signal.
		if (!connected.load())
			return false;
		return signal->disconnect(this);
	}
}
