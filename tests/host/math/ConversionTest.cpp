// Conversion of expressions over shared images to their memory-image forms.
#include "host/math/TestPatternExpressions.h"

#include "ImageMathTestUtils.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Quellmar;
using namespace Quellmar::ImageMath;
using Quellmar::Test::memoryImage;

namespace ConversionTests
{
	// Empty on purpose: it only carries the element type, which each typed test reads as
	// TypeParam.
	template <class T>
	class ImageMathConversion : public ::testing::Test
	{
	};

	using ElementTypes = ::testing::Types<std::int8_t, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t, float, double>;

	// Stricter than ==: it tells 0.0 from -0.0 and notices a difference in the last bit, such as a
	// constant that went through float on its way.
	bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
}
using namespace ConversionTests;

// GoogleTest registers the typed tests under names with an index, such as ImageMathConversion/0,
// so the plain TESTs below can use the same suite name without this fixture.
TYPED_TEST_SUITE(ImageMathConversion, ElementTypes);

// Compares addresses, not pixels: the converted leaf and the converted target must both point at
// the image's existing memory copy, so that evaluation reads and writes the shared image's own
// data.
TYPED_TEST(ImageMathConversion, SphereLeavesPointAtTheMemoryCopy)
{
	using T = TypeParam;
	auto frame = memoryImage(pixelTypeOf<T>(), 12, 10, 1, 3);
	TypedImage<T>* memory = Quellmar::Test::typedMemory<T>(*frame);
	ASSERT_NE(memory, nullptr);
	const auto x = makePixelCoordinates(*frame);
	const SphereExpression sphere = makeSphereExpression(x, *frame, Eigen::Vector3d(0.1, 0.2, 0.3), 1.0 / 3.0, ascendingIndices(3), 3);
	const SharedImageArray target(*frame, true, MagFilter::Linear, Wrap::Repeat, Eigen::Vector4f(1, 2, 3, 4));

	const MemSphereExpression<T> converted = convertSphereExpression<T>(sphere);
	const MemImageArray<T> convertedTarget = target.template convertToMemImgExpr<T>();
	EXPECT_EQ(convertedTarget.image, memory);
	EXPECT_EQ(converted.operandExpr.lhsExpr.image, memory);
	EXPECT_EQ(convertedTarget.deviceStrategy(), target.deviceStrategy());
	EXPECT_EQ(converted.operandExpr.lhsExpr.deviceStrategy(), DeviceStrategy::Cpu);
	// The converted operation works in double for every element type, while the source expression
	// still reports the type of the image.
	EXPECT_EQ(converted.operandExpr.pixelType, PixelType::Double);
	EXPECT_EQ(sphere.operandExpr.pixelType, static_cast<PixelType>(pixelTypeOf<T>()));
	// 1/3 has no exact binary form, so its bits would change if the conversion narrowed it to
	// float.
	EXPECT_TRUE(sameBits(converted.operandExpr.rhsExpr.rhsExpr.conditionExpr.rhsExpr.value, 1.0 / 3.0));
}

