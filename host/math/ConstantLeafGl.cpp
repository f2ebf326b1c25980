/*
 * Implements the steps constant leaves share, where tag sets the name, prefix and ownership flag
 * that declare and uploadName later take as input.
 */
#include "host/math/ConstantLeafGl.h"

#include "host/core/StringUtils.h"

#include <sstream>

namespace Quellmar::ImageMath::internal::ConstantLeafGl
{
	void tag(const void* datum, std::type_index family, const char* kind, const char* elementTypeName,
		std::string& name, std::string& namePrefix, bool& ownsUniform,
		TagMap& tags, CounterMap& counters, const std::string& prefix)
	{
		namePrefix = prefix;
		const int number = claimName(TaggingIndex(datum), family, name, tags, counters);
		// A negative number means the datum was already claimed in this pass, so the name must not
		// be rebuilt from it.
		ownsUniform = number >= 0;
		if (ownsUniform)
			name = prefix + kind + typeToken(elementTypeName) + std::to_string(number);
	}

	void declare(std::string& out, const std::string& glslType, const std::string& name, bool ownsUniform)
	{
		if (!ownsUniform)
			return;
		std::ostringstream line;
		line << "uniform " << glslType << " " << name << ";\n";
		out += line.str();
	}

	std::string uploadName(const std::string& name, const std::string& namePrefix, const std::string& prefix)
	{
		if (namePrefix.empty())
			return prefix + name;
		// With namePrefix "a_" and prefix "b_", the name "a_k0" is uploaded as "b_k0".
		return String::replaceAllCopy(name, namePrefix, prefix);
	}
}
