#pragma once

#include "igtl/Device.h"
#include "stream/PolyDataStream.h"

#include <string>
#include <vector>

namespace Quellmar::IGTL
{
	class Connection;
	struct ParsedMessage;

	/// A poly-data stream fed by the POLYDATA messages that arrive under its device name (the part
	/// before the first ":", compared exactly). While the stream is `Running`, every message with
	/// polygons becomes a record of one mesh, every other message with points a record of one point
	/// cloud, emitted on the connection's link thread. The callback is registered at
	/// construction; the destructor closes the stream and then releases the binding.
	///
	/// Ending it from its own callback (docs/architecture.md, "Ending an owner from its own
	/// callback"): a slot of its records, on the link thread, may stop or close the stream, wait
	/// for that, or destroy it, with or without its connection; the records pass the stream's gate
	/// and the receive callback the device's (`Device`). Nothing is refused.
	class IgtlPolyDataStream
		: public PolyDataStream
		, public Device
	{
	public:
		IgtlPolyDataStream(Connection& connection, const std::string& deviceName);
		~IgtlPolyDataStream() override;

		/// {"POLYDATA"}.
		static std::vector<std::string> supportedIgtlTypes();

		/// The receive callback: true when the message became a record.
		bool receive(const ParsedMessage& message);

	protected:
		bool openImpl() override;
		bool closeImpl() override;
		bool startImpl() override;
		bool stopImpl() override;
		WorkResult doWork() override;
	};
}
