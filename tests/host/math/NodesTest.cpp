// Node kinds, building, copy rules and the GL faces' structure of image-math expressions.
#include "host/math/TestPatternExpressions.h"

#include "ImageMathTestUtils.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

using namespace Quellmar;
using namespace Quellmar::ImageMath;
using Quellmar::Test::memoryImage;

namespace
{
	// The leaf keeps the address of the image, so the image must outlive the leaf and each tree
	// built from it.
	SharedImageArray leaf(SharedImage& image) { return SharedImageArray(image); }
}

TEST(ImageMathNodes, ImageLeafStrategyFollowsChannelsAndPixelType)
{
	struct Case
	{
		int pixelType;
		int channels;
		DeviceStrategy expected;
	};
	// Either property can force Cpu on its own: UByte is Any with 4 channels but Cpu with 5, while
	// Int, UInt and Double are Cpu even with a single channel.
	const Case cases[] = {
		{PixelTypes::UByte, 4, DeviceStrategy::Any},
		{PixelTypes::Float, 4, DeviceStrategy::Any},
		{PixelTypes::Float, 1, DeviceStrategy::Any},
		{PixelTypes::Short, 1, DeviceStrategy::Any},
		{PixelTypes::UByte, 5, DeviceStrategy::Cpu},
		{PixelTypes::Int, 1, DeviceStrategy::Cpu},
		{PixelTypes::UInt, 1, DeviceStrategy::Cpu},
		{PixelTypes::Double, 1, DeviceStrategy::Cpu},
	};
	for (const Case& c : cases)
	{
		auto image = memoryImage(c.pixelType, 4, 3, 1, c.channels);
		const SharedImageArray node(*image);
		// The streamed pixel type and channel count tell which table row failed, since the rows
		// share this one assertion.
		EXPECT_EQ(node.deviceStrategy(), c.expected) << c.pixelType << " x " << c.channels;
		EXPECT_EQ(node.strategy, c.expected);
		EXPECT_EQ(node.numImgs(), 1);
		EXPECT_EQ(node.image, image.get());
		EXPECT_FALSE(node.ignoreShiftAndScale);
		EXPECT_EQ(node.magFilter, MagFilter::Nearest);
		EXPECT_EQ(node.wrap, Wrap::ClampToEdge);
		EXPECT_TRUE(node.borderColor.isZero());
		EXPECT_EQ(node.name, "uninitialized");
		EXPECT_FALSE(node.glFlag);
	}
	// The enumerators hold OpenGL's own token values for these settings, so renumbering or
	// reordering them fails here.
	EXPECT_EQ(static_cast<unsigned>(MagFilter::Nearest), 9728u);
	EXPECT_EQ(static_cast<unsigned>(Wrap::ClampToEdge), 33071u);
}

TEST(ImageMathNodes, CopyOfImageLeafIsUnnamedAndWorksOutItsStrategyAgain)
{
	auto image = memoryImage(PixelTypes::UByte, 4, 4);
	// Each setting differs from the constructor's default, so a copy that fell back to defaults
	// would be noticed below.
	SharedImageArray source(*image, true, MagFilter::Linear, Wrap::Repeat, Eigen::Vector4f(1, 2, 3, 4));
	// Naming the leaf first is what gives the copy something to drop: without this call the name
	// and glFlag checks on the copy would pass trivially.
	source.evalString(true);
	ASSERT_EQ(source.name, "image0");
	ASSERT_TRUE(source.glFlag);

	// The image now holds int values: the source keeps its strategy, a copy works it out again.
	*image = SharedImage(ImageDescriptor(PixelTypes::Int, 4, 4));
	// This has to come after the image's contents are replaced. Both leaves point at the same
	// SharedImage object, whose address the assignment leaves unchanged.
	const SharedImageArray copy(source);
	EXPECT_EQ(copy.image, image.get());
	EXPECT_EQ(copy.name, "uninitialized");
	EXPECT_FALSE(copy.glFlag);
	EXPECT_TRUE(copy.ignoreShiftAndScale);
	EXPECT_EQ(copy.magFilter, MagFilter::Linear);
	EXPECT_EQ(copy.wrap, Wrap::Repeat);
	EXPECT_EQ(copy.borderColor, Eigen::Vector4f(1, 2, 3, 4));
	EXPECT_EQ(source.deviceStrategy(), DeviceStrategy::Any);
	EXPECT_EQ(copy.deviceStrategy(), DeviceStrategy::Cpu);
	// The descriptor is read from the image at the time of the call, so the source already reports
	// Int while its stored strategy still dates from the UByte contents.
	EXPECT_EQ(source.imgDesc().pixelType, PixelTypes::Int);
}

