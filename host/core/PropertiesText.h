#pragma once

#include "host/core/Properties.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace Quellmar
{
	/// The two halves of the properties text format (docs/properties-format.md) behind
	/// `PropertiesIO`: they neither log nor check the format number.
	namespace PropertiesText
	{
		/// The block as text; `indent` as for `PropertiesIO::saveToString`.
		std::string write(const Properties& block, const std::string& indent);

		/// Why a text was refused and where (byte offset into the text).
		struct ReadError
		{
			std::string message;
			std::size_t offset = 0;
		};

		/// The block held by the text, or null with `error` set.
		std::unique_ptr<Properties> read(std::string_view text, ReadError& error);
	}
}
