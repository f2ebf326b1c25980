/*
 * Answers which message types and device types are supported by asking the two factories, keeping
 * no list here.
 */
#include "igtl/Common.h"

#include "igtl/Factories.h"
#include "igtl/TypeFactory.h"

namespace Quellmar::IGTL::SupportedTypes
{
	std::vector<std::string> listSupported()
	{
		return TypeFactory::getInstance().supportedIgtlTypes();
	}
}

namespace Quellmar::IGTL::SupportedDeviceTypes
{
	std::vector<std::string> listSupported()
	{
		return DeviceFactory::getInstance().supportedIgtlDevices();
	}
}
