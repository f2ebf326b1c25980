// Node queries: number of images, result descriptor and device strategy.
#include "host/math/CombineImageDescriptors.h"
#include "host/math/TestPatternExpressions.h"

#include "ImageMathTestUtils.h"

#include <gtest/gtest.h>

using namespace Quellmar;
using namespace Quellmar::ImageMath;
using Quellmar::Test::memoryImage;

TEST(ImageMathQueries, ConstantLeavesDescribeOneElement)
{
	const ImageDescriptor scalar = Scalar<double>(3.0).imgDesc();
	EXPECT_EQ(scalar.pixelType, PixelTypes::Double);    // a pixel type, not an image type id
	EXPECT_EQ(scalar.width, 1);
	EXPECT_EQ(scalar.height, 1);
	EXPECT_EQ(scalar.slices, 1);
	EXPECT_EQ(scalar.channels, 1);
	EXPECT_EQ(scalar.spacing, Eigen::Vector3d::Ones());
	EXPECT_FALSE(scalar.isMetric);
	EXPECT_EQ(scalar.shift, 0.0);
	EXPECT_EQ(scalar.scale, 1.0);

	ImageDescriptor expected = scalar;
	expected.channels = 3;
	// The outer parentheses keep the comma of the template argument list from being taken as a
	// separator of macro arguments.
	EXPECT_EQ((ChannelWiseScalar<double, 3>(Eigen::Vector3d(1, 2, 3)).imgDesc()), expected);
	expected.channels = 4;
	EXPECT_EQ((ChannelWiseScalar<double, 4>(Eigen::Vector4d(1, 2, 3, 4)).imgDesc()), expected);
}

TEST(ImageMathQueries, ImageCountsAndStrategiesCombine)
{
	auto frame = memoryImage(PixelTypes::UByte, 6, 5, 1, 2);
	const Scalar<double> s(1.0);
	const ChannelWiseScalar<double, 4> c(Eigen::Vector4d(1, 2, 3, 4));
	const SharedImageArray image(*frame);
	const auto x = makePixelCoordinates(*frame);

	const auto constants = swizzle(c, {0, 1, 2, 3}) * s + pow2(s);
	EXPECT_EQ(constants.numImgs(), 0);
	EXPECT_EQ(constants.deviceStrategy(), DeviceStrategy::Any);

	// The count is not a sum over the leaves: in the select below, x and image each report one
	// image and c reports none, yet the result is 1.
	EXPECT_EQ((image + s).numImgs(), 1);
	EXPECT_EQ((s + image).numImgs(), 1);
	EXPECT_EQ(x.numImgs(), 1);
	EXPECT_EQ(select(x > s, image, c).numImgs(), 1);
	EXPECT_EQ(channelSum(cast<float>(x)).numImgs(), 1);

	// Five result channels tie the node to the CPU while four leave the device open, although both
	// read the same two-channel image. The result's channel count decides, not the source's.
	const auto five = swizzle(image, {0, 1, 0, 1, 0});
	EXPECT_EQ(five.deviceStrategy(), DeviceStrategy::Cpu);
	EXPECT_EQ(five.imgDesc().channels, 5);
	const auto four = swizzle(image, {1, 1, 1, 1});
	EXPECT_EQ(four.deviceStrategy(), DeviceStrategy::Any);
	EXPECT_EQ(four.imgDesc().channels, 4);

	// A request settles an open strategy but cannot lift a CPU restriction: Any asked for Gpu
	// gives Gpu, Cpu asked for Gpu stays Cpu.
	EXPECT_EQ(withDeviceStrategy(image + s, DeviceStrategy::Gpu).deviceStrategy(), DeviceStrategy::Gpu);
	EXPECT_EQ(withDeviceStrategy(five + s, DeviceStrategy::Gpu).deviceStrategy(), DeviceStrategy::Cpu);
	EXPECT_EQ(withDeviceStrategy(s, DeviceStrategy::Any).deviceStrategy(), DeviceStrategy::Any);
	// The restricted operand sits once in the condition and once in the last value, because a
	// select has to honour it in either place.
	EXPECT_EQ(select(five > s, s, s).deviceStrategy(), DeviceStrategy::Cpu);
	EXPECT_EQ(select(s > s, s, five).deviceStrategy(), DeviceStrategy::Cpu);
	EXPECT_EQ(pow2(five).deviceStrategy(), DeviceStrategy::Cpu);
	EXPECT_EQ(cast<int>(five).deviceStrategy(), DeviceStrategy::Cpu);
	// The sum itself has a single channel, but its operand still has five, so the restriction must
	// survive the reduction.
	EXPECT_EQ(channelSum(five).deviceStrategy(), DeviceStrategy::Cpu);
}

