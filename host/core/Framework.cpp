/*
 * Supplies the framework version and formats versions as text: tag "rc" and build "x" would turn
 * "4.4.6" into "4.4.6-rc (x)".
 */
#include "host/core/Framework.h"

namespace Quellmar
{
	std::string Utils::Version::toString() const
	{
		std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
		if (!tag.empty())
			text += "-" + tag;
		if (!build.empty())
			text += " (" + build + ")";
		return text;
	}

	Utils::Version Framework::version() { return Utils::Version{4, 4, 6, std::string(), std::string()}; }
}
