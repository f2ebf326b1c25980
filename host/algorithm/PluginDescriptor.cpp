/*
 * Turns a plug-in's descriptor text into a key-value map, rejecting the whole text at the first
 * malformed or repeated field and, at the end, if a required key is absent.
 */
#include "host/algorithm/PluginDescriptor.h"

#include <cstring>

namespace Quellmar
{
	std::optional<PluginDescriptor> PluginDescriptor::parse(const char* text, std::string& error)
	{
		if (!text)
		{
			error = "descriptor is null";
			return std::nullopt;
		}
		const std::string s(text);
		const std::string head(magic);
		if (s.compare(0, head.size(), head) != 0)
		{
			error = "descriptor does not start with the plug-in magic marker";
			return std::nullopt;
		}
		PluginDescriptor d;
		std::size_t pos = head.size();
		// At the top of each round pos stands on a separator. For "|a=1|b=" after the marker, the
		// first round stores a as "1" and stops on the second '|'; the next stores b as empty. A
		// trailing '|' yields an empty field and is refused.
		while (pos < s.size())
		{
			if (s[pos] != '|')
			{
				error = "descriptor fields must be separated by '|'";
				return std::nullopt;
			}
			++pos;
			const std::size_t end = s.find('|', pos);
			const std::string field = s.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
			// Only the first '=' splits, so "k=x=y" gives key "k" and value "x=y".
			const std::size_t eq = field.find('=');
			if (eq == std::string::npos || eq == 0)
			{
				error = "descriptor field '" + field + "' is not of the form key=value";
				return std::nullopt;
			}
			const std::string key = field.substr(0, eq);
			if (d.fields.count(key))
			{
				error = "descriptor field '" + key + "' appears twice";
				return std::nullopt;
			}
			d.fields[key] = field.substr(eq + 1);
			pos = end == std::string::npos ? s.size() : end;
		}
		for (const char* required : requiredFields)
		{
			if (!d.fields.count(required))
			{
				error = std::string("descriptor lacks the field '") + required + "'";
				return std::nullopt;
			}
		}
		return d;
	}
}
