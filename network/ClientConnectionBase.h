#pragma once

#include "network/TypedConnectionBase.h"

namespace Quellmar::Network
{
	/// Client side of a connection: connects to one server.
	template<typename T>
	class ClientConnectionBase : public TypedConnectionBase<T>
	{
	public:
		~ClientConnectionBase() override = default;

		/// Starts connecting and waits up to `timeoutMs` for the connection; returns whether it is connected.
		virtual bool connect(int timeoutMs) = 0;
		virtual bool isConnected() const = 0;
		virtual void disconnect() = 0;
	};
}
