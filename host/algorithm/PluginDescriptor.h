#pragma once

#include <map>
#include <optional>
#include <string>

namespace Quellmar
{
	/// The descriptor text every plug-in library exports: a magic marker followed by
	/// '|'-separated key=value fields.
	struct PluginDescriptor
	{
		static constexpr const char* magic = "__QUELLMAR_PLUGIN_V2_MAGIC_STRING__";
		/// The fields every descriptor must carry (values may be empty).
		static constexpr const char* requiredFields[] = {"hostversion", "buildflags", "pluginversion"};

		std::map<std::string, std::string> fields;

		/// Parses a descriptor text; on failure returns nothing and sets `error`.
		static std::optional<PluginDescriptor> parse(const char* text, std::string& error);
	};
}
