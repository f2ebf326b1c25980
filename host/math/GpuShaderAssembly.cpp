#include "host/math/GpuShaderAssembly.h"
#include "host/math/GpuShaderAssemblyDetail.h"

#include "host/math/Array.h"
#include "host/math/ArrayGl.h"
#include "host/math/BinaryOpBase.h"
#include "host/math/BinaryOpGl.h"
#include "host/math/CastWrapperGl.h"
#include "host/math/ChannelReductionBase.h"
#include "host/math/ChannelReductionGl.h"
#include "host/math/ChannelSwizzleViewBase.h"
#include "host/math/ChannelSwizzleViewGl.h"
#include "host/math/ChannelWiseScalar.h"
#include "host/math/CoordinatesGl.h"
#include "host/math/CoordinatesImpl.h"
#include "host/math/DeviceStrategyWrapperGl.h"
#include "host/math/ExprInterface.h"
#include "host/math/ImageLeafGl.h"
#include "host/math/Scalar.h"
#include "host/math/SelectBase.h"
#include "host/math/SelectGl.h"
#include "host/math/UnaryOpBase.h"
#include "host/math/UnaryOpGl.h"
#include "host/math/UnaryWrapperBase.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <set>
#include <string>
#include <vector>

namespace Quellmar::ImageMath::GpuShaderAssembly
{
	using namespace detail;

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

		// The same for values known to be finite and below 2^30 in magnitude: rounded as above, the
		// result lies within the int range, where the conversion keeps it.
		const char* const smallWrapFunction =
			"uint qlmWrap(double v)\n"
			"{\n"
			"\tdouble t = trunc(v);\n"
			"\tdouble f = v - t;\n"
			"\tif (f >= 0.5)\n"
			"\t\tt += 1.0;\n"
			"\telse if (f <= -0.5)\n"
			"\t\tt -= 1.0;\n"
			"\treturn uint(int(t));\n"
			"}\n";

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

	NodeKind kindOf(const internal::GlExprInterface& face)
	{
		using namespace internal;
		// By the address of the dynamic type's type_info: a type may have more than one (one per
		// library), each then classified on its own.
		thread_local std::unordered_map<const std::type_info*, NodeKind> known;
		const std::type_info* type = &typeid(face);
		const auto found = known.find(type);
		if (found != known.end())
			return found->second;
		NodeKind kind = NodeKind::Other;
		if (dynamic_cast<const ConstantGl<Scalar<double>>*>(&face))
			kind = NodeKind::DoubleScalar;
		else if (dynamic_cast<const ConstantGl<ChannelWiseScalar<double, 3>>*>(&face))
			kind = NodeKind::DoubleVector3;
		else if (dynamic_cast<const ConstantGl<ChannelWiseScalar<double, 4>>*>(&face))
			kind = NodeKind::DoubleVector4;
		else if (dynamic_cast<const ArrayGl<SharedImageArray>*>(&face))
			kind = NodeKind::SharedImageLeaf;
		else if (dynamic_cast<const CoordinatesGl*>(&face) && dynamic_cast<const CoordinatesImpl*>(&face))
			kind = NodeKind::Coordinates;
		else if (dynamic_cast<const BinaryOpGl*>(&face) && dynamic_cast<const BinaryOpBase*>(&face))
			kind = NodeKind::Binary;
		else if (dynamic_cast<const UnaryOpGl*>(&face) && dynamic_cast<const UnaryOpBase*>(&face))
			kind = NodeKind::Unary;
		else if (dynamic_cast<const CastWrapperGl*>(&face) && dynamic_cast<const UnaryWrapperBase*>(&face))
			kind = NodeKind::Cast;
		else if (dynamic_cast<const SelectGl*>(&face) && dynamic_cast<const SelectBase*>(&face))
			kind = NodeKind::Select;
		else if (dynamic_cast<const ChannelReductionGl*>(&face) && dynamic_cast<const ChannelReductionBase*>(&face))
			kind = NodeKind::Reduction;
		else if (dynamic_cast<const ChannelSwizzleViewGl*>(&face) && dynamic_cast<const ChannelSwizzleViewBase*>(&face))
			kind = NodeKind::Swizzle;
		else if (dynamic_cast<const DeviceStrategyWrapperGl*>(&face) && dynamic_cast<const UnaryWrapperBase*>(&face))
			kind = NodeKind::DeviceStrategy;
		known.emplace(type, kind);
		return kind;
	}

	namespace
	{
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

		/// A constant leaf owning its uniform: its name and values (1, 3 or 4 of them).
		struct ConstantUniform
		{
			const std::string* name;
			int count;
			std::array<double, 4> values;
		};

