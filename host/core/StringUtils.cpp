#include "host/core/StringUtils.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace Quellmar::String
{
	std::string fromDouble(double value)
	{
		if (std::isnan(value))
			return "nan";
		if (std::isinf(value))
			return value < 0 ? "-inf" : "inf";
		char buffer[400];
		const double magnitude = std::fabs(value);
		const bool plain = magnitude == 0.0 || (magnitude >= 1e-5 && magnitude < 1e15);
		const auto result = plain ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
								  : std::to_chars(buffer, buffer + sizeof buffer, value);
		if (result.ec != std::errc())
			return std::string();
		return std::string(buffer, result.ptr);
	}

	std::string fromDurationMs(double milliseconds)
	{
		if (!std::isfinite(milliseconds))
			return "--:--";
		const bool negative = milliseconds < 0;
		const double rounded = std::floor(std::fabs(milliseconds) + 0.5);
		if (rounded > 9.0e15)
			return "--:--";
		const auto total = static_cast<std::uint64_t>(rounded);
		const std::uint64_t ms = total % 1000;
		const std::uint64_t seconds = (total / 1000) % 60;
		const std::uint64_t minutes = (total / 60000) % 60;
		const std::uint64_t hours = total / 3600000;
		char buffer[64];
		if (hours > 0)
			std::snprintf(buffer, sizeof buffer, "%s%llu:%02llu:%02llu.%03llu", negative ? "-" : "", static_cast<unsigned long long>(hours),
						  static_cast<unsigned long long>(minutes), static_cast<unsigned long long>(seconds), static_cast<unsigned long long>(ms));
		else
			std::snprintf(buffer, sizeof buffer, "%s%llu:%02llu.%03llu", negative && total > 0 ? "-" : "", static_cast<unsigned long long>(minutes),
						  static_cast<unsigned long long>(seconds), static_cast<unsigned long long>(ms));
		return buffer;
	}

	std::vector<std::string> split(const std::string& text, const std::string& separator, Flags<SplitOption> options)
	{
		std::vector<std::string> parts;
		auto push = [&](std::string part) {
			if (options.test(TrimParts))
				trim(part);
			if (options.test(SkipEmptyParts) && part.empty())
				return;
			parts.push_back(std::move(part));
		};
		if (separator.empty())
		{
			push(text);
			return parts;
		}
		std::size_t start = 0;
		while (true)
		{
			const std::size_t pos = text.find(separator, start);
			if (pos == std::string::npos)
			{
				push(text.substr(start));
				break;
			}
			push(text.substr(start, pos - start));
			start = pos + separator.size();
		}
		return parts;
	}

	std::string join(const std::vector<std::string>& parts, const std::string& separator)
	{
		std::string result;
		for (std::size_t i = 0; i < parts.size(); ++i)
		{
			if (i > 0)
				result += separator;
			result += parts[i];
		}
		return result;
	}

	bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

	void trim(std::string& text)
	{
		std::size_t end = text.size();
		while (end > 0 && isSpace(text[end - 1]))
			--end;
		std::size_t begin = 0;
		while (begin < end && isSpace(text[begin]))
			++begin;
		text = text.substr(begin, end - begin);
	}

	std::string trimCopy(std::string_view text)
	{
		std::string result(text);
		trim(result);
		return result;
	}

	void toLower(std::string& text)
	{
		for (char& c : text)
			if (c >= 'A' && c <= 'Z')
				c = static_cast<char>(c - 'A' + 'a');
	}

	std::string toLowerCopy(std::string_view text)
	{
		std::string result(text);
		toLower(result);
		return result;
	}

	void toUpper(std::string& text)
	{
		for (char& c : text)
			if (c >= 'a' && c <= 'z')
				c = static_cast<char>(c - 'a' + 'A');
	}

	std::string toUpperCopy(std::string_view text)
	{
		std::string result(text);
		toUpper(result);
		return result;
	}

	bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

	bool endsWith(std::string_view text, std::string_view suffix)
	{
		return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
	}

	bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

	void replaceAll(std::string& text, std::string_view from, std::string_view to) { text = replaceAllCopy(text, from, to); }

	std::string replaceAllCopy(std::string_view text, std::string_view from, std::string_view to)
	{
		if (from.empty())
			return std::string(text);
		std::string result;
		result.reserve(text.size());
		std::size_t start = 0;
		while (true)
		{
			const std::size_t pos = text.find(from, start);
			if (pos == std::string_view::npos)
			{
				result.append(text.substr(start));
				break;
			}
			result.append(text.substr(start, pos - start));
			result.append(to);
			start = pos + from.size();
		}
		return result;
	}
}
