#include "igtl/Common.h"

#include "igtl/TypeFactory.h"

namespace Quellmar::IGTL::SupportedTypes
{
	std::vector<std::string> listSupported()
	{
		return TypeFactory::getInstance().supportedIgtlTypes();
	}
}
