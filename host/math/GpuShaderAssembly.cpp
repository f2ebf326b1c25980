#include "host/math/GpuShaderAssembly.h"

#include "host/math/BinaryOpBase.h"
#include "host/math/CastWrapperGl.h"
#include "host/math/CoordinatesGl.h"
#include "host/math/CoordinatesImpl.h"
#include "host/math/ExprInterface.h"
#include "host/math/ImageLeafGl.h"
#include "host/math/Scalar.h"
#include "host/math/UnaryWrapperBase.h"

#include <cmath>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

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

	namespace
	{
		using internal::GlExprInterface;
		using DoubleScalarGl = internal::ScalarGl<Scalar<double>>;

		/// Fragment coordinates below this bound (and values of the divisor below it) keep the cell
		/// test exact in single precision; see `isCellTest`.
		constexpr int singleCoordinateLimit = 1 << 20;

		const DoubleScalarGl* doubleScalar(const GlExprInterface& face) { return dynamic_cast<const DoubleScalarGl*>(&face); }

		double valueOf(const DoubleScalarGl& face) { return static_cast<const Scalar<double>&>(face).value; }

		template <class Op>
		const internal::BinaryOpBase* binary(const GlExprInterface& face)
		{
			const auto* node = dynamic_cast<const internal::BinaryOpBase*>(&face);
			return node && dynamic_cast<const Op*>(&node->op()) ? node : nullptr;
		}

		/// The operand of a cast to `code` (Float also taking Double: both keep an integer below
		/// 2^24 as it is); null when `face` is no such cast.
		const GlExprInterface* castOperand(const GlExprInterface& face, internal::CastWrapperGl::CastType code)
		{
			const auto* cast = dynamic_cast<const internal::CastWrapperGl*>(&face);
			if (!cast)
				return nullptr;
			const bool matches = code == internal::CastWrapperGl::Float
				? cast->castCode == internal::CastWrapperGl::Float || cast->castCode == internal::CastWrapperGl::Double
				: cast->castCode == code;
			return matches ? &dynamic_cast<const internal::UnaryWrapperBase&>(face).operand() : nullptr;
		}

		/// Pixel coordinates (x, y, slice, 1) of the fragment.
		bool isPixelCoordinates(const GlExprInterface& face)
		{
			if (!dynamic_cast<const internal::CoordinatesGl*>(&face))
				return false;
			const auto* state = dynamic_cast<const internal::CoordinatesImpl*>(&face);
			return state && !state->isProjection() && state->coordinateType() == CoordinateType::Pixel;
		}

		/// The quotient a / b of the pixel coordinates a by a scalar; its divisor when it is one.
		const DoubleScalarGl* pixelQuotient(const GlExprInterface& face)
		{
			const internal::BinaryOpBase* quotient = binary<ImgOps::divide>(face);
			if (!quotient || !isPixelCoordinates(quotient->lhs()))
				return nullptr;
			return doubleScalar(quotient->rhs());
		}

		/// The cell test of the grid: (q - float(int(q))) > h with q = a / b, a the pixel coordinates,
		/// b the same integer in both quotients (1 <= b < 2^20) and h = 0.5. Every fragment
		/// coordinate a is an integer in [0, 2^20) (`largestExtent` below the bound), and so is the
		/// fourth channel, 1. Then the test gives the same in single as in double precision:
		/// - the division rounds correctly (IEEE division, as the double-precision shader relies on
		///   too): a representable a / b comes out exactly, any other with an error of at most half
		///   an ulp of q < 2^20 / b, i.e. below 2^-4 / b in single precision;
		/// - let a / b = k + r / b (k, r integers, 0 <= r < b). For r = 0, q = k exactly. Otherwise
		///   a / b lies at least 1 / b from k and from k + 1, both representable: the rounded q
		///   stays strictly between them, so int(q) = k in both precisions;
		/// - q - k is then exact (q - k is a multiple of q's ulp below 1);
		/// - a / b - (k + 0.5) = (2r - b) / 2b: for 2r = b, a / b = k + 0.5 is representable and
		///   q - k = 0.5 exactly; otherwise it is at least 1 / 2b away from 0, more than the error:
		///   q - k > 0.5 exactly when r / b > 0.5, in both precisions.
		/// The coordinates, the integer conversion and the subtraction add no rounding of their own.
		/// The tests check this over every coordinate of the largest textures for a range of cells.
		bool isCellTest(const GlExprInterface& face, int largestExtent, std::vector<const DoubleScalarGl*>& scalars)
		{
			if (largestExtent < 1 || largestExtent > singleCoordinateLimit)
				return false;
			const internal::BinaryOpBase* test = binary<ImgOps::greater>(face);
			if (!test)
				return false;
			const DoubleScalarGl* half = doubleScalar(test->rhs());
			const internal::BinaryOpBase* fraction = binary<ImgOps::minus>(test->lhs());
			if (!half || valueOf(*half) != 0.5 || !fraction)
				return false;
			const GlExprInterface* truncated = castOperand(fraction->rhs(), internal::CastWrapperGl::Float);
			const GlExprInterface* quotient = truncated ? castOperand(*truncated, internal::CastWrapperGl::Int) : nullptr;
			if (!quotient)
				return false;
			const DoubleScalarGl* first = pixelQuotient(fraction->lhs());
			const DoubleScalarGl* second = pixelQuotient(*quotient);
			if (!first || !second)
				return false;
			const double b = valueOf(*first);
			if (valueOf(*second) != b || !(b >= 1.0 && b < singleCoordinateLimit) || std::floor(b) != b)
				return false;
			scalars = {half, first, second};
			return true;
		}

		/// A subtree computed in single precision: its text and the uniforms it reads (declared
		/// as doubles, read as floats: their values are exact in single precision).
		struct SingleSubtree
		{
			std::string text;
			std::vector<const DoubleScalarGl*> scalars;
		};

		/// The subtrees of the tree computed in single precision, outermost first.
		void collectSingleSubtrees(const GlExprInterface& face, int largestExtent, std::vector<SingleSubtree>& found)
		{
			std::vector<const DoubleScalarGl*> scalars;
			if (isCellTest(face, largestExtent, scalars))
			{
				found.push_back(SingleSubtree{internal::glslVec4(face), scalars});
				return;
			}
			for (const GlExprInterface* child : face.children())
				if (child)
					collectSingleSubtrees(*child, largestExtent, found);
		}

		/// Replaces every occurrence of `word` in `text` that is a word of its own.
		void replaceWord(std::string& text, const std::string& word, const std::string& replacement)
		{
			std::size_t at = text.find(word);
			while (at != std::string::npos)
			{
				const std::size_t end = at + word.size();
				const bool whole = (at == 0 || !isWordCharacter(text[at - 1])) && (end == text.size() || !isWordCharacter(text[end]));
				if (whole)
				{
					text.replace(at, word.size(), replacement);
					at = text.find(word, at + replacement.size());
				}
				else
					at = text.find(word, at + 1);
			}
		}

		/// The tree's value in double precision, with the subtrees that are the same in single
		/// precision computed in single precision (cheaper per fragment) and widened.
		std::string doubleValue(const std::string& value, const GlExprInterface& root, int largestExtent)
		{
			std::vector<SingleSubtree> subtrees;
			collectSingleSubtrees(root, largestExtent, subtrees);
			std::string text = value;
			for (std::size_t i = 0; i < subtrees.size(); ++i)
			{
				std::size_t at = text.find(subtrees[i].text);
				const std::string marker = "qlmSingle" + std::to_string(i);
				while (at != std::string::npos)
				{
					text.replace(at, subtrees[i].text.size(), marker);
					at = text.find(subtrees[i].text, at + marker.size());
				}
			}
			text = toDoubles(text);
			for (std::size_t i = 0; i < subtrees.size(); ++i)
			{
				std::string single = subtrees[i].text;
				std::set<std::string> names;
				for (const DoubleScalarGl* scalar : subtrees[i].scalars)
					names.insert(scalar->name);
				for (const std::string& name : names)
					replaceWord(single, name, "float(" + name + ")");
				replaceWord(text, "qlmSingle" + std::to_string(i), "dvec4(" + single + ")");
			}
			return text;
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
		std::set<std::string>* uniformNames, int largestExtent)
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
			value = doubleValue(value, root, largestExtent);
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
