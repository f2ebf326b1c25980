/*
 * Holds the non-template helpers behind Parameter<T>: one judges from attribute text whether an
 * integer is a valid enumeration choice, the others log warnings. The explicit instantiations at
 * the end pair with the extern template declarations in the header, so a type listed there must be
 * listed here too.
 */
#include "host/core/Parameter.h"

#include "host/core/Log.h"

#include <charconv>

namespace Quellmar
{
	namespace ParameterDetail
	{
		namespace
		{
			const char* const kParameterCategory = "Core.Parameter";

			std::vector<std::string> splitList(const std::string& text)
			{
				std::vector<std::string> parts;
				size_t start = 0;
				// The <= keeps an empty part after a trailing comma: for "a," start reaches 2,
				// equal to the size, and one more round adds "".
				while (start <= text.size())
				{
					size_t end = text.find(',', start);
					if (end == std::string::npos)
						end = text.size();
					std::string part = text.substr(start, end - start);
					const size_t first = part.find_first_not_of(" \t");
					const size_t last = part.find_last_not_of(" \t");
					parts.push_back(first == std::string::npos ? std::string() : part.substr(first, last - first + 1));
					start = end + 1;
				}
				return parts;
			}
		}

		std::optional<bool> enumValueAllowedByAttributes(long long value, const std::map<std::string, std::string>& attributes)
		{
			const auto keys = attributes.find("keys");
			if (keys != attributes.end() && !keys->second.empty())
			{
				bool allNumbers = true;
				bool found = false;
				for (const std::string& part : splitList(keys->second))
				{
					long long key = 0;
					const auto r = std::from_chars(part.data(), part.data() + part.size(), key);
					// The number must fill the whole part: "4x" stops before the end. One such
					// part discards the entire "keys" list, and "values" decides instead.
					if (part.empty() || r.ec != std::errc() || r.ptr != part.data() + part.size())
					{
						allNumbers = false;
						break;
					}
					found = found || key == value;
				}
				if (allNumbers)
					return found;
			}
			const auto values = attributes.find("values");
			if (values != attributes.end() && !values->second.empty())
			{
				// Empty names count as well: "A,,B" has three parts and admits 0 to 2.
				const long long count = static_cast<long long>(splitList(values->second).size());
				return value >= 0 && value < count;
			}
			// Neither attribute decides, so enumValueAllowed falls back to the limits of the
			// underlying type.
			return std::nullopt;
		}

		void logDeprecatedName(const std::string& deprecatedName, const std::string& name)
		{
			QLM_LOG_WARN(kParameterCategory, "Using deprecated parameter name '" + deprecatedName + "'. Please use: '" + name + "' instead.");
		}

		void logEnumOutOfRange(const std::string& name, const std::string& key, long long value)
		{
			QLM_LOG_WARN(kParameterCategory, "Ignoring value " + std::to_string(value) + " of '" + key + "': not a valid choice for parameter '" + name +
				"'; keeping the current value.");
		}
	}

	template class Parameter<bool>;
	template class Parameter<int>;
	template class Parameter<double>;
	template class Parameter<std::string>;
	template class Parameter<unsigned long>;
	template class Parameter<unsigned long long>;
	template class Parameter<std::optional<int>>;
	template class Parameter<Eigen::Vector2d>;
	template class Parameter<Eigen::Vector3d>;
	template class Parameter<Eigen::Vector4d>;
	template class Parameter<Eigen::Matrix4d>;
}
