// The grid and sphere trees of the test frames, evaluated on the CPU through the assignment to a
// shared image (the GPU path declines here), against a direct computation of the pattern.
#include "host/math/TestPatternExpressions.h"

#include "ImageMathTestUtils.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Quellmar;
using namespace Quellmar::ImageMath;
using Quellmar::Test::memoryImage;
using Quellmar::Test::typedMemory;

namespace
{
	// The grid value of a pixel, computed directly.
	double gridValue(int x, int y, int z, double cell)
	{
		float bits = 0.0f;
		for (int p : {x, y, z})
		{
			const double q = p / cell;
			const double fraction = q - static_cast<double>(static_cast<float>(static_cast<int>(q)));
			bits += fraction > 0.5 ? 1.0f : 0.0f;
		}
		return 0.30000000000000004 * (static_cast<double>(bits) * 100.0);
	}

	// One sphere's contribution to channel c of a pixel, computed directly.
	double sphereValue(int x, int y, int z, int c, const Eigen::Vector3d& centre, double r2)
	{
		static const double colour[4] = {155, 80, 50, 100};
		const double d2 = (x - centre[0]) * (x - centre[0]) + (y - centre[1]) * (y - centre[1]) + (z - centre[2]) * (z - centre[2]);
		return 0.7 * (d2 < r2 ? (d2 / r2) * 100.0 + colour[c] : 0.0);
	}

	std::uint8_t wrapToByte(double v) { return static_cast<std::uint8_t>(static_cast<std::int64_t>(std::round(v)) & 0xff); }

	struct Sphere
	{
		Eigen::Vector3d centre;
		double radius;
	};

	// Grid, then the spheres, as the test frames are drawn.
	void draw(SharedImage& image, double cell, const std::vector<Sphere>& spheres)
	{
		const int channels = image.channels();
		const auto x = makePixelCoordinates(image);
		SharedImageArray target(image);
		target = makeGridExpression(x, cell, channels);
		const std::vector<unsigned long> ascending = ascendingIndices(channels);
		for (const Sphere& sphere : spheres)
			target = makeSphereExpression(x, image, sphere.centre, sphere.radius * sphere.radius, ascending, channels);
	}
}

TEST(ImageMathTestPattern, GridOnOneChannelBytes)
{
	auto image = memoryImage(PixelTypes::UByte, 100, 100);
	draw(*image, 10.0, {});
	const TypedImage<std::uint8_t>* memory = typedMemory<std::uint8_t>(*image);
	ASSERT_NE(memory, nullptr);
	// 30 for each of x mod 10 >= 6 and y mod 10 >= 6 (a remainder of 5 is exactly 0.5 and does not count).
	for (int y = 0; y < 100; ++y)
		for (int x = 0; x < 100; ++x)
			ASSERT_EQ(memory->at(x, y), 30 * ((x % 10 >= 6) + (y % 10 >= 6))) << x << ", " << y;
	EXPECT_EQ(memory->at(5, 5), 0);
	EXPECT_EQ(memory->at(6, 5), 30);
	EXPECT_EQ(memory->at(96, 99), 60);
	EXPECT_FALSE(image->isMemOutOfDate());
}

TEST(ImageMathTestPattern, GridValuesBeforeStoringInDoubleImages)
{
	auto image = memoryImage(PixelTypes::Double, 20, 12, 7, 2);
	draw(*image, 4.0, {});
	const TypedImage<double>* memory = typedMemory<double>(*image);
	ASSERT_NE(memory, nullptr);
	EXPECT_EQ(memory->at(3, 3, 3, 0), 90.00000000000001);
	EXPECT_EQ(memory->at(3, 3, 0, 1), 60.00000000000001);
	EXPECT_EQ(memory->at(3, 0, 0, 0), 30.000000000000004);
	EXPECT_EQ(memory->at(0, 0, 0, 1), 0.0);
	for (int z = 0; z < 7; ++z)
		for (int y = 0; y < 12; ++y)
			for (int x = 0; x < 20; ++x)
				for (int c = 0; c < 2; ++c)
					ASSERT_EQ(memory->at(x, y, z, c), gridValue(x, y, z, 4.0)) << x << " " << y << " " << z << " " << c;
}

