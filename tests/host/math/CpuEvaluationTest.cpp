// CPU evaluation of memory-image expressions: storing rules, node values, slice blocks, refusals.
#include "host/math/CpuEvaluation.h"
#include "host/math/TestPatternExpressions.h"

#include "ImageMathTestUtils.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <Eigen/LU>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <utility>

using namespace Quellmar;
using namespace Quellmar::ImageMath;

namespace
{
	// Evaluates a constant into a 1 x 1 image of element type T and reads the stored element back.
	template <class T>
	double storeThroughEvaluation(double value, double shift, double scale, bool ignoreShiftAndScale)
	{
		// Shift and scale are set on the image before the target wraps it. The assignment below
		// then runs the evaluation, and the stored element is read straight from memory, so the
		// result is the raw stored number and not the value seen through shift and scale.
		auto image = TypedImage<T>::create(1, 1);
		image->setShiftScale(shift, scale);
		MemImageArray<T> target(image.get(), ignoreShiftAndScale, MagFilter::Nearest, Wrap::ClampToEdge, Eigen::Vector4f::Zero(), DeviceStrategy::Cpu);
		target = Scalar<double>(value);
		return static_cast<double>(image->pointer()[0]);
	}

	// Turns the runtime pixel type into a template argument. A type without a case of its own
	// falls through to double. Returning double loses nothing, since 32-bit integers and floats
	// are exactly representable in it.
	double store(int pixelType, double value, double shift = 0.0, double scale = 1.0, bool ignore = false)
	{
		switch (pixelType)
		{
		case PixelTypes::Byte:
			return storeThroughEvaluation<std::int8_t>(value, shift, scale, ignore);
		case PixelTypes::UByte:
			return storeThroughEvaluation<std::uint8_t>(value, shift, scale, ignore);
		case PixelTypes::Short:
			return storeThroughEvaluation<std::int16_t>(value, shift, scale, ignore);
		case PixelTypes::UShort:
			return storeThroughEvaluation<std::uint16_t>(value, shift, scale, ignore);
		case PixelTypes::Int:
			return storeThroughEvaluation<std::int32_t>(value, shift, scale, ignore);
		case PixelTypes::UInt:
			return storeThroughEvaluation<std::uint32_t>(value, shift, scale, ignore);
		case PixelTypes::Float:
			return storeThroughEvaluation<float>(value, shift, scale, ignore);
		default:
			return storeThroughEvaluation<double>(value, shift, scale, ignore);
		}
	}

	// Evaluates `expr` into a double image of the given shape, shift and scale ignored.
	template <class E>
	std::unique_ptr<TypedImage<double>> evaluate(const E& expr, int width, int height, int slices, int channels)
	{
		// The image is owned here and the target only gets its raw pointer, so the image has to
		// outlive the assignment. A refused evaluation is not noticed here: the caller would
		// simply compare whatever the image already held.
		auto image = TypedImage<double>::create(width, height, slices, channels);
		MemImageArray<double> target(image.get(), true, MagFilter::Nearest, Wrap::ClampToEdge, Eigen::Vector4f::Zero(), DeviceStrategy::Cpu);
		target = expr;
		return image;
	}

	// Builds the state of a coordinate term for a single image. The inverse mapping is derived
	// from `world`, so a matrix passed here must be invertible.
	internal::CoordinatesImpl coordinateState(CoordinateType type, const ImageDescriptor& descriptor, const Eigen::Matrix4d& world = Eigen::Matrix4d::Identity(),
		const Eigen::Vector4d& projection = Eigen::Vector4d::Zero(), bool projecting = false)
	{
		return internal::CoordinatesImpl({descriptor}, {world}, {world.inverse()}, projection, projecting, type);
	}

	using TypedCoordinates = Coordinates<const TypedImage<double>>;

	/// An expression whose value is the OpenMP thread computing the element: 100 x thread number
	/// plus the number of threads.
	struct ThreadProbe : ExprBaseTpl<ThreadProbe>
	{
	};
}