TEST(ImageMathNodes, MemoryImageLeafCopiesAreCpu)
{
	auto typed = TypedImage<float>::create(2, 2);
	// A strategy passed to the constructor holds for this object alone; the copy below goes back
	// to Cpu, the same as a leaf built directly from the image.
	const MemImageArray<float> made(typed.get(), false, MagFilter::Nearest, Wrap::ClampToEdge, Eigen::Vector4f::Zero(), DeviceStrategy::Any);
	EXPECT_EQ(made.deviceStrategy(), DeviceStrategy::Any);
	const MemImageArray<float> copy(made);
	EXPECT_EQ(copy.deviceStrategy(), DeviceStrategy::Cpu);
	EXPECT_EQ(copy.image, typed.get());
	const MemImageArray<float> direct(*typed);
	EXPECT_EQ(direct.deviceStrategy(), DeviceStrategy::Cpu);
	// The sum reports Cpu although its operand was made with Any, matching what a copy of that
	// leaf reports.
	const auto sum = made + 1.0;
	EXPECT_EQ(sum.deviceStrategy(), DeviceStrategy::Cpu);
}

TEST(ImageMathNodes, PixelTypesOfOperatorNodes)
{
	auto frame = memoryImage(PixelTypes::UByte, 8, 8, 1, 1);
	const auto x = makePixelCoordinates(*frame);
	const Scalar<double> two(2.0);

	// Comparisons yield UByte whatever their operands hold; here both sides are double.
	EXPECT_EQ((x > two).imgDesc().pixelType, PixelTypes::UByte);
	EXPECT_EQ((x < two).imgDesc().pixelType, PixelTypes::UByte);
	EXPECT_EQ((x + two).imgDesc().pixelType, PixelTypes::Double);
	EXPECT_EQ(pow2(x).imgDesc().pixelType, PixelTypes::Double);
	// float with double gives double; a float cast keeps its operand's descriptor.
	EXPECT_EQ((cast<float>(x) * two).imgDesc().pixelType, PixelTypes::Double);
	EXPECT_EQ(cast<float>(x).imgDesc().pixelType, PixelTypes::Double);
	// Arithmetic takes its type from the operands' element types, not their descriptors: both
	// casts still describe themselves as Double, yet their product is float.
	EXPECT_EQ((cast<float>(x) * cast<float>(x)).pixelType, Utils::pixelTypeId<float>());
	// An image leaf of run-time element type on the left gives its image's pixel type.
	EXPECT_EQ((leaf(*frame) + two).imgDesc().pixelType, PixelTypes::UByte);
	// Operand order matters with such a leaf: the ubyte image plus 2.0 is UByte, but 2.0 plus the
	// same image is Double.
	EXPECT_EQ((two + leaf(*frame)).imgDesc().pixelType, PixelTypes::Double);

	const auto sphere = makeSphereExpression(x, *frame, Eigen::Vector3d(1, 2, 0), 9.0, ascendingIndices(1), 1);
	// The sphere's outer sum has the image leaf on its left, so the left-hand rule above makes it
	// UByte. After conversion the same sum is Double, although the frame itself is unchanged.
	EXPECT_EQ(sphere.operandExpr.pixelType, PixelType::UByte);
	const auto converted = convertSphereExpression<std::uint8_t>(sphere);
	EXPECT_EQ(converted.operandExpr.pixelType, PixelType::Double);
}

TEST(ImageMathNodes, CastNodesStoreTheHostCastCodes)
{
	auto frame = memoryImage(PixelTypes::UByte, 2, 2);
	const auto x = makePixelCoordinates(*frame);
	EXPECT_EQ(cast<int>(x).castCode, internal::CastWrapperGl::castType<int>());
	EXPECT_EQ(cast<float>(x).castCode, internal::CastWrapperGl::castType<float>());
	// Without this check the two equalities above would also hold if both casts shared one code.
	EXPECT_NE(internal::CastWrapperGl::castType<int>(), internal::CastWrapperGl::castType<float>());
}

