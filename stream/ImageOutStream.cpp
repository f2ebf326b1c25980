#include "stream/ImageOutStream.h"

namespace Quellmar
{
	ImageOutStream::ImageOutStream(OutputConnection& connection, const std::string& name)
		: OutStream(connection, name)
	{
	}

	Data::Kind ImageOutStream::kind() const
	{
		return Data::Kind::ImageStream;
	}
}