// The specialization stands outside the unnamed namespace because it has to be declared in a
// namespace enclosing the primary template, and it must come before the first evaluation of a
// ThreadProbe.
template <>
struct Quellmar::ImageMath::internal::cpu::Evaluator<ThreadProbe>
{
	Evaluator(const ThreadProbe&, Setup&, int) {}
	// The value encodes both facts in one number: thread 2 of a team of 4 gives 204, and code run
	// by a single thread gives 100 * 0 + 1 = 1.
	double operator()(const Position&) const { return 100.0 * omp_get_thread_num() + omp_get_num_threads(); }
};

TEST(ImageMathCpu, StoreTable)
{
	// `stored` is the raw element expected in memory, held as double so that one row type serves
	// all pixel types.
	struct Row
	{
		int pixelType;
		double value;
		double shift;
		double scale;
		bool ignore;
		double stored;
	};
	// Integer targets round halves away from zero and then wrap modulo the type's range. 268.5
	// becomes 269 and stores 269 - 256 = 13 in an unsigned byte; -0.5 becomes -1 and stores 255;
	// -128.5 becomes -129 and stores 127 in a signed byte. Float targets take the nearest float,
	// so 1e300 overflows to infinity. Shift and scale act before the rounding: (5.2 + 0) * 2 =
	// 10.4 stores 10.
	const Row rows[] = {
		{PixelTypes::UByte, 255.5, 0, 1, false, 0},
		{PixelTypes::UByte, 268.5, 0, 1, false, 13},
		{PixelTypes::UByte, -0.5, 0, 1, false, 255},
		{PixelTypes::UByte, 254.5, 0, 1, false, 255},
		{PixelTypes::UByte, 256.0, 0, 1, false, 0},
		{PixelTypes::UByte, -1.0, 0, 1, false, 255},
		{PixelTypes::UByte, 90.00000000000001, 0, 1, false, 90},
		{PixelTypes::Byte, 127.5, 0, 1, false, -128},
		{PixelTypes::Byte, -128.5, 0, 1, false, 127},
		{PixelTypes::UShort, 65535.5, 0, 1, false, 0},
		{PixelTypes::Short, 32767.5, 0, 1, false, -32768},
		{PixelTypes::Int, 2.5, 0, 1, false, 3},
		{PixelTypes::Int, -2.5, 0, 1, false, -3},
		{PixelTypes::Int, 2147483647.5, 0, 1, false, -2147483648.0},
		{PixelTypes::UInt, 4294967295.4, 0, 1, false, 4294967295.0},
		{PixelTypes::UInt, -1.0, 0, 1, false, 4294967295.0},
		{PixelTypes::Float, 16777217.0, 0, 1, false, 16777216.0},
		{PixelTypes::Float, 0.1, 0, 1, false, static_cast<double>(0.1f)},
		{PixelTypes::Float, 1e300, 0, 1, false, std::numeric_limits<double>::infinity()},
		{PixelTypes::Double, 0.1, 0, 1, false, 0.1},
		// shift and scale: stored = (value + shift) * scale, unless ignored
		{PixelTypes::UByte, 5.0, 10, 2, false, 30},
		{PixelTypes::UByte, 5.0, 10, 2, true, 5},
		{PixelTypes::Short, 5.2, 0, 2, false, 10},
		{PixelTypes::Double, 5.0, 10, 2, false, 30},
		{PixelTypes::Float, 1.0, 0.5, 3, false, 4.5},
		// values the store leaves open: NaN and beyond the 64-bit range store 0
		{PixelTypes::Int, std::numeric_limits<double>::quiet_NaN(), 0, 1, false, 0},
		{PixelTypes::UInt, 1e30, 0, 1, false, 0},
	};
	// The comparison is exact, without a tolerance, because the storing rule determines the
	// element completely.
	for (const Row& row : rows)
		EXPECT_EQ(store(row.pixelType, row.value, row.shift, row.scale, row.ignore), row.stored)
			<< PixelTypes::name(row.pixelType) << " " << row.value << " shift " << row.shift << " scale " << row.scale << (row.ignore ? " ignored" : "");
}