TEST(ImageMathNodes, IndexListsOfTheFormulas)
{
	// With one channel both helpers give {0}; they differ only from two channels on, where one
	// repeats channel 0 and the other counts upwards.
	EXPECT_EQ(zeroIndices(1), std::vector<unsigned long>({0}));
	EXPECT_EQ(ascendingIndices(1), std::vector<unsigned long>({0}));
	EXPECT_EQ(zeroIndices(3), std::vector<unsigned long>({0, 0, 0}));
	EXPECT_EQ(ascendingIndices(3), std::vector<unsigned long>({0, 1, 2}));
	// A negative count must end in an exception rather than an empty list.
	EXPECT_THROW(zeroIndices(-1), std::length_error);
	EXPECT_THROW(ascendingIndices(-2), std::length_error);
}

TEST(ImageMathNodes, SwizzleCopyOwnsItsIndexList)
{
	const ChannelWiseScalar<double, 4> colour(Eigen::Vector4d(155, 80, 50, 100));
	const auto view = swizzle(colour, ascendingIndices(3));
	auto copy = view;
	// Writing through the copy would show up in the view if the two shared storage; the pointer
	// comparison below checks the same thing directly.
	copy.channelIndices[0] = 2;
	EXPECT_EQ(view.channelIndices, std::vector<unsigned long>({0, 1, 2}));
	EXPECT_NE(copy.channelIndices.data(), view.channelIndices.data());
}

TEST(ImageMathNodes, ChildrenAndAccessorsArePartsOfTheNode)
{
	auto frame = memoryImage(PixelTypes::UByte, 2, 2);
	const Scalar<double> s(1.0);
	const ChannelWiseScalar<double, 3> c(Eigen::Vector3d(1, 2, 3));
	SharedImageArray image(*frame);
	auto x = makePixelCoordinates(*frame);
	// The casts select the overload of children(): const for the two scalars, non-const for the
	// image leaf.
	EXPECT_TRUE(static_cast<const internal::GlExprInterface&>(s).children().empty());
	EXPECT_TRUE(static_cast<const internal::GlExprInterface&>(c).children().empty());
	EXPECT_TRUE(static_cast<internal::GlExprInterface&>(image).children().empty());

	auto square = pow2(x);
	auto wrapped = withDeviceStrategy(square, DeviceStrategy::Gpu);
	// Both nodes have a single operand, and the loop reaches them only through the base face. The
	// const and non-const overloads must return the same child address.
	for (internal::GlExprInterface* face : {static_cast<internal::GlExprInterface*>(&square), static_cast<internal::GlExprInterface*>(&wrapped)})
	{
		const std::vector<internal::GlExprInterface*> children = face->children();
		ASSERT_EQ(children.size(), 1u);
		const std::vector<const internal::GlExprInterface*> constChildren = static_cast<const internal::GlExprInterface*>(face)->children();
		ASSERT_EQ(constChildren.size(), 1u);
		EXPECT_EQ(constChildren[0], children[0]);
	}
	// The child has to be the operand stored inside the node, not a copy of it. The cast converts
	// to the face's pointer type before the addresses are compared.
	EXPECT_EQ(square.children()[0], static_cast<internal::GlExprInterface*>(&square.operandExpr));
	// exprInterface() crosses from the GL face to the ExprInterface face of the same object.
	EXPECT_EQ(&square.children()[0]->exprInterface(), static_cast<ExprInterface*>(&square.operandExpr));
	EXPECT_EQ(wrapped.children()[0], static_cast<internal::GlExprInterface*>(&wrapped.operandExpr));

	auto sum = x + s;
	EXPECT_EQ(&sum.lhs(), &sum.lhs());
	EXPECT_EQ(&sum.lhs(), static_cast<internal::GlExprInterface*>(&sum.lhsExpr));
	EXPECT_EQ(&sum.rhs(), static_cast<internal::GlExprInterface*>(&sum.rhsExpr));
	// The pointer form of dynamic_cast gives null for any other operator, so this pins the
	// operator's concrete type.
	EXPECT_NE(dynamic_cast<const ImgOps::add*>(&sum.op()), nullptr);
	EXPECT_EQ(&sum.lhs().exprInterface(), static_cast<ExprInterface*>(&sum.lhsExpr));

	auto reduction = channelSum(square);
	// The operand is reached once through the node's own type and once through the reduction base;
	// both must lead to the stored operandExpr.
	internal::ChannelReductionBase& base = reduction;
	EXPECT_EQ(&reduction.operand(), &reduction.operandExpr);
	EXPECT_EQ(&base.operand(), static_cast<internal::GlExprInterface*>(&reduction.operandExpr));
	EXPECT_EQ(reduction.name, "uninitialized");
	EXPECT_FALSE(reduction.glFlag);

	auto choice = select(x > s, x, 0.0);
	EXPECT_EQ(&choice.condition(), static_cast<internal::GlExprInterface*>(&choice.conditionExpr));
	EXPECT_EQ(&choice.lhs(), static_cast<internal::GlExprInterface*>(&choice.lhsExpr));
	EXPECT_EQ(&choice.rhs(), static_cast<internal::GlExprInterface*>(&choice.rhsExpr));
	EXPECT_EQ(choice.children().size(), 3u);
}

