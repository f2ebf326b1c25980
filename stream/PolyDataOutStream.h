#pragma once

#include "stream/OutStream.h"

namespace Quellmar
{
	/// Base of the out-streams that send poly-data records.
	class PolyDataOutStream : public OutStream
	{
	public:
		PolyDataOutStream(OutputConnection& connection, const std::string& name);
		/// Closes the out-stream and ends its worker (`closeForDestruction`).
		~PolyDataOutStream() override;

		/// `Data::Kind::PolyDataStream` (13).
		Data::Kind kind() const override;
	};
}