TEST(ImageMathCpu, ImageLeafReadsThroughShiftAndScaleAtTheWrittenIndex)
{
	// 3 x 2 pixels with 2 channels give the 12 elements the loops run over. The largest value
	// written, 110, still fits a byte.
	auto source = TypedImage<std::uint8_t>::create(3, 2, 1, 2);
	for (int i = 0; i < 12; ++i)
		source->pointer()[i] = static_cast<std::uint8_t>(10 * i);
	// Set after the bytes were written, and it leaves them as they are: only the reading changes.
	// The leaf inverts the storing rule, value = stored / scale - shift, so element 3 holds 30 and
	// reads 30 / 2 - 10 = 5.
	source->setShiftScale(10, 2);
	const MemImageArray<std::uint8_t> leaf(*source);
	auto values = evaluate(leaf * 1.0, 3, 2, 1, 2);
	for (int i = 0; i < 12; ++i)
		EXPECT_EQ(values->pointer()[i], (10.0 * i) / 2 - 10) << i;

	// The same image with shift and scale ignored: element 3 now reads the stored 30 instead of 5.
	const MemImageArray<std::uint8_t> raw(source.get(), true, MagFilter::Nearest, Wrap::ClampToEdge, Eigen::Vector4f::Zero(), DeviceStrategy::Cpu);
	values = evaluate(raw * 1.0, 3, 2, 1, 2);
	EXPECT_EQ(values->pointer()[3], 30.0);
}

TEST(ImageMathCpu, CoordinateValues)
{
	// Image coordinates are measured from the centre of the extent, index - (extent - 1) / 2. For
	// 100 columns, index 0 gives -49.5 and index 99 gives 49.5; for 2 rows, index 1 gives 0.5; a
	// single slice gives 0. The fourth channel is the homogeneous 1.
	const ImageDescriptor d100(PixelTypes::UByte, 100, 2, 1, 1);
	auto values = evaluate(TypedCoordinates(coordinateState(CoordinateType::Image, d100)), 100, 2, 1, 4);
	EXPECT_EQ(values->at(0, 0, 0, 0), -49.5);
	EXPECT_EQ(values->at(99, 0, 0, 0), 49.5);
	EXPECT_EQ(values->at(0, 1, 0, 1), 0.5);
	EXPECT_EQ(values->at(0, 1, 0, 2), 0.0);
	EXPECT_EQ(values->at(7, 1, 0, 3), 1.0);

	// Pixel coordinates are the plain indices, again with 1 in the fourth channel.
	values = evaluate(TypedCoordinates(coordinateState(CoordinateType::Pixel, d100)), 100, 2, 1, 4);
	EXPECT_EQ(values->at(42, 1, 0, 0), 42.0);
	EXPECT_EQ(values->at(42, 1, 0, 1), 1.0);
	EXPECT_EQ(values->at(42, 1, 0, 2), 0.0);
	EXPECT_EQ(values->at(42, 1, 0, 3), 1.0);

	// Texture coordinates: an extent of 4 gives the scale 0.25, so index 1 reads 0.375.
	const ImageDescriptor d4(PixelTypes::UByte, 4, 4, 4, 1);
	// The texture coordinate is taken at the middle of the element, (index + 0.5) / extent: index
	// 2 gives 2.5 * 0.25 = 0.625. The factors are powers of two, so exact comparison is justified.
	values = evaluate(TypedCoordinates(coordinateState(CoordinateType::Texture, d4)), 4, 4, 4, 3);
	EXPECT_EQ(values->at(1, 2, 3, 0), 0.375);
	EXPECT_EQ(values->at(1, 2, 3, 1), 0.625);
	EXPECT_EQ(values->at(1, 2, 3, 2), 0.875);

	// World: the image coordinates through the image-to-world matrix.
	Eigen::Matrix4d world = Eigen::Matrix4d::Identity();
	// Scales x by 2 and moves the origin to (10, 20, 30). At index (3, 1, 2) the centred y is 1 -
	// 1.5 = -0.5 and becomes 19.5 in the world.
	world(0, 0) = 2.0;
	world.block<3, 1>(0, 3) = Eigen::Vector3d(10, 20, 30);
	values = evaluate(TypedCoordinates(coordinateState(CoordinateType::World, d4, world)), 4, 4, 4, 4);
	EXPECT_EQ(values->at(0, 0, 0, 0), 2.0 * -1.5 + 10);
	EXPECT_EQ(values->at(3, 1, 2, 1), -0.5 + 20);
	EXPECT_EQ(values->at(3, 1, 2, 2), 0.5 + 30);
	EXPECT_EQ(values->at(3, 1, 2, 3), 1.0);

	// Projection: world x + 2 world y + 5, the same value in every channel.
	values = evaluate(TypedCoordinates(coordinateState(CoordinateType::Pixel, d4, world, Eigen::Vector4d(1, 2, 0, 5), true)), 4, 4, 4, 4);
	// The term was built with the type Pixel, yet the projection works on world coordinates: index
	// 3 counts as 3 - 1.5 = 1.5, giving x = 13, y = 19.5 and 13 + 2 * 19.5 + 5 = 57. A few units
	// in the last place are tolerated here.
	for (int c = 0; c < 4; ++c)
		EXPECT_DOUBLE_EQ(values->at(3, 1, 2, c), (2.0 * 1.5 + 10) + 2 * (-0.5 + 20) + 5) << c;
}

