#pragma once

#include "host/core/ByteBuffer.h"
#include "host/core/Signal.h"
#include "network/ConnectionBase.h"

#include <memory>
#include <string>

namespace Quellmar::Network
{
	/// A connection carrying messages of type T (`std::string` for text,
	/// `Quellmar::ByteBuffer` for binary messages).
	///
	/// Both signals are emitted on an I/O thread of the connection; slots run there
	/// synchronously and must not throw. What a slot may do to the connection that emits (end
	/// it, wait for that, destroy it) is the contract of docs/architecture.md, "Ending an owner
	/// from its own callback"; each connection class states its own rule.
	template<typename T>
	class TypedConnectionBase : public ConnectionBase
	{
	public:
		using Message = T;
		using MessagePtr = std::shared_ptr<const T>;

		/// One emission per received message.
		SignalImpl<true, std::shared_ptr<const T>> signalMessageReceived;
		/// One emission per written message (only the classes that document it).
		SignalImpl<true, std::shared_ptr<const T>> signalMessageSent;

		~TypedConnectionBase() override = default;

		/// Queues the message for sending; never waits for the network and reports nothing.
		virtual void sendMessage(T message) = 0;
	};

	extern template class TypedConnectionBase<std::string>;
	extern template class TypedConnectionBase<ByteBuffer>;
}
