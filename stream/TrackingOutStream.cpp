/*
 * Marks an out-stream as tracking data and closes it in its own destructor, before the OutStream
 * part goes.
 */
#include "stream/TrackingOutStream.h"

namespace Quellmar
{
	TrackingOutStream::TrackingOutStream(OutputConnection& connection, const std::string& name)
		: OutStream(connection, name)
	{
	}

	TrackingOutStream::~TrackingOutStream()
	{
		closeForDestruction();
	}

	Data::Kind TrackingOutStream::kind() const
	{
		return Data::Kind::TrackingStream;
	}
}