TEST(ImageMathConversion, SphereKeepsSettingsConstantsAndNamingState)
{
	using T = std::uint8_t;
	auto frame = memoryImage(PixelTypes::UByte, 12, 10, 1, 3);
	const auto x = makePixelCoordinates(*frame);
	const SphereExpression sphere = makeSphereExpression(x, *frame, Eigen::Vector3d(0.1, 0.2, 0.3), 1.0 / 3.0, ascendingIndices(3), 3);
	const SharedImageArray target(*frame, true, MagFilter::Linear, Wrap::Repeat, Eigen::Vector4f(1, 2, 3, 4));
	// Generating the strings first gives the source nodes their names. Without this step the
	// "uninitialized" checks below would prove nothing, since the source would be unnamed too.
	target.evalString(true);
	sphere.evalString(true);

	const MemSphereExpression<T> converted = convertSphereExpression<T>(sphere);
	const MemImageArray<T> convertedTarget = target.convertToMemImgExpr<T>();

	// Target: same settings and strategy, unnamed.
	EXPECT_TRUE(convertedTarget.ignoreShiftAndScale);
	EXPECT_EQ(convertedTarget.magFilter, MagFilter::Linear);
	EXPECT_EQ(convertedTarget.wrap, Wrap::Repeat);
	EXPECT_EQ(convertedTarget.borderColor, Eigen::Vector4f(1, 2, 3, 4));
	EXPECT_EQ(convertedTarget.deviceStrategy(), DeviceStrategy::Any);
	EXPECT_EQ(convertedTarget.name, "uninitialized");

	// The leaf inside the expression: the source leaf's settings, unnamed.
	const auto& leaf = converted.operandExpr.lhsExpr;
	// The leaf and the target refer to the same image with different settings, so these checks
	// show that each keeps its own and that none are taken from the image.
	EXPECT_FALSE(leaf.ignoreShiftAndScale);
	EXPECT_EQ(leaf.magFilter, MagFilter::Nearest);
	EXPECT_EQ(leaf.wrap, Wrap::ClampToEdge);
	EXPECT_EQ(leaf.name, "uninitialized");
	// deviceStrategy() and the strategy field differ here: the method answers Cpu, as it does for
	// the image leaf, while the field still holds Gpu.
	EXPECT_EQ(converted.deviceStrategy(), DeviceStrategy::Cpu);
	EXPECT_EQ(converted.strategy, DeviceStrategy::Gpu);

	// Constants with their values and naming state; coordinates and reductions unnamed.
	const auto& choice = converted.operandExpr.rhsExpr.rhsExpr;
	const auto& sourceChoice = sphere.operandExpr.rhsExpr.rhsExpr;
	EXPECT_EQ(choice.conditionExpr.rhsExpr.name, sourceChoice.conditionExpr.rhsExpr.name);
	EXPECT_NE(choice.conditionExpr.rhsExpr.name, "uninitialized");
	EXPECT_EQ(choice.conditionExpr.lhsExpr.operandExpr.operandExpr.rhsExpr.values, Eigen::Vector3d(0.1, 0.2, 0.3));
	// Four values are stored but the index list names only 0, 1 and 2, so 155, 80 and 50 are
	// referred to and 100 is not. The other operand repeats index 0 three times to match that
	// length.
	EXPECT_EQ(choice.lhsExpr.rhsExpr.operandExpr.values, Eigen::Vector4d(155, 80, 50, 100));
	EXPECT_EQ(choice.lhsExpr.rhsExpr.channelIndices, std::vector<unsigned long>({0, 1, 2}));
	EXPECT_EQ(choice.lhsExpr.lhsExpr.channelIndices, std::vector<unsigned long>({0, 0, 0}));
	EXPECT_EQ(choice.conditionExpr.lhsExpr.name, "uninitialized");
	EXPECT_NE(sourceChoice.conditionExpr.lhsExpr.name, "uninitialized");
	const auto& coordinates = choice.conditionExpr.lhsExpr.operandExpr.operandExpr.lhsExpr;
	EXPECT_EQ(coordinates.name, "uninitialized");
	EXPECT_EQ(coordinates.coordinateType(), CoordinateType::Pixel);
	EXPECT_EQ(coordinates.descriptors(), x.descriptors());

	// The source is unchanged and converts again to an equal tree.
	EXPECT_EQ(sphere.operandExpr.lhsExpr.image, frame.get());
	const MemSphereExpression<T> again = convertSphereExpression<T>(sphere);
	EXPECT_EQ(again.operandExpr.lhsExpr.image, converted.operandExpr.lhsExpr.image);
	EXPECT_EQ(again.imgDesc(), converted.imgDesc());
}

