/*
 * Cuts a ';'-separated registered name into its last segment and, on request, the menu part before
 * it.
 */
#include "host/algorithm/AlgorithmUtils.h"

#include "host/core/StringUtils.h"

namespace Quellmar::AlgorithmUtils
{
	std::string parseAlgorithmName(const std::string& name, std::string* menu)
	{
		// For "A;B; C" the last ';' is at index 3: `menu` gets "A;B", the result is "C".
		const std::size_t pos = name.rfind(';');
		if (pos == std::string::npos)
		{
			if (menu)
				menu->clear();
			return String::trimCopy(name);
		}
		if (menu)
			*menu = name.substr(0, pos);
		return String::trimCopy(std::string_view(name).substr(pos + 1));
	}

	std::string displayName(const std::string& menuPath)
	{
		const auto parts = String::split(menuPath, ";");
		return parts.empty() ? menuPath : parts.back();
	}
}