TEST(ImageMathQueries, DescriptorsOfCompositeNodes)
{
	auto frame = memoryImage(PixelTypes::Float, 6, 5, 2, 1);
	frame->setSpacing(Eigen::Vector3d(0.5, 2, 3), true);
	const auto x = makePixelCoordinates(*frame);
	const Scalar<double> s(1.0);

	// Coordinates: the image's extent and spacing, three channels.
	const ImageDescriptor coordinates = x.imgDesc();
	EXPECT_EQ(coordinates.dimensions(), Eigen::Vector3i(6, 5, 2));
	EXPECT_EQ(coordinates.spacing, Eigen::Vector3d(0.5, 2, 3));
	EXPECT_EQ(coordinates.channels, 3);

	// A two-operand node combines both (largest channel count, the extent that is not 1 x 1 x 1).
	const ImageDescriptor quotient = (s / x).imgDesc();
	// The constant is the left operand, so a node that simply copied its first operand's
	// descriptor would report 1 x 1 x 1 here.
	EXPECT_EQ(quotient.dimensions(), Eigen::Vector3i(6, 5, 2));
	EXPECT_EQ(quotient.channels, 3);
	EXPECT_EQ(quotient.spacing, Eigen::Vector3d(0.5, 2, 3));

	// Reductions give one channel of their element type.
	const auto gridSum = channelSum(cast<float>((x - cast<float>(cast<int>(x))) > s));
	// The outer cast<float> sets the element type of this sum; the squared distance below has no
	// cast and stays Double.
	EXPECT_EQ(gridSum.imgDesc().channels, 1);
	EXPECT_EQ(gridSum.imgDesc().pixelType, PixelTypes::Float);
	const auto distance = channelSum(pow2(x - ChannelWiseScalar<double, 3>(Eigen::Vector3d(1, 1, 1))));
	EXPECT_EQ(distance.imgDesc().channels, 1);
	EXPECT_EQ(distance.imgDesc().pixelType, PixelTypes::Double);
	EXPECT_EQ(distance.imgDesc().dimensions(), Eigen::Vector3i(6, 5, 2));

	// A select takes the larger channel count of its values, at least 1, and no pixel type of its own.
	const auto three = select(distance < s, x, 0.0);
	EXPECT_EQ(three.imgDesc().channels, 3);
	const auto none = select(distance < s, swizzle(x, {}), 0.0);
	EXPECT_EQ(none.imgDesc().channels, 1);
	EXPECT_EQ(three.imgDesc().dimensions(), Eigen::Vector3i(6, 5, 2));

	// Casts and wrappers leave the descriptor alone.
	EXPECT_EQ(cast<int>(x).imgDesc(), x.imgDesc());
	EXPECT_EQ(withDeviceStrategy(x, DeviceStrategy::Gpu).imgDesc(), x.imgDesc());
}

TEST(ImageMathQueries, SharedImageLeafReadsTheCurrentDescriptorButKeepsItsStrategy)
{
	auto frame = memoryImage(PixelTypes::UByte, 4, 4);
	// The leaf refers to the SharedImage object itself, so assigning another image into that
	// object changes what the leaf describes.
	const SharedImageArray image(*frame);
	*frame = SharedImage(ImageDescriptor(PixelTypes::Double, 7, 3, 1, 6));
	EXPECT_EQ(image.imgDesc(), ImageDescriptor(PixelTypes::Double, 7, 3, 1, 6));
	EXPECT_EQ(image.deviceStrategy(), DeviceStrategy::Any);
}

