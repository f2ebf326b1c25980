#pragma once

#include "host/core/Properties.h"

#include <memory>
#include <string>
#include <string_view>

namespace Quellmar
{
	/// Reading and writing properties blocks as text.
	///
	/// Format 1 (`Format::Text`) is a JSON document holding one block; it keeps every part of a
	/// block exactly (name, attributes, typed parameters with defaults, type hints and attributes,
	/// sub-blocks in order). docs/properties-format.md describes it for other programs: it is also
	/// the wire syntax of the remote video control channel.
	///
	/// Failures are logged under "PropertiesIO" and reported by the result (an empty text, a null
	/// block or false); nothing is thrown.
	class PropertiesIO
	{
	public:
		enum class Format
		{
			Text = 1
		};

		/// The block as text. `indent` is written once per nesting level in front of every line;
		/// an empty `indent` gives the compact one-line form. An unknown format gives "".
		static std::string saveToString(const Properties& block, Format format = Format::Text, const std::string& indent = "");
		/// A null block gives "" and a logged error.
		static std::string saveToString(const Properties* block, Format format = Format::Text, const std::string& indent = "");

		/// The block held by the text, or null (with a logged error) when the text is not exactly
		/// one well-formed block.
		static std::unique_ptr<Properties> loadFromString(std::string_view text, Format format = Format::Text);

		/// Writes the text to a file (through a temporary file renamed over the target, so a
		/// failed write leaves the previous file intact). False and a logged error on failure.
		static bool saveToFile(const Properties& block, const std::string& path, Format format = Format::Text, const std::string& indent = "\t");
		/// Reads a file written by `saveToFile`; null and a logged error when it cannot be read or parsed.
		static std::unique_ptr<Properties> loadFromFile(const std::string& path, Format format = Format::Text);
	};
}
