#include "host/math/GpuShaderAssembly.h"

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
		using internal::GlExprInterface;
		using DoubleScalarGl = internal::ConstantGl<Scalar<double>>;
		using DoubleVec3Gl = internal::ConstantGl<ChannelWiseScalar<double, 3>>;
		using DoubleVec4Gl = internal::ConstantGl<ChannelWiseScalar<double, 4>>;
		using SwizzleBase = internal::ChannelSwizzleViewBase;
		using BinaryOpBase = internal::BinaryOpBase;

		/// Fragment coordinates below this bound (and values of the divisor below it) keep the cell
		/// test exact in single precision; see `isCellTest`.
		constexpr int singleCoordinateLimit = 1 << 20;

		const DoubleScalarGl* doubleScalar(const GlExprInterface& face)
		{
			return kindOf(face) == NodeKind::DoubleScalar ? static_cast<const DoubleScalarGl*>(&face) : nullptr;
		}

		/// The node's expression face of type `Base` (a sibling of the GL face) when it is of `kind`.
		template <class Base>
		const Base* nodeOf(const GlExprInterface& face, NodeKind kind)
		{
			return kindOf(face) == kind ? dynamic_cast<const Base*>(&face) : nullptr;
		}

		double valueOf(const DoubleScalarGl& face) { return static_cast<const Scalar<double>&>(face).value; }

		template <class Op>
		const internal::BinaryOpBase* binary(const GlExprInterface& face)
		{
			const auto* node = nodeOf<internal::BinaryOpBase>(face, NodeKind::Binary);
			return node && dynamic_cast<const Op*>(&node->op()) ? node : nullptr;
		}

		/// The operand of a cast to `code` (Float also taking Double: both keep an integer below
		/// 2^24 as it is); null when `face` is no such cast.
		const GlExprInterface* castOperand(const GlExprInterface& face, internal::CastWrapperGl::CastType code)
		{
			if (kindOf(face) != NodeKind::Cast)
				return nullptr;
			const auto* cast = static_cast<const internal::CastWrapperGl*>(&face);
			const bool matches = code == internal::CastWrapperGl::Float
				? cast->castCode == internal::CastWrapperGl::Float || cast->castCode == internal::CastWrapperGl::Double
				: cast->castCode == code;
			return matches ? &dynamic_cast<const internal::UnaryWrapperBase&>(face).operand() : nullptr;
		}

		/// Pixel coordinates (x, y, slice, 1) of the fragment.
		bool isPixelCoordinates(const GlExprInterface& face)
		{
			const auto* state = nodeOf<internal::CoordinatesImpl>(face, NodeKind::Coordinates);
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

		/// The cell-count lookup of a tree (see `cellTable`): the reduction counting the cell
		/// test's bits, and the count's bound.
		struct CellCount
		{
			const GlExprInterface* reduction = nullptr;    ///< the sum over the cast cell test
			const GlExprInterface* test = nullptr;         ///< the cell test itself
			int channels = 0;                              ///< the channels summed (1 to 4)
		};

		/// Whether `face` is the sum of the channels of a cell test cast to floating point: its
		/// value is the number n of the summed channels whose bit is set, exactly (a sum of zeros
		/// and ones below 5, in any order and either precision).
		bool isCellCount(const GlExprInterface& face, int largestExtent, CellCount& count)
		{
			const auto* reduction = nodeOf<internal::ChannelReductionBase>(face, NodeKind::Reduction);
			if (!reduction || !dynamic_cast<const ImgOps::add*>(&reduction->op()))
				return false;
			const GlExprInterface* test = castOperand(reduction->operand(), internal::CastWrapperGl::Float);
			std::vector<const DoubleScalarGl*> scalars;
			if (!test || !isCellTest(*test, largestExtent, scalars))
				return false;
			count.reduction = &face;
			count.test = test;
			count.channels = std::clamp(reduction->operand().exprInterface().imgDesc().channels, 1, 4);
			return true;
		}

		using Double4 = std::array<double, 4>;

		/// The double-precision value the shader's text of `face` gives in a fragment whose cell
		/// count is `n`, operation by operation as the text computes it (IEEE double operations,
		/// as on the CPU); false when the subtree holds anything else that depends on the
		/// fragment, or a node not listed here. `count` receives the one cell count met.
		bool valueAtCount(const GlExprInterface& face, int n, int largestExtent, CellCount& count, Double4& out)
		{
			using namespace internal;
			const NodeKind kind = kindOf(face);
			if (const DoubleScalarGl* scalar = doubleScalar(face))
			{
				out.fill(valueOf(*scalar));    // dvec4(scalar)
				return true;
			}
			if (kind == NodeKind::DeviceStrategy)
				return valueAtCount(dynamic_cast<const UnaryWrapperBase&>(face).operand(), n, largestExtent, count, out);
			if (kind == NodeKind::Reduction)
			{
				CellCount found;
				if (!isCellCount(face, largestExtent, found) || (count.reduction && count.reduction != &face))
					return false;
				count = found;
				out.fill(static_cast<double>(n));    // dvec4(dot(...)): the count in every channel
				return true;
			}
			if (const auto* node = nodeOf<SwizzleBase>(face, NodeKind::Swizzle))
			{
				Double4 a;
				if (!valueAtCount(node->operand(), n, largestExtent, count, a))
					return false;
				// As the text: (a.swizzle), times 0.0 where the index is beyond the four channels.
				const std::vector<unsigned long>& indices = node->channelIndices;
				for (std::size_t c = 0; c < 4; ++c)
				{
					const unsigned long index = indices.empty() ? 0 : indices[c < indices.size() ? c : 0];
					out[c] = index < 4 ? a[index] : a[0] * 0.0;
				}
				return true;
			}
			if (const auto* node = nodeOf<BinaryOpBase>(face, NodeKind::Binary))
			{
				const ImgOps::BinaryImgOpGl& op = node->op();
				const int which = dynamic_cast<const ImgOps::add*>(&op) ? 0
					: dynamic_cast<const ImgOps::minus*>(&op)           ? 1
					: dynamic_cast<const ImgOps::mult*>(&op)            ? 2
					: dynamic_cast<const ImgOps::divide*>(&op)          ? 3
																		: -1;
				Double4 a;
				Double4 b;
				if (which < 0 || !valueAtCount(node->lhs(), n, largestExtent, count, a) || !valueAtCount(node->rhs(), n, largestExtent, count, b))
					return false;
				for (std::size_t c = 0; c < 4; ++c)
				{
					volatile double r;    // one rounded operation, as the shader's `precise` value
					switch (which)
					{
					case 0:
						r = a[c] + b[c];
						break;
					case 1:
						r = a[c] - b[c];
						break;
					case 2:
						r = a[c] * b[c];
						break;
					default:
						r = a[c] / b[c];
						break;
					}
					out[c] = r;
				}
				return true;
			}
			return false;
		}

		/// The full rounding function of the shader (`wrapFunction` in double precision): halves
		/// away from zero, the low 32 bits of the 64-bit result, 0 for NaN, infinities and values
		/// beyond the 64-bit range. The short function gives the same where it is used.
		std::uint32_t wrapAsShader(double v)
		{
			if (std::isnan(v) || std::isinf(v))
				return 0u;
			double t = std::trunc(v);
			const double f = v - t;
			if (f >= 0.5)
				t += 1.0;
			else if (f <= -0.5)
				t -= 1.0;
			if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0))
				return 0u;
			if (std::abs(t) < 2147483648.0)
				return static_cast<std::uint32_t>(static_cast<std::int32_t>(t));
			return static_cast<std::uint32_t>(t - 4294967296.0 * std::floor(t / 4294967296.0));
		}

		/// What the output of an integer target stores of a wrapped value (`outputFor`), as the
		/// bits of the uvec4 or ivec4 component.
		bool storedBits(int pixelType, std::uint32_t wrapped, std::uint32_t& bits)
		{
			switch (pixelType)
			{
			case PixelTypes::UByte:
				bits = wrapped & 0xFFu;
				return true;
			case PixelTypes::UShort:
				bits = wrapped & 0xFFFFu;
				return true;
			case PixelTypes::UInt:
			case PixelTypes::Int:
				bits = wrapped;
				return true;
			case PixelTypes::Byte:
				bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(wrapped & 0xFFu)));
				return true;
			case PixelTypes::Short:
				bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(wrapped & 0xFFFFu)));
				return true;
			default:
				return false;
			}
		}

		/// The cell table of a tree, or false when the tree is not drawn by one.
		bool makeCellTable(const GlExprInterface& root, int targetPixelType, bool ignoreShiftAndScale, const TargetFacts& target, CellTable* table,
			CellCount* cellCount)
		{
			std::uint32_t probe = 0;
			if (!storedBits(targetPixelType, 0u, probe))
				return false;
			CellCount count;
			for (int n = 0; n < CellTable::size; ++n)
			{
				Double4 value;
				if (!valueAtCount(root, n, target.largestExtent, count, value) || !count.reduction)
					return false;
				if (!table)
					break;
				for (std::size_t c = 0; c < 4; ++c)
				{
					double v = value[c];
					if (!ignoreShiftAndScale)
					{
						volatile double shifted = v + target.shift;
						volatile double scaled = shifted * target.scale;
						v = scaled;
					}
					storedBits(targetPixelType, wrapAsShader(v), table->bits[static_cast<std::size_t>(n)][c]);
				}
			}
			if (cellCount)
				*cellCount = count;
			return true;
		}

		/// Bounds of the values of every channel of a subtree over all fragments; `known` false when
		/// they cannot be bounded (or may not be finite).
		struct Range
		{
			double low = 0.0;
			double high = 0.0;
			bool known = false;

			static Range of(double a, double b)
			{
				Range r{std::min(a, b), std::max(a, b), std::isfinite(a) && std::isfinite(b)};
				return r;
			}
			Range with(double v) const { return known ? of(std::min(low, v), std::max(high, v)) : Range(); }
			Range with(const Range& other) const { return known && other.known ? of(std::min(low, other.low), std::max(high, other.high)) : Range(); }
		};

		Range pixelTypeRange(int pixelType)
		{
			switch (pixelType)
			{
			case PixelTypes::Byte:
				return Range::of(-128.0, 127.0);
			case PixelTypes::UByte:
				return Range::of(0.0, 255.0);
			case PixelTypes::Short:
				return Range::of(-32768.0, 32767.0);
			case PixelTypes::UShort:
				return Range::of(0.0, 65535.0);
			case PixelTypes::Int:
				return Range::of(-2147483648.0, 2147483647.0);
			case PixelTypes::UInt:
				return Range::of(0.0, 4294967295.0);
			default:
				return Range();    // floating point: any value, NaN and infinities included
			}
		}

		Range product(const Range& a, const Range& b)
		{
			if (!a.known || !b.known)
				return Range();
			const double p[] = {a.low * b.low, a.low * b.high, a.high * b.low, a.high * b.high};
			return Range::of(*std::min_element(p, p + 4), *std::max_element(p, p + 4));
		}

		/// The bounds of a subtree's values; `largestExtent` bounds the fragment coordinates (0
		/// when unknown). Conservative: every node type not listed gives unknown bounds, and the
		/// zeros a narrower text is padded with are included. The rounding of the operations moves
		/// the bounds by a relative 2^-52 per operation, far below the margin the caller keeps.
		Range rangeOf(const GlExprInterface& face, int largestExtent)
		{
			using namespace internal;
			const NodeKind kind = kindOf(face);
			if (const DoubleScalarGl* scalar = doubleScalar(face))
				return Range::of(valueOf(*scalar), valueOf(*scalar));
			if (kind == NodeKind::DoubleVector3)
			{
				const auto& three = static_cast<const ChannelWiseScalar<double, 3>&>(static_cast<const DoubleVec3Gl&>(face));
				return Range::of(three.values.minCoeff(), three.values.maxCoeff()).with(0.0);
			}
			if (kind == NodeKind::DoubleVector4)
			{
				const auto& four = static_cast<const ChannelWiseScalar<double, 4>&>(static_cast<const DoubleVec4Gl&>(face));
				return Range::of(four.values.minCoeff(), four.values.maxCoeff());
			}
			if (kind == NodeKind::Coordinates)
				return isPixelCoordinates(face) && largestExtent > 0 ? Range::of(0.0, largestExtent) : Range();
			if (kind == NodeKind::SharedImageLeaf)
			{
				const auto& node = static_cast<const SharedImageArray&>(static_cast<const ArrayGl<SharedImageArray>&>(face));
				const ImageDescriptor descriptor = node.imgDesc();
				const Range stored = pixelTypeRange(descriptor.pixelType);
				if (!ImageLeafGl::mapsStoredValues(descriptor, node.ignoreShiftAndScale) || !stored.known)
					return stored.with(0.0).with(1.0);    // missing channels of the texel read: 0, alpha 1
				if (descriptor.scale == 0.0)
					return Range();
				const double shift = descriptor.shift;
				const double scale = descriptor.scale;
				return Range::of(stored.low / scale - shift, stored.high / scale - shift).with(0.0 / scale - shift).with(1.0 / scale - shift).with(0.0);
			}
			if (const auto* node = nodeOf<BinaryOpBase>(face, NodeKind::Binary))
			{
				const ImgOps::BinaryImgOpGl& op = node->op();
				if (dynamic_cast<const ImgOps::greater*>(&op) || dynamic_cast<const ImgOps::less*>(&op))
					return Range::of(0.0, 1.0);
				const Range a = rangeOf(node->lhs(), largestExtent);
				const Range b = rangeOf(node->rhs(), largestExtent);
				if (!a.known || !b.known)
					return Range();
				if (dynamic_cast<const ImgOps::add*>(&op))
					return Range::of(a.low + b.low, a.high + b.high);
				if (dynamic_cast<const ImgOps::minus*>(&op))
					return Range::of(a.low - b.high, a.high - b.low);
				if (dynamic_cast<const ImgOps::mult*>(&op))
					return product(a, b);
				if (dynamic_cast<const ImgOps::divide*>(&op) && (b.low > 0.0 || b.high < 0.0))
					return product(a, Range::of(1.0 / b.low, 1.0 / b.high));
				return Range();
			}
			if (const auto* node = nodeOf<UnaryOpBase>(face, NodeKind::Unary))
			{
				const Range a = rangeOf(node->operand(), largestExtent);
				if (!a.known || !dynamic_cast<const ImgOps::pow2*>(&node->op()))
					return Range();
				const double m = std::max(std::abs(a.low), std::abs(a.high));
				return Range::of(0.0, m * m);
			}
			if (kind == NodeKind::Cast)
			{
				const auto* cast = static_cast<const CastWrapperGl*>(&face);
				const Range a = rangeOf(dynamic_cast<const UnaryWrapperBase&>(face).operand(), largestExtent);
				if (!a.known)
					return Range();
				switch (cast->castCode)
				{
				case CastWrapperGl::Float:
				case CastWrapperGl::Double:
					return a;
				case CastWrapperGl::Byte:
				case CastWrapperGl::Short:
				case CastWrapperGl::Int:
					// int() truncates toward zero; beyond the int range it is undefined.
					return a.low > -2147483648.0 && a.high < 2147483647.0 ? Range::of(std::trunc(a.low), std::trunc(a.high)) : Range();
				default:
					return a.low >= 0.0 && a.high < 4294967295.0 ? Range::of(std::trunc(a.low), std::trunc(a.high)) : Range();
				}
			}
			if (kind == NodeKind::DeviceStrategy)
				return rangeOf(dynamic_cast<const UnaryWrapperBase&>(face).operand(), largestExtent);
			if (const auto* node = nodeOf<ChannelReductionBase>(face, NodeKind::Reduction))
			{
				// The sum of 1 to 4 channels.
				const Range a = rangeOf(node->operand(), largestExtent);
				if (!a.known || !dynamic_cast<const ImgOps::add*>(&node->op()))
					return Range();
				return Range::of(std::min(a.low, 4.0 * a.low), std::max(a.high, 4.0 * a.high)).with(0.0);
			}
			if (const auto* node = nodeOf<ChannelSwizzleViewBase>(face, NodeKind::Swizzle))
				return rangeOf(node->operand(), largestExtent).with(0.0);    // channels out of range are masked to 0
			if (const auto* node = nodeOf<SelectBase>(face, NodeKind::Select))
				return rangeOf(node->lhs(), largestExtent).with(rangeOf(node->rhs(), largestExtent)).with(0.0);
			return Range();
		}

		/// Whether every value the shader stores into an integer target is finite and below 2^30
		/// in magnitude (after the target's shift and scale unless ignored), so that the short
		/// wrapping function gives what the full one gives.
		bool storesSmallValues(const GlExprInterface& root, const TargetFacts& target, bool ignoreShiftAndScale)
		{
			Range r = rangeOf(root, target.largestExtent);
			if (r.known && !ignoreShiftAndScale)
				r = product(Range::of(r.low + target.shift, r.high + target.shift), Range::of(target.scale, target.scale));
			const double limit = 1073741824.0;
			return r.known && r.low > -limit && r.high < limit;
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

		/// The constants whose uses read another constant's uniform instead: (name, name read),
		/// the later of two constants of the same type and bit-identical values reading the first.
		/// The values read are then the same in every operation, so the results are too; the shader
		/// computes a subexpression repeated over equal constants (the sphere's distance, tested and
		/// shaded) once. Values that are equal but not identical (0 and -0) keep their own uniform.
		std::vector<std::pair<const std::string*, const std::string*>> sharedConstants(const GlExprInterface& root)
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

		void appendName(std::string& key, const std::string& name)
		{
			key += name;
			key += '|';
		}

		template <class T>
		void appendBytes(std::string& key, const T& value)
		{
			key.append(reinterpret_cast<const char*>(&value), sizeof(T));
		}

		/// The type of an operator, by the address of its name (one per type in a library; a
		/// second address for the same type only costs a program of its own).
		void appendType(std::string& key, const std::type_info& type)
		{
			appendBytes(key, static_cast<const void*>(type.name()));
		}

		/// Appends the node's kind and what its text depends on beyond its operands', then its
		/// operands'; marks the subtrees computed in single precision (doubles only, outermost).
		/// False for a node whose kind is not known here.
		bool appendStructure(const GlExprInterface& face, bool doubles, int largestExtent, bool withinSingle, std::string& key)
		{
			using namespace internal;
			if (doubles && !withinSingle)
			{
				std::vector<const DoubleScalarGl*> scalars;
				if (isCellTest(face, largestExtent, scalars))
				{
					key += '!';
					withinSingle = true;
				}
			}
			const std::vector<const GlExprInterface*> operands = face.children();
			switch (kindOf(face))
			{
			case NodeKind::DoubleScalar:
			{
				const auto& scalar = static_cast<const DoubleScalarGl&>(face);
				key += scalar.ownsUniform ? 'S' : 's';
				appendName(key, scalar.name);
				break;
			}
			case NodeKind::DoubleVector3:
			{
				const auto& three = static_cast<const DoubleVec3Gl&>(face);
				key += three.ownsUniform ? 'V' : 'v';
				appendName(key, three.name);
				break;
			}
			case NodeKind::DoubleVector4:
			{
				const auto& four = static_cast<const DoubleVec4Gl&>(face);
				key += four.ownsUniform ? 'W' : 'w';
				appendName(key, four.name);
				break;
			}
			case NodeKind::SharedImageLeaf:
			{
				const auto& leaf = static_cast<const ArrayGl<SharedImageArray>&>(face);
				const auto& node = static_cast<const SharedImageArray&>(leaf);
				const ImageDescriptor descriptor = node.imgDesc();
				key += leaf.glFlag ? 'I' : 'i';
				appendName(key, leaf.name);
				appendBytes(key, descriptor.pixelType);
				key += descriptor.slices > 1 ? '3' : '2';
				key += ImageLeafGl::mapsStoredValues(descriptor, node.ignoreShiftAndScale) ? 'm' : '-';
				key += static_cast<char>('0' + glslWidth(face));
				break;
			}
			case NodeKind::Coordinates:
			{
				const auto& coordinates = static_cast<const CoordinatesGl&>(face);
				const auto& state = dynamic_cast<const CoordinatesImpl&>(face);
				key += coordinates.glFlag ? 'C' : 'c';
				appendName(key, coordinates.name);
				key += state.isProjection() ? 'p' : '-';
				appendBytes(key, static_cast<int>(state.coordinateType()));
				key += static_cast<char>('0' + glslWidth(face));
				break;
			}
			case NodeKind::Binary:
				key += 'b';
				appendType(key, typeid(dynamic_cast<const BinaryOpBase&>(face).op()));
				break;
			case NodeKind::Unary:
				key += 'u';
				appendType(key, typeid(dynamic_cast<const UnaryOpBase&>(face).op()));
				break;
			case NodeKind::Cast:
				key += 'k';
				appendBytes(key, static_cast<int>(static_cast<const CastWrapperGl&>(face).castCode));
				break;
			case NodeKind::Select:
				key += '?';
				break;
			case NodeKind::Reduction:
			{
				const auto& reduction = dynamic_cast<const ChannelReductionBase&>(face);
				key += 'r';
				appendType(key, typeid(reduction.op()));
				const int channels = reduction.operand().exprInterface().imgDesc().channels;
				appendBytes(key, std::clamp(channels, 1, 4));
				break;
			}
			case NodeKind::Swizzle:
			{
				// The first four indices make the text (beyond 3: masked to 0).
				key += 'x';
				const std::vector<unsigned long>& indices = dynamic_cast<const ChannelSwizzleViewBase&>(face).channelIndices;
				key += static_cast<char>('0' + std::min<std::size_t>(indices.size(), 4));
				for (std::size_t c = 0; c < indices.size() && c < 4; ++c)
					key += static_cast<char>('0' + std::min<unsigned long>(indices[c], 4));
				break;
			}
			case NodeKind::DeviceStrategy:
				key += 'd';
				break;
			case NodeKind::Other:
			default:
				return false;
			}
			// The widths of the texts follow from the kinds (a constant's from its type, the
			// leaves' over images above) and the operands.
			key += '(';
			for (const GlExprInterface* operand : operands)
				if (!operand || !appendStructure(*operand, doubles, largestExtent, withinSingle, key))
					return false;
			key += ')';
			return true;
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

	bool cellTable(const internal::GlExprInterface& root, int targetPixelType, bool ignoreShiftAndScale, const TargetFacts& target, CellTable* table)
	{
		return makeCellTable(root, targetPixelType, ignoreShiftAndScale, target, table, nullptr);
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

	bool structureKey(const internal::GlExprInterface& root, int targetPixelType, bool ignoreShiftAndScale, bool doubles, const TargetFacts& target,
		std::string& key)
	{
		Output output;
		if (!outputFor(targetPixelType, output))
			return false;
		key.clear();
		appendBytes(key, targetPixelType);
		key += ignoreShiftAndScale ? 'n' : 'm';
		key += doubles ? 'D' : 'F';
		if (doubles && output.store.find("qlmWrap") != std::string::npos)
			key += storesSmallValues(root, target, ignoreShiftAndScale) ? 'w' : 'W';
		if (doubles && cellTable(root, targetPixelType, ignoreShiftAndScale, target))
			key += target.channels == 1 ? 'T' : 'U';
		if (!appendStructure(root, doubles, target.largestExtent, false, key))
			return false;
		for (const auto& [name, read] : sharedConstants(root))
		{
			appendName(key, *name);
			appendName(key, *read);
		}
		return true;
	}
}