TEST(ImageMathCpu, CastsReductionsSwizzlesAndSelections)
{
	// The cast to int cuts towards zero, unlike the store, which rounds halves away from zero. The
	// target is a double image, so the store adds no rounding of its own and the cast's result is
	// seen unchanged.
	const auto truncated = [](double v) { return evaluate(cast<int>(Scalar<double>(v)) * 1.0, 1, 1, 1, 1)->pointer()[0]; };
	EXPECT_EQ(truncated(-0.5), 0.0);
	EXPECT_EQ(truncated(2.9), 2.0);
	EXPECT_EQ(truncated(-2.9), -2.0);
	// The cast must really narrow to float before the product: 0.1f widened back to double differs
	// from 0.1.
	EXPECT_EQ(evaluate(cast<float>(Scalar<double>(0.1)) * 1.0, 1, 1, 1, 1)->pointer()[0], static_cast<double>(0.1f));

	const ChannelWiseScalar<double, 3> c(Eigen::Vector3d(1, 2, 4));
	// The sum runs over the channels of its operand, not over those of the target: a target of 2
	// channels still gets 1 + 2 + 4 = 7 in both.
	auto values = evaluate(channelSum(c) * 1.0, 1, 1, 1, 2);
	EXPECT_EQ(values->pointer()[0], 7.0);
	EXPECT_EQ(values->pointer()[1], 7.0);
	// A one-channel operand is read at channel 0 only.
	EXPECT_EQ(evaluate(channelSum(swizzle(c, {2})) * 1.0, 1, 1, 1, 1)->pointer()[0], 4.0);
	// So is an operand that reports no channel.
	ImageDescriptor noChannel(PixelTypes::Double, 3, 1, 1, 0);
	// With a channel count of 0 in the descriptor the sum takes just the x coordinate, 2 at the
	// last pixel. Adding all four coordinate channels would give 2 + 0 + 0 + 1 = 3.
	const TypedCoordinates x(coordinateState(CoordinateType::Pixel, noChannel));
	EXPECT_EQ(evaluate(channelSum(x) * 1.0, 3, 1, 1, 1)->pointer()[2], 2.0);

	// Entry c of the list names the operand channel that target channel c reads, so channels can
	// be reordered and repeated, and the list may be longer than the operand has channels.
	values = evaluate(swizzle(c, {2, 0, 1, 1}), 1, 1, 1, 4);
	EXPECT_EQ(values->pointer()[0], 4.0);
	EXPECT_EQ(values->pointer()[1], 1.0);
	EXPECT_EQ(values->pointer()[2], 2.0);
	EXPECT_EQ(values->pointer()[3], 2.0);

	// Only the chosen operand counts; NaN compares false.
	const double nan = std::numeric_limits<double>::quiet_NaN();
	// Both directions of comparison are tried with NaN. An evaluator that computed one as the
	// negation of the opposite test would turn NaN into true and pick 7.
	EXPECT_EQ(evaluate(select(Scalar<double>(1.0) < Scalar<double>(2.0), Scalar<double>(7.0), 8.0), 1, 1, 1, 1)->pointer()[0], 7.0);
	EXPECT_EQ(evaluate(select(Scalar<double>(nan) < Scalar<double>(2.0), Scalar<double>(7.0), 8.0), 1, 1, 1, 1)->pointer()[0], 8.0);
	EXPECT_EQ(evaluate(select(Scalar<double>(nan) > Scalar<double>(2.0), Scalar<double>(7.0), 8.0), 1, 1, 1, 1)->pointer()[0], 8.0);
	// Division follows IEEE rules, so dividing by zero yields infinity rather than a refusal.
	EXPECT_EQ(evaluate(Scalar<double>(1.0) / Scalar<double>(0.0), 1, 1, 1, 1)->pointer()[0], std::numeric_limits<double>::infinity());
}