// T selects only the type of the memory form; the image is UByte in every run, because the grid
// takes nothing from it but its coordinates.
TYPED_TEST(ImageMathConversion, GridTouchesNoImageAndKeepsItsCastsAndConstants)
{
	using T = TypeParam;
	auto frame = memoryImage(PixelTypes::UByte, 8, 8, 2, 1);
	const auto x = makePixelCoordinates(*frame);
	const GridExpression grid = makeGridExpression(x, 0.1, 1);
	// Dropping the image does not matter to the grid: it has no image leaf.
	frame.reset();

	const MemGridExpression<T> converted = convertGridExpression<T>(grid);
	// The operand of the outer cast to float. Inside it, a cast to int is nested in another cast
	// to float, and the two codes are checked from the inside out.
	const auto& above = converted.operandExpr.rhsExpr.operandExpr.lhsExpr.operandExpr.operandExpr;
	EXPECT_EQ(above.lhsExpr.rhsExpr.operandExpr.castCode, internal::CastWrapperGl::castType<int>());
	EXPECT_EQ(above.lhsExpr.rhsExpr.castCode, internal::CastWrapperGl::castType<float>());
	EXPECT_TRUE(sameBits(above.lhsExpr.lhsExpr.rhsExpr.value, 0.1));
	// In double arithmetic 3 * 0.1 gives 0.30000000000000004, not 0.3; comparing bits keeps the
	// two apart.
	EXPECT_TRUE(sameBits(converted.operandExpr.lhsExpr.value, 0.30000000000000004));
	EXPECT_EQ(converted.deviceStrategy(), DeviceStrategy::Gpu);
	// The image is gone by now, so this size must come from what the expression itself stores.
	EXPECT_EQ(converted.imgDesc().dimensions(), Eigen::Vector3i(8, 8, 2));
	EXPECT_EQ(converted.operandExpr.rhsExpr.operandExpr.lhsExpr.imgDesc().pixelType, PixelTypes::Float);
}

// Cast targets are part of the converted types.
static_assert(std::is_same_v<decltype(MemGridExpression<double>::operandExpr.rhsExpr.operandExpr.lhsExpr.operandExpr)::TargetType, float>);
// Checked at compile time and without an object: decltype only names the member's type. A change
// to the nesting of the grid expression breaks these paths and must be followed here.
static_assert(std::is_same_v<decltype(MemGridExpression<double>::operandExpr.rhsExpr.operandExpr.lhsExpr.operandExpr.operandExpr.lhsExpr.rhsExpr.operandExpr)::TargetType, int>);

TEST(ImageMathConversion, LeafWithoutMatchingMemoryCopyGetsNoImage)
{
	// Half floats are kept as raw 16-bit values: there is no float image to evaluate into.
	auto half = memoryImage(PixelTypes::HFloat, 4, 4);
	// Rules out the simple cause: the image does have a memory copy, so the null pointer below
	// comes from the type mismatch.
	ASSERT_TRUE(half->hasMem());
	const SharedImageArray halfLeaf(*half);
	EXPECT_EQ(halfLeaf.convertToMemImgExpr<float>().image, nullptr);

	auto bytes = memoryImage(PixelTypes::UByte, 4, 4);
	const SharedImageArray byteLeaf(*bytes);
	// The same leaf gives null for float and an image for uint8_t: the conversion looks for a copy
	// of exactly the requested type and does not convert pixels.
	EXPECT_EQ(byteLeaf.convertToMemImgExpr<float>().image, nullptr);
	EXPECT_NE(byteLeaf.convertToMemImgExpr<std::uint8_t>().image, nullptr);

	SharedImage empty;
	const SharedImageArray emptyLeaf(empty);
	EXPECT_EQ(emptyLeaf.convertToMemImgExpr<std::uint8_t>().image, nullptr);
	// A converted leaf without an image must still answer imgDesc(), with a default descriptor,
	// instead of following the null pointer.
	EXPECT_EQ(emptyLeaf.convertToMemImgExpr<std::uint8_t>().imgDesc(), ImageDescriptor());
}
