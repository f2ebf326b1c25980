#pragma once

#include "host/math/GlExprInterface.h"

#include <string>
#include <typeindex>

namespace Quellmar::ImageMath::internal
{
	/// Naming state and GL operations shared by the constant leaves' GL faces
	/// (`ConstantGl`).
	namespace ConstantLeafGl
	{
		/// One naming step: claims `datum` under a new name (prefix, `kind`, type token, number of
		/// the `family`), or takes the name of the leaf that claimed it first in this pass.
		void tag(const void* datum, std::type_index family, const char* kind, const char* elementTypeName,
			std::string& name, std::string& namePrefix, bool& ownsUniform,
			TagMap& tags, CounterMap& counters, const std::string& prefix);

		/// Appends "uniform <glslType> <name>;\n" when the leaf owns its uniform.
		void declare(std::string& out, const std::string& glslType, const std::string& name, bool ownsUniform);

		/// The name a value is uploaded under: `name` with `namePrefix` replaced by `prefix`, or
		/// `prefix` followed by `name` when the leaf was named without a prefix.
		std::string uploadName(const std::string& name, const std::string& namePrefix, const std::string& prefix);
	}
}
