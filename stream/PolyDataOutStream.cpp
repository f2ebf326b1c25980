/*
 * Fixes the kind of an out-stream to poly data and closes it on destruction.
 */
#include "stream/PolyDataOutStream.h"

namespace Quellmar
{
	PolyDataOutStream::PolyDataOutStream(OutputConnection& connection, const std::string& name)
		: OutStream(connection, name)
	{
	}

	PolyDataOutStream::~PolyDataOutStream()
	{
		// Must run here, while this class's overrides still exist.
		closeForDestruction();
	}

	Data::Kind PolyDataOutStream::kind() const
	{
		return Data::Kind::PolyDataStream;
	}
}