// The setters return whether something changed. The leaf starts with Nearest and ClampToEdge, so
// setting those again returns false, and each new value returns true exactly once.
TEST(ImageMathNodes, SamplerSettingsChangeOnlyWithNewValues)
{
	auto frame = memoryImage(PixelTypes::UByte, 2, 2);
	SharedImageArray image(*frame);
	internal::GlExprInterface& face = image;
	EXPECT_FALSE(face.setMagFilter(MagFilter::Nearest));
	EXPECT_FALSE(face.setWrap(Wrap::ClampToEdge));
	EXPECT_TRUE(face.setMagFilter(MagFilter::Linear));
	EXPECT_EQ(image.magFilter, MagFilter::Linear);
	EXPECT_TRUE(face.setWrap(Wrap::Repeat));
	EXPECT_EQ(image.wrap, Wrap::Repeat);
	EXPECT_FALSE(face.setWrap(Wrap::Repeat));

	// Other faces hand the settings on to the leaves below them.
	auto sum = image + 1.0;
	// The leaf inside the sum starts with Linear, set on the image above, so Nearest counts as a
	// change the first time and not the second. The result comes back up through the sum.
	EXPECT_TRUE(static_cast<internal::GlExprInterface&>(sum).setMagFilter(MagFilter::Nearest));
	EXPECT_EQ(sum.lhsExpr.magFilter, MagFilter::Nearest);
	EXPECT_FALSE(static_cast<internal::GlExprInterface&>(sum).setMagFilter(MagFilter::Nearest));
}

TEST(ImageMathNodes, DeletingThroughEitherFaceReleasesTheWholeNode)
{
	auto frame = memoryImage(PixelTypes::UByte, 3, 3);
	const auto x = makePixelCoordinates(*frame);
	using Node = decltype(channelSum(pow2(x - ChannelWiseScalar<double, 3>(Eigen::Vector3d::Zero()))));
	// The node is owned through its GL face here and through ExprInterface below, so both
	// interfaces need a virtual destructor for the operands to be released with it.
	std::unique_ptr<internal::GlExprInterface> viaGl(new Node(channelSum(pow2(x - ChannelWiseScalar<double, 3>(Eigen::Vector3d::Zero())))));
	std::unique_ptr<ExprInterface> viaExpr(new auto(makeGridExpression(x, 4.0, 1)));
	// Both trees are destroyed here, ahead of the end of scope, so that the descriptor check below
	// runs after their destruction.
	viaGl.reset();
	viaExpr.reset();
	// The image outlives the trees untouched.
	EXPECT_EQ(frame->descriptor(), ImageDescriptor(PixelTypes::UByte, 3, 3));
}

TEST(ImageMathNodes, NamingACopyLeavesTheSourceUnnamed)
{
	auto frame = memoryImage(PixelTypes::UByte, 10, 10);
	const auto x = makePixelCoordinates(*frame);
	const GridExpression grid = makeGridExpression(x, 10.0, 1);
	const GridExpression copy(grid);
	// The tree is const, yet this call writes names into its nodes. Those names must stay within
	// the copy's own operands.
	copy.evalString(true);
	// This path ends at the node that divides the coordinates by 10.0; the shape test below
	// reaches the same node as above.lhsExpr.lhsExpr. It must be adapted whenever the grid formula
	// gains or loses a node.
	const auto& quotient = grid.operandExpr.rhsExpr.operandExpr.lhsExpr.operandExpr.operandExpr.lhsExpr.lhsExpr;
	const auto& quotientCopy = copy.operandExpr.rhsExpr.operandExpr.lhsExpr.operandExpr.operandExpr.lhsExpr.lhsExpr;
	EXPECT_EQ(quotient.rhsExpr.name, "uninitialized");
	EXPECT_EQ(quotient.lhsExpr.name, "uninitialized");
	EXPECT_EQ(grid.operandExpr.lhsExpr.name, "uninitialized");
	EXPECT_NE(quotientCopy.rhsExpr.name, "uninitialized");
	EXPECT_NE(quotientCopy.lhsExpr.name, "uninitialized");
}