TEST(ImageMathQueries, TestPatternStrategiesFollowTheImage)
{
	struct Case
	{
		int pixelType;
		int channels;
		DeviceStrategy grid;
		DeviceStrategy sphere;
	};
	// In these rows the grid's strategy turns on the channel count alone: up to four channels give
	// Gpu, five give Cpu. The sphere also reads the frame it is added to, so the pixel type counts
	// as well: UByte and Float stay on the GPU, while Int, UInt and Double go to the CPU.
	const Case cases[] = {
		{PixelTypes::UByte, 1, DeviceStrategy::Gpu, DeviceStrategy::Gpu},
		{PixelTypes::Float, 4, DeviceStrategy::Gpu, DeviceStrategy::Gpu},
		{PixelTypes::Int, 1, DeviceStrategy::Gpu, DeviceStrategy::Cpu},
		{PixelTypes::UInt, 3, DeviceStrategy::Gpu, DeviceStrategy::Cpu},
		{PixelTypes::Double, 1, DeviceStrategy::Gpu, DeviceStrategy::Cpu},
		{PixelTypes::UByte, 5, DeviceStrategy::Cpu, DeviceStrategy::Cpu},
	};
	for (const Case& c : cases)
	{
		auto frame = memoryImage(c.pixelType, 8, 8, 1, c.channels);
		const auto x = makePixelCoordinates(*frame);
		const GridExpression grid = makeGridExpression(x, 4.0, c.channels);
		// The 9.0 is a squared radius, so the sphere reaches 3 pixels from its centre.
		const SphereExpression sphere = makeSphereExpression(x, *frame, Eigen::Vector3d(4, 4, 0), 9.0, ascendingIndices(c.channels), c.channels);
		EXPECT_EQ(grid.deviceStrategy(), c.grid) << c.pixelType << " x " << c.channels;
		EXPECT_EQ(sphere.deviceStrategy(), c.sphere) << c.pixelType << " x " << c.channels;
		EXPECT_EQ(grid.numImgs(), 1);
		EXPECT_EQ(sphere.numImgs(), 1);
		EXPECT_EQ(grid.imgDesc().channels, c.channels);
		EXPECT_EQ(sphere.imgDesc().channels, c.channels);
		EXPECT_EQ(sphere.imgDesc().pixelType, c.pixelType);
	}
}

TEST(ImageMathQueries, CombinedDescriptors)
{
	using internal::combineImageDescriptors;
	const ImageDescriptor constant(PixelTypes::Double, 1, 1, 1, 1);
	ImageDescriptor image(PixelTypes::UByte, 10, 20, 3, 2);
	image.spacing = Eigen::Vector3d(2, 3, 4);
	image.shift = 5;
	image.scale = 6;

	// The constant comes first and no pixel type is requested, yet type, spacing, shift and scale
	// must come from the image.
	ImageDescriptor combined = combineImageDescriptors({constant, image}, false, std::nullopt);
	EXPECT_EQ(combined.dimensions(), Eigen::Vector3i(10, 20, 3));
	EXPECT_EQ(combined.channels, 2);
	EXPECT_EQ(combined.pixelType, PixelTypes::UByte);
	EXPECT_EQ(combined.spacing, Eigen::Vector3d(2, 3, 4));
	EXPECT_EQ(combined.shift, 5.0);
	EXPECT_EQ(combined.scale, 6.0);

	ImageDescriptor wide = constant;
	wide.channels = 4;
	// Channels and extent are merged separately: four channels come from the constant, 10 x 20 x 3
	// from the image, and the explicit Float overrides both input types.
	combined = combineImageDescriptors({image, wide}, false, PixelType::Float);
	EXPECT_EQ(combined.channels, 4);
	EXPECT_EQ(combined.pixelType, PixelTypes::Float);
	EXPECT_EQ(combined.dimensions(), Eigen::Vector3i(10, 20, 3));

	// With constants alone their common descriptor comes through unchanged, and an empty list
	// gives a default-constructed one.
	EXPECT_EQ(combineImageDescriptors({constant, constant}, false, std::nullopt), constant);
	EXPECT_EQ(combineImageDescriptors({}, false, std::nullopt), ImageDescriptor());
}
