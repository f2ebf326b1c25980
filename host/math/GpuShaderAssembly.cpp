#include "host/math/GpuShaderAssembly.h"

#include "host/math/CoordinatesGl.h"
#include "host/math/ExprInterface.h"
#include "host/math/ImageLeafGl.h"

#include <cstddef>
#include <set>
#include <string>

namespace Quellmar::ImageMath::GpuShaderAssembly
{
	namespace
	{
		// Rounding with halves away from zero, then the low 32 bits of the 64-bit result, as the CPU
		// stores integers. v - trunc(v) is exact, so no half is lost. `T` is the working precision.
		std::string wrapFunction(const char* T)
		{
			const std::string t(T);
			const std::string suffix = t == "double" ? "LF" : "";
			return "uint qlmWrap(" + t + " v)\n"
				"{\n"
				"\tif (isnan(v) || isinf(v))\n"
				"\t\treturn 0u;\n"
				"\t" + t + " t = trunc(v);\n"
				"\t" + t + " f = v - t;\n"
				"\tif (f >= 0.5)\n"
				"\t\tt += 1.0;\n"
				"\telse if (f <= -0.5)\n"
				"\t\tt -= 1.0;\n"
				"\tif (!(t >= -9223372036854775808.0" + suffix + " && t < 9223372036854775808.0" + suffix + "))\n"
				"\t\treturn 0u;\n"
				"\tif (abs(t) < 2147483648.0)\n"
				"\t\treturn uint(int(t));\n"
				"\treturn uint(t - 4294967296.0 * floor(t / 4294967296.0));\n"
				"}\n";
		}

		bool isWordCharacter(char c)
		{
			return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
		}

		bool isSpace(char c)
		{
			return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
		}

		/// Moves `at` past the characters of one kind; returns how many it passed.
		template <typename Predicate>
		std::size_t skip(const std::string& text, std::size_t& at, Predicate predicate)
		{
			const std::size_t from = at;
			while (at < text.size() && predicate(text[at]))
				++at;
			return at - from;
		}

		/// The GLSL text in double precision: the words float, vec2 to vec4 and mat2 to mat4
		/// become double, dvec2 to dvec4 and dmat2 to dmat4.
		std::string toDoubles(const std::string& text)
		{
			std::string out;
			out.reserve(text.size() + text.size() / 8);
			std::size_t at = 0;
			while (at < text.size())
			{
				const std::size_t start = at;
				if (skip(text, at, isWordCharacter) == 0)
				{
					out += text[at++];
					continue;
				}
				const std::string word = text.substr(start, at - start);
				const bool vectorOrMatrix =
					word.size() == 4 && (word.compare(0, 3, "vec") == 0 || word.compare(0, 3, "mat") == 0) && word[3] >= '2' && word[3] <= '4';
				if (word == "float")
					out += "double";
				else if (vectorOrMatrix)
					out += "d" + word;
				else
					out += word;
			}
			return out;
		}

		/// The names of the uniforms a declaration list declares ("uniform TYPE NAME;").
		std::set<std::string> declaredNames(const std::string& declarations)
		{
			static const std::string keyword = "uniform";
			std::set<std::string> names;
			std::size_t found = declarations.find(keyword);
			while (found != std::string::npos)
			{
				std::size_t at = found + keyword.size();
				bool declared = false;
				if (skip(declarations, at, isSpace) > 0 && skip(declarations, at, isWordCharacter) > 0 && skip(declarations, at, isSpace) > 0)
				{
					const std::size_t nameStart = at;
					const std::size_t nameLength = skip(declarations, at, isWordCharacter);
					skip(declarations, at, isSpace);
					if (nameLength > 0 && at < declarations.size() && declarations[at] == ';')
					{
						names.insert(declarations.substr(nameStart, nameLength));
						declared = true;
						++at;
					}
				}
				found = declarations.find(keyword, declared ? at : found + 1);
			}
			return names;
		}
	}

	bool outputFor(int pixelType, Output& out)
	{
		const auto wrapped = [](const char* mask) {
			std::string text = "uvec4(qlmWrap(qlmValue.x), qlmWrap(qlmValue.y), qlmWrap(qlmValue.z), qlmWrap(qlmValue.w))";
			if (mask)
				text = "(" + text + " & uvec4(" + mask + "))";
			return text;
		};
		switch (pixelType)
		{
		case PixelTypes::UByte:
			out = Output{"uvec4", wrapped("0xFFu")};
			return true;
		case PixelTypes::UShort:
			out = Output{"uvec4", wrapped("0xFFFFu")};
			return true;
		case PixelTypes::UInt:
			out = Output{"uvec4", wrapped(nullptr)};
			return true;
		case PixelTypes::Byte:
			// The low 8 bits, sign-extended.
			out = Output{"ivec4", "(ivec4(" + wrapped(nullptr) + " << 24u) >> 24)"};
			return true;
		case PixelTypes::Short:
			out = Output{"ivec4", "(ivec4(" + wrapped(nullptr) + " << 16u) >> 16)"};
			return true;
		case PixelTypes::Int:
			out = Output{"ivec4", "ivec4(" + wrapped(nullptr) + ")"};
			return true;
		case PixelTypes::Float:
		case PixelTypes::HFloat:
			out = Output{"vec4", "vec4(qlmValue)"};
			return true;
		default:
			return false;
		}
	}

	bool assemble(const internal::GlExprInterface& root, int targetPixelType, bool ignoreShiftAndScale, bool doubles, std::string& source,
		std::set<std::string>* uniformNames)
	{
		Output output;
		if (!outputFor(targetPixelType, output))
			return false;
		internal::tagAndAssignNamesHelper(root, std::string());
		std::string value = internal::glslVec4(root);
		const std::vector<int> indices;
		std::string uniforms;
		root.getUniformDefinitionList(uniforms, indices, std::string());
		std::string variables;
		root.getVariableDefinitionList(variables, indices, std::string());
		if (uniformNames)
			*uniformNames = declaredNames(uniforms);
		const char* real = "float";
		if (doubles)
		{
			value = toDoubles(value);
			uniforms = toDoubles(uniforms);
			variables = toDoubles(variables);
			real = "double";
		}
		const std::string vec4 = doubles ? "dvec4" : "vec4";

		source.clear();
		source.reserve(value.size() + uniforms.size() + variables.size() + 1024);
		source += "#version 450 core\n";
		source += "uniform int qlmSlice;\n";
		source += std::string("uniform ") + real + " qlmTargetShift;\nuniform " + real + " qlmTargetScale;\n";
		source += uniforms;
		source += variables;
		source += std::string("layout(location = 0) out ") + output.type + " qlmOut;\n";
		if (output.store.find("qlmWrap") != std::string::npos)
			source += wrapFunction(real);
		source += "void main()\n{\n";
		// `precise`: no fused or reordered operations, as on the CPU.
		source += "\tprecise " + vec4 + " qlmValue = " + value + ";\n";
		if (!ignoreShiftAndScale)
			source += "\tqlmValue = (qlmValue + qlmTargetShift) * qlmTargetScale;\n";
		source += "\tqlmOut = " + output.store + ";\n";
		source += "}\n";
		return true;
	}
}