// Operations with a constant operand are applied in the last pass of their other operand, channels
// common to a block are reduced in the pass of the next channel, casts of comparisons are left out:
// every stored value stays that of the element-by-element definition. Over a volume of 300 columns
// (a full block and a partial one), with pixel coordinates (only x varies along a row) and with
// world coordinates through a mapping that mixes the axes (every channel varies).
TEST(ImageMathCpu, ConstantOperandsAndCommonChannelsKeepTheElementValues)
{
	constexpr int width = 300, height = 3, slices = 2, channels = 3;
	ImageDescriptor descriptor(PixelTypes::Double, width, height, slices, channels);
	descriptor.spacing = Eigen::Vector3d(0.7, 1.3, 2.1);
	Eigen::Matrix4d world;
	// The comma initializer fills the matrix row by row, so world x is 0.5 x + 0.25 y + 3. The
	// last row keeps the fourth coordinate at 1, and the matrix has to stay invertible because
	// coordinateState inverts it.
	world << 0.5, 0.25, 0.0, 3.0, -0.1, 2.0, 0.0, -1.0, 0.0, 0.3, 1.5, 7.0, 0.0, 0.0, 0.0, 1.0;

	// Models the int cast: cut towards zero, then keep the low 32 bits. 3e9 becomes 3e9 -
	// 4294967296 = -1294967296. The detour through 64 bits is needed because converting an
	// out-of-range double straight to a 32-bit int is undefined in C++.
	const auto int32 = [](double v) { return static_cast<double>(static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int64_t>(std::trunc(v))))); };
	const auto toFloat = [](double v) { return static_cast<double>(static_cast<float>(v)); };
	using Image = std::unique_ptr<TypedImage<double>>;
	// p: the coordinate term's three channels at the pixel; c: the channel written.
	using Reference = std::function<double(const double* p, int c)>;
	// Pairs an expression with the plain arithmetic that defines it. The std::function members
	// hide the expression types, which differ from row to row, so that all rows fit one array.
	struct Row
	{
		const char* name;
		std::function<Image(const TypedCoordinates&)> evaluateOn;
		Reference reference;
	};
	// Wraps a builder of expressions into a function that builds the tree for a given coordinate
	// term and evaluates it at once. The builder is copied into the result, which therefore does
	// not depend on the argument's lifetime.
	const auto run = [&](auto expression) { return [expression](const TypedCoordinates& x) { return evaluate(expression(x), width, height, slices, channels); }; };
	// Each reference repeats the grouping and order of its expression, for instance (p[1] + p[0])
	// + p[2] for the swizzle {1, 0, 2}. Floating-point addition is not associative, so regrouping
	// either side could break the exact comparison below.
	const Row rows[] = {
		{"sum of swizzled channels, times constants", run([](const TypedCoordinates& x) { return channelSum(swizzle(x, {1, 0, 2}) * 2.0) * 0.1; }),
			[](const double* p, int) { return ((p[1] * 2.0 + p[0] * 2.0) + p[2] * 2.0) * 0.1; }},
		{"sum of x, y, x", run([](const TypedCoordinates& x) { return 3.0 * channelSum(swizzle(x, {0, 1, 0})); }),
			[](const double* p, int) { return 3.0 * ((p[0] + p[1]) + p[0]); }},
		{"sum of x, y, z, y", run([](const TypedCoordinates& x) { return channelSum(swizzle(x, {0, 1, 2, 1})) - 1.5; }),
			[](const double* p, int) { return (((p[0] + p[1]) + p[2]) + p[1]) - 1.5; }},
		{"sum of y, z, x in float", run([](const TypedCoordinates& x) { return channelSum(cast<float>(swizzle(x, {1, 2, 0}) / 3.0)) * 7.0; }),
			[&](const double* p, int) {
				// The running sum is itself a float: each addition is done in double and narrowed
				// at once. Summing in double and narrowing at the end could give other last bits.
				float sum = static_cast<float>(p[1] / 3.0);
				sum = static_cast<float>(static_cast<double>(sum) + toFloat(p[2] / 3.0));
				sum = static_cast<float>(static_cast<double>(sum) + toFloat(p[0] / 3.0));
				return static_cast<double>(sum) * 7.0;
			}},
		{"int cast beyond the 32-bit range", run([](const TypedCoordinates& x) { return cast<int>(x * 1e9) * 0.5; }),
			[&](const double* p, int c) { return int32(p[c] * 1e9) * 0.5; }},
		{"fraction beyond the 32-bit range", run([](const TypedCoordinates& x) {
			 // Beyond the 32-bit range the int cast wraps, so the difference is no longer a
			 // fraction below 1. The reference must wrap and narrow to float in the same places.
			 const auto q = x * 1e9;
			 return (q - cast<float>(cast<int>(q))) * 0.25;
		 }),
			[&](const double* p, int c) { return (p[c] * 1e9 - toFloat(int32(p[c] * 1e9))) * 0.25; }},
		{"fraction of negative values compared", run([](const TypedCoordinates& x) {
			 // The cast cuts towards zero, so negative values leave negative fractions: x = -3.5
			 // gives q = -0.5, the cast gives 0, and -0.5 < -0.25 yields 1, times 3.
			 const auto q = x / 7.0;
			 return 3.0 * ((q - cast<float>(cast<int>(q))) < -0.25);
		 }),
			[&](const double* p, int c) { return 3.0 * (p[c] / 7.0 - toFloat(int32(p[c] / 7.0)) < -0.25 ? 1.0 : 0.0); }},
		{"casts of a comparison", run([](const TypedCoordinates& x) { return cast<float>(cast<int>(x > 100.0)) * 5.0; }),
			[](const double* p, int c) { return (p[c] > 100.0 ? 1.0 : 0.0) * 5.0; }},
		{"square of a difference, halved", run([](const TypedCoordinates& x) { return pow2(x - 150.0) * 0.5; }),
			[](const double* p, int c) { return ((p[c] - 150.0) * (p[c] - 150.0)) * 0.5; }},
		{"constant over a square", run([](const TypedCoordinates& x) { return 2.0 / pow2(x); }), [](const double* p, int c) { return 2.0 / (p[c] * p[c]); }},
		{"per-channel constant minus the term", run([](const TypedCoordinates& x) {
			 // The constants 1, 2, 3 equal c + 1 for channel c, which is how the reference writes
			 // them. The product of two scalars is a subtree without any coordinate and
			 // contributes 6.
			 return (ChannelWiseScalar<double, 3>(Eigen::Vector3d(1.0, 2.0, 3.0)) - x) + Scalar<double>(2.0) * Scalar<double>(3.0);
		 }),
			[](const double* p, int c) { return (static_cast<double>(c + 1) - p[c]) + 6.0; }},
		{"selection, doubled", run([](const TypedCoordinates& x) { return select(x < 100.0, x, 0.0) * 2.0; }),
			[](const double* p, int c) { return (p[c] < 100.0 ? p[c] : 0.0) * 2.0; }},
	};

	const std::pair<const char*, TypedCoordinates> terms[] = {
		{"pixel", TypedCoordinates(coordinateState(CoordinateType::Pixel, descriptor))},
		{"world", TypedCoordinates(coordinateState(CoordinateType::World, descriptor, world))},
	};
	for (const auto& [kind, x] : terms)
	{
		// The coordinate term is evaluated alone first, and the references start from those
		// values. A mismatch below thus points at the operations applied to the term, not at the
		// coordinates.
		const Image coordinates = evaluate(x, width, height, slices, channels);
		for (const Row& row : rows)
		{
			const Image values = row.evaluateOn(x);
			int mismatches = 0;
			for (int z = 0; z < slices; ++z)
				for (int y = 0; y < height; ++y)
					for (int i = 0; i < width; ++i)
					{
						const double p[3] = {coordinates->at(i, y, z, 0), coordinates->at(i, y, z, 1), coordinates->at(i, y, z, 2)};
						for (int c = 0; c < channels; ++c)
						{
							const double expected = row.reference(p, c);
							const double actual = values->at(i, y, z, c);
							// Written as a negated equality so that a NaN counts as a mismatch.
							// Infinities of the same sign compare equal, which the row dividing by
							// a square needs where a coordinate is 0. The counter goes on after
							// the third message, so the total below is complete.
							if (!(actual == expected) && mismatches++ < 3)
								ADD_FAILURE() << kind << ", " << row.name << ": " << actual << " instead of " << expected << " at (" << i << ", " << y << ", " << z << ", " << c << ")";
						}
					}
			EXPECT_EQ(mismatches, 0) << kind << ", " << row.name;
		}
	}
}