		void collectConstants(const GlExprInterface& face, std::vector<ConstantUniform>& found)
		{
			if (const DoubleScalarGl* scalar = doubleScalar(face))
			{
				if (scalar->ownsUniform)
					found.push_back(ConstantUniform{&scalar->name, 1, {valueOf(*scalar), 0.0, 0.0, 0.0}});
				return;
			}
			const NodeKind kind = kindOf(face);
			if (kind == NodeKind::DoubleVector3)
			{
				const auto* three = static_cast<const DoubleVec3Gl*>(&face);
				if (three->ownsUniform)
				{
					const auto& v = static_cast<const ChannelWiseScalar<double, 3>&>(*three).values;
					found.push_back(ConstantUniform{&three->name, 3, {v[0], v[1], v[2], 0.0}});
				}
				return;
			}
			if (kind == NodeKind::DoubleVector4)
			{
				const auto* four = static_cast<const DoubleVec4Gl*>(&face);
				if (four->ownsUniform)
				{
					const auto& v = static_cast<const ChannelWiseScalar<double, 4>&>(*four).values;
					found.push_back(ConstantUniform{&four->name, 4, {v[0], v[1], v[2], v[3]}});
				}
				return;
			}
			for (const GlExprInterface* child : face.children())
				if (child)
					collectConstants(*child, found);
		}
	}

	/// The constants whose uses read another constant's uniform instead: (name, name read),
	/// the later of two constants of the same type and bit-identical values reading the first.
	/// The values read are then the same in every operation, so the results are too; the shader
	/// computes a subexpression repeated over equal constants (the sphere's distance, tested and
	/// shaded) once. Values that are equal but not identical (0 and -0) keep their own uniform.
	std::vector<std::pair<const std::string*, const std::string*>> detail::sharedConstants(const GlExprInterface& root)
	{
		std::vector<ConstantUniform> constants;
		collectConstants(root, constants);
		std::vector<std::pair<const std::string*, const std::string*>> shared;
		for (std::size_t i = 1; i < constants.size(); ++i)
			for (std::size_t j = 0; j < i; ++j)
			{
				const ConstantUniform& a = constants[i];
				const ConstantUniform& b = constants[j];
				if (a.count == b.count && std::memcmp(a.values.data(), b.values.data(), sizeof(double) * static_cast<std::size_t>(a.count)) == 0)
				{
					// The first of equal constants is found first: it reads its own uniform.
					shared.emplace_back(a.name, b.name);
					break;
				}
			}
		return shared;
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
		std::set<std::string>* uniformNames, const TargetFacts& target)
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
		CellCount count;
		if (doubles && makeCellTable(root, targetPixelType, ignoreShiftAndScale, target, nullptr, &count))
		{
			// The cell test alone, in single precision (exact there, see `isCellTest`), counted
			// over the summed channels; the stored values come from the table.
			// Its constants are read from float copies of their uniforms (converting a double
			// uniform costs llvmpipe per fragment), of the constant whose uniform they read.
			std::string cell = internal::glslVec4(*count.test);
			std::vector<const DoubleScalarGl*> scalars;
			isCellTest(*count.test, target.largestExtent, scalars);
			const auto shared = sharedConstants(root);
			std::set<std::string> singles;
			for (const DoubleScalarGl* scalar : scalars)
			{
				std::string read = scalar->name;
				for (const auto& [name, first] : shared)
					if (*name == scalar->name)
						read = *first;
				replaceWord(cell, scalar->name, "qlmSingle_" + read);
				singles.insert(read);
			}
			const bool oneChannel = target.channels == 1;
			const std::string tableType = oneChannel ? (output.type == std::string("ivec4") ? "int" : "uint") : output.type;
			// The count: the summed channels' bits added as integers (the channels left out are
			// not computed at all).
			std::string sum;
			static const char components[] = "xyzw";
			for (int c = 0; c < count.channels; ++c)
				sum += std::string(c == 0 ? "" : " + ") + "int(qlmTest." + components[c] + ")";
			source.clear();
			source += "#version 450 core\n";
			source += "uniform int qlmSlice;\n";
			source += "uniform double qlmTargetShift;\nuniform double qlmTargetScale;\n";
			source += toDoubles(uniforms);
			source += toDoubles(variables);
			for (const std::string& name : singles)
				source += "uniform float qlmSingle_" + name + ";\n";
			source += "uniform " + tableType + " qlmTable[" + std::to_string(CellTable::size) + "];\n";
			source += std::string("layout(location = 0) out ") + output.type + " qlmOut;\n";
			source += "void main()\n{\n";
			source += "\tprecise vec4 qlmTest = " + cell + ";\n";
			source += "\tint qlmCell = " + sum + ";\n";
			source += std::string("\tqlmOut = ") + (oneChannel ? output.type + std::string("(qlmTable[qlmCell])") : std::string("qlmTable[qlmCell]")) + ";\n";
			source += "}\n";
			return true;
		}
		const char* real = "float";
		if (doubles)
		{
			value = doubleValue(value, root, target.largestExtent);
			uniforms = toDoubles(uniforms);
			variables = toDoubles(variables);
			real = "double";
		}
		for (const auto& [name, read] : sharedConstants(root))
			replaceWord(value, *name, *read);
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
			source += doubles && storesSmallValues(root, target, ignoreShiftAndScale) ? smallWrapFunction : wrapFunction(real);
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
