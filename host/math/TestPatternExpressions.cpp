/*
 * Builds the two test-pattern expressions as trees of nodes, bottom up from the pixel term; no
 * pixel is computed here. Both trees end in a wrapper carrying the GPU strategy. Operand order and
 * casts fix a tree's type, which must match the alias chain in the header, so a changed step here
 * needs the same change there.
 */
#include "host/math/TestPatternExpressions.h"

namespace Quellmar::ImageMath
{
	Coordinates<SharedImage> makePixelCoordinates(const SharedImage& image) { return Coordinates<SharedImage>(image, CoordinateType::Pixel); }

	GridExpression makeGridExpression(const Coordinates<SharedImage>& pixel, double cell, int channels)
	{
		// With cell 10, pixel (7, 12, 26) gives fractions 0.7, 0.2 and 0.6; two axes exceed 0.5,
		// so the value is 2 * 100 * 0.3 = 60.
		const auto quotient = pixel / Scalar<double>(cell);
		const auto fraction = quotient - cast<float>(cast<int>(quotient));
		const auto above = fraction > Scalar<double>(0.5);
		const auto sum = channelSum(cast<float>(above));
		const auto scaled = sum * Scalar<double>(100.0);
		const auto view = swizzle(scaled, zeroIndices(channels));
		const auto weighted = Scalar<double>(1.0 - 0.7) * view;
		return withDeviceStrategy(weighted, DeviceStrategy::Gpu);
	}

	SphereExpression makeSphereExpression(const Coordinates<SharedImage>& pixel, SharedImage& image, const Eigen::Vector3d& centre,
		double radiusSquared, const std::vector<unsigned long>& ascending, int channels)
	{
		const auto offset = pixel - ChannelWiseScalar<double, 3>(centre);
		const auto distance = channelSum(pow2(offset));
		// Strict, so a pixel exactly at the radius adds nothing. With squared radius 100 and
		// squared distance 25, colour 155 adds 0.7 * (25 + 155) = 126.
		const auto condition = distance < Scalar<double>(radiusSquared);
		const auto ratio = distance / Scalar<double>(radiusSquared);
		const auto shade = ratio * Scalar<double>(100.0);
		const auto colourView = swizzle(ChannelWiseScalar<double, 4>(Eigen::Vector4d(155.0, 80.0, 50.0, 100.0)), ascending);
		const auto shadeView = swizzle(shade, zeroIndices(channels));
		const auto inside = shadeView + colourView;
		const auto choice = select(condition, inside, Scalar<double>(0.0));
		const auto weighted = Scalar<double>(0.7) * choice;
		const auto sum = SharedImageArray(image, false, MagFilter::Nearest, Wrap::ClampToEdge, Eigen::Vector4f::Zero()) + weighted;
		return withDeviceStrategy(sum, DeviceStrategy::Gpu);
	}

	static_assert(std::is_same_v<decltype(makeGridExpression(std::declval<const Coordinates<SharedImage>&>(), 0.0, 0)), GridExpression>);
}