TEST(ImageMathCpu, SliceBlocks)
{
	using internal::sliceBlock;
	// Blocks are half-open ranges [first, second). 10 slices on 4 threads leave a remainder of 2,
	// and the first two threads take one extra slice each: 3, 3, 2, 2.
	const std::pair<int, int> tenOnFour[] = {{0, 3}, {3, 6}, {6, 8}, {8, 10}};
	for (int t = 0; t < 4; ++t)
		EXPECT_EQ(sliceBlock(10, 4, t), tenOnFour[t]) << t;
	// With more threads than slices, the first 9 threads get one slice each and the others an
	// empty block. Just the emptiness is required, not where the empty block lies.
	for (int t = 0; t < 16; ++t)
	{
		const std::pair<int, int> block = sliceBlock(9, 16, t);
		if (t < 9)
			EXPECT_EQ(block, std::make_pair(t, t + 1)) << t;
		else
			EXPECT_EQ(block.first, block.second) << t;
	}
	EXPECT_EQ(sliceBlock(8, 1, 0), std::make_pair(0, 8));
	EXPECT_EQ(sliceBlock(1, 3, 0), std::make_pair(0, 1));
	EXPECT_EQ(sliceBlock(1, 3, 1).second - sliceBlock(1, 3, 1).first, 0);
}

