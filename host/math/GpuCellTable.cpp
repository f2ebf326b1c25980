#include "host/math/GpuShaderAssemblyDetail.h"

#include "host/math/ChannelReductionBase.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

// The grid's cell test in single precision, and the table of the values an integer target stores
// for each count of the test's set bits (`GpuShaderAssembly::cellTable`).
namespace Quellmar::ImageMath::GpuShaderAssembly::detail
{
	namespace
	{
		/// The quotient a / b of the pixel coordinates a by a scalar; its divisor when it is one.
		const DoubleScalarGl* pixelQuotient(const GlExprInterface& face)
		{
			const internal::BinaryOpBase* quotient = binary<ImgOps::divide>(face);
			if (!quotient || !isPixelCoordinates(quotient->lhs()))
				return nullptr;
			return doubleScalar(quotient->rhs());
		}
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

	namespace
	{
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
}

namespace Quellmar::ImageMath::GpuShaderAssembly
{
	bool cellTable(const internal::GlExprInterface& root, int targetPixelType, bool ignoreShiftAndScale, const TargetFacts& target, CellTable* table)
	{
		return detail::makeCellTable(root, targetPixelType, ignoreShiftAndScale, target, table, nullptr);
	}
}
