#include "host/core/UsbPath.h"

#include <algorithm>
#include <cctype>

namespace Quellmar::Utils
{
	std::string uniqueIdFromUsbPath(const std::string& path)
	{
		std::string lower(path);
		std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

		const std::size_t interface = lower.find("usb#");
		if (interface != std::string::npos)
		{
			const std::size_t first = interface + 3;   // the '#' after "usb"
			const std::size_t second = path.find('#', first + 1);
			if (second == std::string::npos)
				return std::string();
			const std::size_t third = path.find('#', second + 1);
			if (third == std::string::npos)
				return std::string();
			return path.substr(second + 1, third - second - 1);
		}

		const std::size_t bus = lower.find("usb-");
		if (bus != std::string::npos)
		{
			const std::size_t controllerEnd = path.find('-', bus + 4);
			if (controllerEnd == std::string::npos)
				return std::string();
			return path.substr(controllerEnd + 1);
		}
		return std::string();
	}
}