TEST(ImageMathCpu, SlicesOfVolumesAreSpreadOverTheThreads)
{
	// The ThreadSanitizer preset runs OpenMP regions on their calling thread (OMP_THREAD_LIMIT=1).
	if (omp_get_thread_limit() < 4)
		GTEST_SKIP() << "OpenMP is limited to " << omp_get_thread_limit() << " thread(s)";
	// The thread count outlives the test body, so the old value is kept and put back at the end;
	// otherwise later tests would run with 4 threads.
	const int previous = omp_get_max_threads();
	omp_set_num_threads(4);
	// Up to 8 slices one thread computes everything, from 9 on the slices go in blocks.
	auto eight = evaluate(ThreadProbe(), 2, 2, 8, 1);
	// The value 1 means thread 0 in a team of one.
	for (int z = 0; z < 8; ++z)
		EXPECT_EQ(eight->at(1, 1, z), 1.0) << z;
	auto ten = evaluate(ThreadProbe(), 2, 2, 10, 1);
	// The same split as in SliceBlocks, 3, 3, 2, 2. Slice 6 belongs to thread 2 and reads 100 * 2
	// + 4 = 204.
	const int threadOfSlice[10] = {0, 0, 0, 1, 1, 1, 2, 2, 3, 3};
	for (int z = 0; z < 10; ++z)
		EXPECT_EQ(ten->at(1, 0, z), 100.0 * threadOfSlice[z] + 4) << z;
	omp_set_num_threads(previous);
}

