#include "host/math/GpuShaderAssemblyDetail.h"

#include "host/math/Array.h"
#include "host/math/ArrayGl.h"
#include "host/math/ChannelReductionBase.h"
#include "host/math/ImageLeafGl.h"
#include "host/math/SelectBase.h"
#include "host/math/UnaryOpBase.h"

#include <algorithm>
#include <cmath>

// Bounds of the values a tree stores, for the choice of the shader's rounding function.
namespace Quellmar::ImageMath::GpuShaderAssembly::detail
{
	namespace
	{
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
}