TEST(ImageMathTestPattern, SpheresAddToTheGridInEveryElementType)
{
	// The large sphere of the first image at counter 0, and a small one overlapping it.
	const double halfDiagonal = 0.5 * std::sqrt((1.0 * 1.0 + 100.0 * 100.0) + 100.0 * 100.0);
	ASSERT_DOUBLE_EQ(halfDiagonal, 70.71244586351118);
	const std::vector<Sphere> spheres = {{Eigen::Vector3d(50, 50, 0.5), halfDiagonal * 0.66}, {Eigen::Vector3d(30.25, 61.5, 0.75), 7.8}};

	for (int channels : {1, 3, 4})
	{
		auto bytes = memoryImage(PixelTypes::UByte, 100, 100, 1, channels);
		auto reals = memoryImage(PixelTypes::Double, 100, 100, 1, channels);
		draw(*bytes, 10.0, spheres);
		draw(*reals, 10.0, spheres);
		const TypedImage<std::uint8_t>* b = typedMemory<std::uint8_t>(*bytes);
		const TypedImage<double>* r = typedMemory<double>(*reals);
		ASSERT_TRUE(b && r);
		for (int y = 0; y < 100; ++y)
			for (int x = 0; x < 100; ++x)
				for (int c = 0; c < channels; ++c)
				{
					// Bytes are stored after every layer, doubles keep the exact sum.
					double byteValue = wrapToByte(gridValue(x, y, 0, 10.0));
					double realValue = gridValue(x, y, 0, 10.0);
					for (const Sphere& s : spheres)
					{
						byteValue = wrapToByte(byteValue + sphereValue(x, y, 0, c, s.centre, s.radius * s.radius));
						realValue = realValue + sphereValue(x, y, 0, c, s.centre, s.radius * s.radius);
					}
					ASSERT_EQ(b->at(x, y, 0, c), byteValue) << channels << ": " << x << " " << y << " " << c;
					ASSERT_EQ(r->at(x, y, 0, c), realValue) << channels << ": " << x << " " << y << " " << c;
				}
		// Outside both spheres the grid is unchanged; at the centre the colour shows.
		EXPECT_EQ(b->at(0, 0, 0, 0), 0);
		EXPECT_EQ(b->at(99, 96, 0, 0), 60);
		EXPECT_EQ(b->at(50, 50, 0, channels - 1), std::lround(0.7 * ((0.25 / (halfDiagonal * 0.66 * halfDiagonal * 0.66)) * 100 + std::vector<double>{155, 80, 50, 100}[channels - 1])));
	}
}

TEST(ImageMathTestPattern, SphereAddsOnceAndNaNLeavesTheImage)
{
	auto image = memoryImage(PixelTypes::Float, 8, 8);
	TypedImage<float>* memory = typedMemory<float>(*image);
	ASSERT_NE(memory, nullptr);
	memory->fill(2.0f);
	const auto x = makePixelCoordinates(*image);
	SharedImageArray target(*image);
	target = makeSphereExpression(x, *image, Eigen::Vector3d(4, 4, 0), 100.0, ascendingIndices(1), 1);
	const float once = memory->at(4, 4);
	EXPECT_FLOAT_EQ(once, 2.0f + static_cast<float>(0.7 * 155));
	target = makeSphereExpression(x, *image, Eigen::Vector3d(4, 4, 0), 100.0, ascendingIndices(1), 1);
	EXPECT_FLOAT_EQ(memory->at(4, 4), once + static_cast<float>(0.7 * 155));

	const float before = memory->at(1, 1);
	const double nan = std::numeric_limits<double>::quiet_NaN();
	target = makeSphereExpression(x, *image, Eigen::Vector3d(nan, 4, 0), 100.0, ascendingIndices(1), 1);
	EXPECT_EQ(memory->at(1, 1), before);
	target = makeGridExpression(x, nan, 1);
	EXPECT_EQ(memory->at(7, 7), 0.0f);
}

TEST(ImageMathTestPattern, ImagesTheCpuCannotWrite)
{
	Quellmar::Test::LogCapture log;

	// Half floats have no element type on the CPU: refused with an error, nothing written.
	auto half = memoryImage(PixelTypes::HFloat, 4, 4);
	const auto hx = makePixelCoordinates(*half);
	SharedImageArray halfTarget(*half);
	halfTarget = makeGridExpression(hx, 1.0, 1);
	EXPECT_EQ(log.count(Log::Error, "ImageMath", "Cannot evaluate an image-math expression on the CPU: the target has no memory image of element type float"), 1)
		<< log.dump();
	const std::uint16_t* raw = static_cast<const std::uint16_t*>(half->mem()->data());
	for (int i = 0; i < 16; ++i)
		EXPECT_EQ(raw[i], 0);

	// More than four channels: the grid is written, the sphere's colour has only four entries.
	log.clear();
	auto wide = memoryImage(PixelTypes::UByte, 10, 10, 1, 5);
	const auto wx = makePixelCoordinates(*wide);
	SharedImageArray wideTarget(*wide);
	wideTarget = makeGridExpression(wx, 4.0, 5);
	EXPECT_EQ(typedMemory<std::uint8_t>(*wide)->at(3, 3, 0, 4), 60);
	wideTarget = makeSphereExpression(wx, *wide, Eigen::Vector3d(3, 3, 0), 4.0, ascendingIndices(5), 5);
	EXPECT_TRUE(log.containsFragment("a per-channel constant of 4 values is asked for 5 channels")) << log.dump();
	EXPECT_EQ(typedMemory<std::uint8_t>(*wide)->at(3, 3, 0, 0), 60);

	// An image without memory copy is left alone.
	SharedImage empty;
	SharedImageArray emptyTarget(empty);
	emptyTarget = makeGridExpression(makePixelCoordinates(empty), 4.0, 1);
	EXPECT_TRUE(empty.isEmpty());
}