TEST(ImageMathCpu, VolumesAreWrittenCompletelyOnSeveralThreads)
{
	const int previous = omp_get_max_threads();
	omp_set_num_threads(4);
	// The counts lie on both sides of the limit of 8 slices, and 9, 10 and 17 do not divide evenly
	// by 4 threads, so a gap or a wrong offset between blocks would show.
	for (int slices : {8, 9, 10, 17})
	{
		// The 3 channels make the sum cover x, y and z but not the constant 1 in the fourth
		// coordinate, so the expected value is x + y + z.
		const ImageDescriptor d(PixelTypes::Double, 3, 2, slices, 3);
		const auto values = evaluate(channelSum(TypedCoordinates(coordinateState(CoordinateType::Pixel, d))), 3, 2, slices, 2);
		for (int z = 0; z < slices; ++z)
			for (int y = 0; y < 2; ++y)
				for (int x = 0; x < 3; ++x)
					for (int c = 0; c < 2; ++c)
						ASSERT_EQ(values->at(x, y, z, c), x + y + z) << slices << ": " << x << " " << y << " " << z << " " << c;
	}
	omp_set_num_threads(previous);
}

TEST(ImageMathCpu, InvalidExpressionsAndTargetsAreRefused)
{
	Quellmar::Test::LogCapture log;
	const ChannelWiseScalar<double, 4> colour(Eigen::Vector4d(1, 2, 3, 4));

	// A per-channel constant asked for more channels than it has.
	auto image = TypedImage<double>::create(2, 2, 1, 5);
	// A marker that none of the refused expressions below would write into the first element. It
	// is set once and has to survive all the refusals that follow.
	image->fill(-1.0);
	MemImageArray<double> target(*image);
	target = colour * 1.0;
	// Channel 0 alone could have been served by the constant. That it keeps the marker shows the
	// refusal comes before that element is written.
	EXPECT_EQ(image->pointer()[0], -1.0);
	EXPECT_TRUE(log.containsFragment("a per-channel constant of 4 values is asked for 5 channels"));

	// A swizzle list shorter than the channels asked of it.
	log.clear();
	target = swizzle(colour, {0, 1});
	EXPECT_EQ(image->pointer()[0], -1.0);
	EXPECT_TRUE(log.containsFragment("a channel swizzle of 2 indices is asked for 5 channels"));

	// An image leaf of another shape than the target.
	log.clear();
	// The channel count agrees with the target's 5 and just the width differs, 3 against 2, so the
	// message can come from the shape alone.
	auto other = TypedImage<double>::create(3, 2, 1, 5);
	target = MemImageArray<double>(*other) * 1.0;
	EXPECT_EQ(image->pointer()[0], -1.0);
	EXPECT_TRUE(log.containsFragment("does not match the target"));

	// A target without image.
	log.clear();
	// The cast gives the null pointer a type, which a bare nullptr would lack for choosing the
	// constructor and pixel type.
	MemImageArray<double> none(static_cast<TypedImage<double>*>(nullptr), false, MagFilter::Nearest, Wrap::ClampToEdge, Eigen::Vector4f::Zero(), DeviceStrategy::Cpu);
	none = Scalar<double>(1.0);
	EXPECT_EQ(log.count(Log::Error, "ImageMath", "Cannot evaluate an image-math expression on the CPU: the target has no memory image of element type double"), 1) << log.dump();

	// A coordinate term without a usable descriptor.
	log.clear();
	// The descriptor and matrix lists are empty, so the term has nothing to take its extents from.
	target = TypedCoordinates(internal::CoordinatesImpl({}, {}, {}, Eigen::Vector4d::Zero(), false, CoordinateType::Pixel)) * 1.0;
	EXPECT_TRUE(log.containsFragment("a coordinate term has no image descriptor"));
	log.clear();
	// A width of 0 would make the texture scale 1 / 0, so the term is refused.
	target = TypedCoordinates(coordinateState(CoordinateType::Texture, ImageDescriptor(PixelTypes::Double, 0, 2, 1, 1))) * 1.0;
	EXPECT_TRUE(log.containsFragment("a coordinate term has an invalid extent"));
	EXPECT_EQ(image->pointer()[0], -1.0);

	// An empty target has nothing to write and nothing to report.
	auto empty = TypedImage<double>::create(0, 4);
	// Creating an image of width 0 succeeds; it is an image without elements, unlike the null
	// target above.
	ASSERT_TRUE(empty);
	log.clear();
	MemImageArray<double> emptyTarget(*empty);
	emptyTarget = colour * 1.0;
	EXPECT_TRUE(log.atLeast(Log::Warning).empty()) << log.dump();
}
