/*
 * Gives image out-streams their kind and closes them on destruction.
 */
#include "stream/ImageOutStream.h"

namespace Quellmar
{
	ImageOutStream::ImageOutStream(OutputConnection& connection, const std::string& name)
		: OutStream(connection, name)
	{
	}

	ImageOutStream::~ImageOutStream()
	{
		// Until this body ends, virtual calls still reach this class's overrides.
		closeForDestruction();
	}

	Data::Kind ImageOutStream::kind() const
	{
		return Data::Kind::ImageStream;
	}
}
