/*
 * Fixes the kind that receivers and connections see for poly-data streams.
 */
#include "stream/PolyDataStream.h"

namespace Quellmar
{
	PolyDataStream::PolyDataStream(const std::string& name)
		: Stream(name)
	{
	}

	Data::Kind PolyDataStream::kind() const
	{
		return Data::Kind::PolyDataStream;
	}
}