TEST(ImageMathNodes, TestPatternTreesHaveTheirShapeAndConstants)
{
	auto frame = memoryImage(PixelTypes::UByte, 100, 100, 1, 3);
	const auto x = makePixelCoordinates(*frame);
	EXPECT_EQ(x.coordinateType(), CoordinateType::Pixel);

	const GridExpression grid = makeGridExpression(x, 10.0, 3);
	EXPECT_EQ(grid.strategy, DeviceStrategy::Gpu);
	EXPECT_EQ(grid.deviceStrategy(), DeviceStrategy::Gpu);
	EXPECT_EQ(grid.operandExpr.lhsExpr.value, 1.0 - 0.7);
	// In double arithmetic 1.0 - 0.7 gives 0.30000000000000004, not 0.3, and the comparison is
	// exact. Writing the constant as 0.3 in the formula would fail here.
	EXPECT_EQ(grid.operandExpr.lhsExpr.value, 0.30000000000000004);
	const auto& view = grid.operandExpr.rhsExpr;
	EXPECT_EQ(view.channelIndices, std::vector<unsigned long>({0, 0, 0}));
	EXPECT_EQ(view.operandExpr.rhsExpr.value, 100.0);
	const auto& above = view.operandExpr.lhsExpr.operandExpr.operandExpr;
	EXPECT_EQ(above.rhsExpr.value, 0.5);
	// The 10.0 passed to makeGridExpression occurs twice in the tree, here and under two
	// single-operand nodes on the right-hand side, and both places must carry it.
	EXPECT_EQ(above.lhsExpr.lhsExpr.rhsExpr.value, 10.0);
	EXPECT_EQ(above.lhsExpr.rhsExpr.operandExpr.operandExpr.rhsExpr.value, 10.0);

	const auto sphere = makeSphereExpression(x, *frame, Eigen::Vector3d(1, 2, 3), 16.0, ascendingIndices(3), 3);
	EXPECT_EQ(sphere.deviceStrategy(), DeviceStrategy::Gpu);
	const auto& sum = sphere.operandExpr;
	EXPECT_EQ(sum.lhsExpr.image, frame.get());
	EXPECT_EQ(sum.rhsExpr.lhsExpr.value, 0.7);
	const auto& choice = sum.rhsExpr.rhsExpr;
	EXPECT_EQ(choice.rhsExpr.value, 0.0);
	// The 16.0 argument also occurs twice: in the condition and, checked further down, in the
	// value chosen when it holds.
	EXPECT_EQ(choice.conditionExpr.rhsExpr.value, 16.0);
	EXPECT_EQ(choice.conditionExpr.lhsExpr.operandExpr.operandExpr.rhsExpr.values, Eigen::Vector3d(1, 2, 3));
	// The colour keeps its four values; the index list {0, 1, 2} then picks 155, 80 and 50 for the
	// three channels and leaves out 100.
	EXPECT_EQ(choice.lhsExpr.rhsExpr.operandExpr.values, Eigen::Vector4d(155, 80, 50, 100));
	EXPECT_EQ(choice.lhsExpr.rhsExpr.channelIndices, std::vector<unsigned long>({0, 1, 2}));
	// The list {0, 0, 0} spreads a single-channel value over three channels, so that it matches
	// the three colour channels it is combined with.
	EXPECT_EQ(choice.lhsExpr.lhsExpr.channelIndices, std::vector<unsigned long>({0, 0, 0}));
	EXPECT_EQ(choice.lhsExpr.lhsExpr.operandExpr.lhsExpr.rhsExpr.value, 16.0);
	EXPECT_EQ(choice.lhsExpr.lhsExpr.operandExpr.rhsExpr.value, 100.0);
}
