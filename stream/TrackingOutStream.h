#pragma once

#include "stream/OutStream.h"

namespace Quellmar
{
	/// Base of the out-streams that send tracking records. Recognised by type where data
	/// objects are described; the sending tracking streams derive from `OutStream` directly.
	class TrackingOutStream : public OutStream
	{
	public:
		TrackingOutStream(OutputConnection& connection, const std::string& name);
		/// Closes the out-stream and ends its worker (`closeForDestruction`).
		~TrackingOutStream() override;

		/// `Data::Kind::TrackingStream` (9).
		Data::Kind kind() const override;
	};
}
