#pragma once

#include "network/TypedConnectionBase.h"

#include <cstddef>
#include <string>

namespace Quellmar::Network
{
	/// Server side of a connection: accepts clients and broadcasts every message to all of them.
	template<typename T>
	class ServerConnectionBase : public TypedConnectionBase<T>
	{
	public:
		/// Emitted with false when a client session ends because its peer went away (TCP server only).
		SignalImpl<true, bool> signalClientConnectionChanged;

		~ServerConnectionBase() override = default;

		virtual bool run() = 0;
		virtual bool stop() = 0;
		virtual bool isRunning() const = 0;
		virtual std::size_t connectedClients() const = 0;
		/// The configured host text, ":" and the configured port.
		virtual std::string address() const = 0;
	};
}
