/*
 * Checks ImageProcessing::createRotated() on small images whose correct result can be worked out
 * by hand. numbered() gives each pixel its own value, so any reordering shows up as a changed
 * sequence, and channel0() reads that sequence back out of the interleaved result. Quarter turns
 * are compared pixel by pixel, other angles by output size and a few chosen samples, and
 * unsuitable input by a null return. The turns are about axis 2 except where a wrong axis is the
 * point of the case.
 */
#include "host/image/ImageProcessing.h"

#include "host/image/MemImage.h"
#include "host/image/PixelType.h"
#include "support/PixelRead.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace RotationTest
{
	using namespace Quellmar;

	/// An image of the pixel type whose element (x, y, c) holds 1 + x + width * y + 50 * c.
	std::unique_ptr<MemImage> numbered(int pixelType, int width, int height, int channels = 1)
	{
		auto image = MemImage::create(ImageDescriptor(pixelType, width, height, 1, channels), nullptr, MemImage::Copy);
		std::vector<double> values;
		// The loops nest as y, x, c because the buffer is interleaved, so position i in values is
		// also position i in the buffer. In a 3 x 2 image with two channels, pixel (1, 0) supplies
		// 2 and 52 as elements 2 and 3.
		for (int y = 0; y < height; ++y)
			for (int x = 0; x < width; ++x)
				for (int c = 0; c < channels; ++c)
					values.push_back(1 + x + width * y + 50 * c);
		const int size = PixelTypes::typeSize(pixelType);
		auto* bytes = static_cast<unsigned char*>(image->data());
		for (std::size_t i = 0; i < values.size(); ++i)
		{
			const double v = values[i];
			switch (pixelType)
			{
			// A byte holds values up to 255; the largest one asked for here is 100, from the 10 x
			// 10 image.
			case PixelTypes::UByte: bytes[i] = static_cast<unsigned char>(v); break;
			case PixelTypes::Short: reinterpret_cast<std::int16_t*>(bytes)[i] = static_cast<std::int16_t>(v); break;
			case PixelTypes::Float: reinterpret_cast<float*>(bytes)[i] = static_cast<float>(v); break;
			case PixelTypes::Double: reinterpret_cast<double*>(bytes)[i] = v; break;
			// ADD_FAILURE() records the failure without leaving the function, so an unlisted type
			// is reported for each element and the image is still returned.
			default: ADD_FAILURE() << "type " << pixelType << " size " << size;
			}
		}
		return image;
	}

	/// Channel 0 of every pixel, row by row.
	std::vector<int> channel0(const MemImage& image)
	{
		std::vector<int> values;
		// Pixels lie channels elements apart, so i * channels is the first element of pixel i.
		const std::size_t channels = static_cast<std::size_t>(image.channels());
		for (std::size_t i = 0; i < image.descriptor().pixelCount(); ++i)
			values.push_back(static_cast<int>(Quellmar::Test::elementAt(image, i * channels)));
		return values;
	}
}

using namespace Quellmar;

TEST(ImageProcessing, MultiplesOf90DegreesReorderThePixelsExactly)
{
	// The 3 x 2 image  1 2 3 / 4 5 6.
	struct Case
	{
		double degrees;
		int width;
		int height;
		std::vector<int> pixels;
	};
	// A turn of 90 degrees swaps the sides and reads the left column from the last row up: 4 1,
	// then 5 2, then 6 3. Angles outside 0 to 360 must match their equivalent inside: 450 acts as
	// 90, -90 as 270 and -360 as 0.
	const Case cases[] = {
		{0, 3, 2, {1, 2, 3, 4, 5, 6}},
		{90, 2, 3, {4, 1, 5, 2, 6, 3}},
		{180, 3, 2, {6, 5, 4, 3, 2, 1}},
		{270, 2, 3, {3, 6, 2, 5, 1, 4}},
		{-90, 2, 3, {3, 6, 2, 5, 1, 4}},
		{450, 2, 3, {4, 1, 5, 2, 6, 3}},
		{-360, 3, 2, {1, 2, 3, 4, 5, 6}},
	};
	for (int type : {PixelTypes::UByte, PixelTypes::Short, PixelTypes::Float, PixelTypes::Double})
		for (const Case& c : cases)
		{
			SCOPED_TRACE(testing::Message() << "type " << type << ", " << c.degrees << " degrees");
			auto input = RotationTest::numbered(type, 3, 2, 2);
			// Unequal x and y spacings are needed to notice a quarter turn that forgets to swap
			// them.
			input->setSpacing(Eigen::Vector3d(0.5, 2.0, 3.0), true);
			auto rotated = ImageProcessing::createRotated(*input, 2, c.degrees, -1);
			ASSERT_TRUE(rotated);
			EXPECT_EQ(rotated->pixelType(), type);
			EXPECT_EQ(rotated->channels(), 2);
			EXPECT_EQ(rotated->width(), c.width);
			EXPECT_EQ(rotated->height(), c.height);
			EXPECT_EQ(RotationTest::channel0(*rotated), c.pixels);
			// Channel 1 travels with its pixel.
			EXPECT_EQ(Quellmar::Test::elementAt(*rotated, 1), c.pixels[0] + 50);
			// The input is 3 wide, so a width of 2 marks the quarter turns; the z spacing of 3.0
			// stays put in either case.
			const bool swapped = c.width != 3;
			EXPECT_EQ(rotated->spacing(), swapped ? Eigen::Vector3d(2.0, 0.5, 3.0) : Eigen::Vector3d(0.5, 2.0, 3.0));
			EXPECT_TRUE(rotated->isMetric());
		}
}

