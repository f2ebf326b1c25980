#include "host/math/ConstantLeafGl.h"

#include "host/core/StringUtils.h"

#include <sstream>

namespace Quellmar::ImageMath::internal::ConstantLeafGl
{
	void tag(const void* datum, std::type_index family, const char* kind, const char* elementTypeName,
		std::string& name, std::string& namePrefix, bool& ownsUniform,
		TagMap& tags, CounterMap& counters, const std::string& prefix)
	{
		const TaggingIndex key(datum);
		const auto found = tags.find(key);
		namePrefix = prefix;
		if (found != tags.end())
		{
			name = *static_cast<const std::string*>(found->second);
			ownsUniform = false;
			return;
		}
		ownsUniform = true;
		int& counter = counters[family];
		const int number = counter;
		counter = number + 1;
		name = prefix + kind + typeToken(elementTypeName) + std::to_string(number);
		tags[key] = &name;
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
		return String::replaceAllCopy(name, namePrefix, prefix);
	}
}