TEST(ImageProcessing, OtherAnglesSampleTheNearestPixelIntoTheRotatedExtent)
{
	// A uniform 10 x 10 image turned by 45 degrees: a diamond in a 15 x 15 image, zero outside.
	auto input = MemImage::create(ImageDescriptor(PixelTypes::UByte, 10, 10, 1, 3), nullptr, MemImage::Copy);
	std::fill_n(static_cast<unsigned char*>(input->data()), input->byteSize(), 7);
	auto rotated = ImageProcessing::createRotated(*input, 2, 45.0, -1);
	ASSERT_TRUE(rotated);
	// The extent is 10 cos 45 + 10 sin 45 = 14.14, rounded up to 15.
	EXPECT_EQ(rotated->width(), 15);
	EXPECT_EQ(rotated->height(), 15);
	EXPECT_EQ(rotated->channels(), 3);
	// Reads channel 2, the last of three, and relies on the width of 15 checked above.
	auto at = [&](int x, int y) { return Quellmar::Test::elementAt(*rotated, static_cast<std::size_t>((y * 15 + x) * 3 + 2)); };
	EXPECT_EQ(at(7, 7), 7);
	// The centre is (7, 7) and the corners of the diamond reach 7.07 pixels from it. Pixel (7, 1)
	// is 6 away and therefore inside, while the image corners are about 9.9 away and stay zero.
	EXPECT_EQ(at(7, 1), 7);
	EXPECT_EQ(at(0, 0), 0);
	EXPECT_EQ(at(14, 14), 0);
	EXPECT_EQ(at(14, 0), 0);

	// A numbered image: the pixel at the centre stays where it is.
	auto odd = RotationTest::numbered(PixelTypes::Float, 5, 5);
	auto turned = ImageProcessing::createRotated(*odd, 2, 30.0, -1);
	ASSERT_TRUE(turned);
	const int cx = turned->width() / 2;
	const int cy = turned->height() / 2;
	// Only an odd width has a middle column for the integer division to hit: 7 / 2 = 3.
	EXPECT_EQ(turned->width() % 2, 1);
	EXPECT_EQ(Quellmar::Test::elementAt(*turned, static_cast<std::size_t>(cy * turned->width() + cx)), 13.0);

	// Rectangular pixels: the turn is made in physical space onto a grid of the finer spacing.
	auto wide = RotationTest::numbered(PixelTypes::UByte, 10, 10);
	wide->setSpacing(Eigen::Vector3d(2.0, 1.0, 1.0), false);
	auto physical = ImageProcessing::createRotated(*wide, 2, 30.0, -1);
	ASSERT_TRUE(physical);
	EXPECT_EQ(physical->width(), 23);    // 20 cos 30 + 10 sin 30 = 22.3
	EXPECT_EQ(physical->height(), 19);   // 20 sin 30 + 10 cos 30 = 18.7
	EXPECT_EQ(physical->spacing(), Eigen::Vector3d(1.0, 1.0, 1.0));
}

TEST(ImageProcessing, RotationRefusesWhatItCannotTurn)
{
	auto plain = RotationTest::numbered(PixelTypes::UByte, 4, 3);
	auto volume = MemImage::create(ImageDescriptor(PixelTypes::UByte, 4, 3, 2, 1), nullptr, MemImage::Copy);
	auto empty = MemImage::create(ImageDescriptor(PixelTypes::UByte, 0, 0, 1, 1), nullptr, MemImage::Copy);
	// The table below borrows raw pointers and the loop dereferences them, so all three images
	// must exist. The one without pixels is still a real object; it is the rotation that has to
	// refuse it.
	ASSERT_TRUE(plain && volume && empty);
	struct Case
	{
		const char* name;
		const MemImage* image;
		int axis;
		double degrees;
	};
	// Each row spoils one thing and keeps the rest valid, so a missing refusal points to its
	// cause: the axis rows use a plain image and 90 degrees, the last two rows use axis 2.
	const Case cases[] = {
		{"axis 0", plain.get(), 0, 90.0},
		{"axis 1", plain.get(), 1, 90.0},
		{"axis -1", plain.get(), -1, 90.0},
		{"a volume", volume.get(), 2, 90.0},
		{"an empty image", empty.get(), 2, 90.0},
		{"not a number", plain.get(), 2, std::numeric_limits<double>::quiet_NaN()},
		{"infinite", plain.get(), 2, std::numeric_limits<double>::infinity()},
	};
	for (const Case& c : cases)
		EXPECT_EQ(ImageProcessing::createRotated(*c.image, c.axis, c.degrees, -1), nullptr) << c.name;
}
