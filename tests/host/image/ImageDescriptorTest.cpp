/*
 * Pins down the arithmetic of the image descriptor, a plain value that needs neither pixels nor an
 * OpenGL context. Extents, channels and pixel type give the byte sizes, and spacing gives the
 * mapping between pixel and image coordinates. Comparison comes in two strengths, exact equality
 * and a tolerant `isApprox`. Storing goes through a Properties block, where reading changes only
 * the fields whose keys are present and valid.
 */
#include "host/core/Properties.h"
#include "host/image/ImageDescriptor.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Quellmar;

TEST(ImageDescriptor, DefaultValues)
{
	const ImageDescriptor d;
	EXPECT_EQ(d.pixelType, 5121);
	EXPECT_EQ(d.width, 0);
	EXPECT_EQ(d.height, 0);
	EXPECT_EQ(d.slices, 1);
	EXPECT_EQ(d.channels, 1);
	EXPECT_EQ(d.spacing, Eigen::Vector3d(1, 1, 1));
	EXPECT_FALSE(d.isMetric);
	EXPECT_EQ(d.shift, 0.0);
	EXPECT_EQ(d.scale, 1.0);
	EXPECT_EQ(d.byteSize(), 0u);
	EXPECT_EQ(d.dimension(), 2);
	// One slice and one channel are preset, but zero width and height leave the descriptor invalid
	// until both are set.
	EXPECT_FALSE(d.isValid());
}

TEST(ImageDescriptor, TypeSizesAndByteSizes)
{
	struct Row
	{
		int type;
		int size;
		bool floating;
		bool isSigned;
	};
	// The numbers are OpenGL's type constants, from GL_BYTE at 5120 to GL_HALF_FLOAT at 5131. The
	// last two rows are no known pixel type: their size is 0, which makes the descriptor invalid
	// despite its positive extents.
	const Row rows[] = {{5120, 1, false, true}, {5121, 1, false, false}, {5122, 2, false, true}, {5123, 2, false, false},
		{5124, 4, false, true}, {5125, 4, false, false}, {5126, 4, true, true}, {5130, 8, true, true}, {5131, 2, true, true},
		{5127, 0, false, false}, {0, 0, false, false}};
	for (const Row& r : rows)
	{
		const ImageDescriptor d(r.type, 640, 480, 3, 3);
		EXPECT_EQ(d.typeSize(), r.size) << r.type;
		EXPECT_EQ(d.byteSize(), 640u * 480u * 3u * 3u * static_cast<unsigned>(r.size)) << r.type;
		EXPECT_EQ(d.isFloatingPoint(), r.floating) << r.type;
		EXPECT_EQ(d.isSigned(), r.isSigned) << r.type;
		EXPECT_EQ(d.isValid(), r.size > 0) << r.type;
	}
	// large images do not overflow 32 bits
	const ImageDescriptor big(PixelTypes::Double, 4096, 4096, 64, 4);
	// The product is 2^35 bytes, which would wrap to 0 in 32-bit arithmetic.
	EXPECT_EQ(big.byteSize(), 4096ull * 4096ull * 64ull * 4ull * 8ull);
	// non-positive extents have no bytes
	EXPECT_EQ(ImageDescriptor(PixelTypes::UByte, -5, 10).byteSize(), 0u);
	EXPECT_EQ(ImageDescriptor(PixelTypes::UByte, 5, 10, 0).byteSize(), 0u);
	// Five pixels of three bytes make 15: rows are packed without padding.
	EXPECT_EQ(ImageDescriptor(PixelTypes::UByte, 5, 10, 1, 3).rowBytes(), 15u);
}

TEST(ImageDescriptor, DimensionFollowsSlices)
{
	EXPECT_EQ(ImageDescriptor(5121, 10, 10, 1).dimension(), 2);
	EXPECT_EQ(ImageDescriptor(5121, 10, 10, 2).dimension(), 3);
	EXPECT_EQ(ImageDescriptor(5121, 10, 10, 0).dimension(), 2);
}

TEST(ImageDescriptor, PixelToImageHasTheOriginAtTheCentre)
{
	ImageDescriptor d(PixelTypes::Float, 10, 20, 4);
	// For pixel 0 this gives x = (0 - 5 + 0.5) * 0.5 = -2.25, y = (0 - 10 + 0.5) * 2 = -19 and z =
	// (0 - 2 + 0.5) * 3 = -4.5.
	d.spacing = Eigen::Vector3d(0.5, 2.0, 3.0);
	// ((p - e/2) + 0.5) * s
	EXPECT_TRUE(d.pixelToImage(Eigen::Vector3d(0, 0, 0)).isApprox(Eigen::Vector3d(-2.25, -19.0, -4.5)));
	// With 10 pixels the centre lies between pixels 4 and 5, at 4.5. `isZero` is used because
	// `isApprox` compares relative to the operands' size and is of no use against a zero vector.
	EXPECT_TRUE(d.pixelToImage(Eigen::Vector3d(4.5, 9.5, 1.5)).isZero());
	EXPECT_TRUE(d.pixelToImage(Eigen::Vector3d(9, 19, 3)).isApprox(Eigen::Vector3d(2.25, 19.0, 4.5)));
	const Eigen::Vector3d p(3.25, 7.0, 2.0);
	EXPECT_TRUE(d.imageToPixel(d.pixelToImage(p)).isApprox(p));
}

TEST(ImageDescriptor, EqualityCoversEveryField)
{
	const ImageDescriptor base(PixelTypes::UShort, 32, 16, 2, 3);
	EXPECT_EQ(base, base);
	EXPECT_FALSE(base != base);
	// Returns a copy of `base` with one change applied, so each variant differs in a single field.
	// A field added to the descriptor needs a variant of its own here.
	auto changed = [&](auto change) {
		ImageDescriptor d = base;
		change(d);
		return d;
	};
	const ImageDescriptor variants[] = {
		changed([](ImageDescriptor& d) { d.pixelType = PixelTypes::Short; }),
		changed([](ImageDescriptor& d) { d.width = 33; }),
		changed([](ImageDescriptor& d) { d.height = 17; }),
		changed([](ImageDescriptor& d) { d.slices = 3; }),
		changed([](ImageDescriptor& d) { d.channels = 4; }),
		changed([](ImageDescriptor& d) { d.spacing.z() = 1.5; }),
		changed([](ImageDescriptor& d) { d.isMetric = true; }),
		changed([](ImageDescriptor& d) { d.shift = 0.5; }),
		changed([](ImageDescriptor& d) { d.scale = 2.0; }),
	};
	for (const ImageDescriptor& v : variants)
	{
		EXPECT_NE(base, v) << v.toString();
		EXPECT_FALSE(base == v);
	}
}

TEST(ImageDescriptor, IsApproxToleratesRoundingButNotLayout)
{
	ImageDescriptor a(PixelTypes::Float, 8, 8, 1, 1);
	a.spacing = Eigen::Vector3d(0.1, 0.2, 0.3);
	ImageDescriptor b = a;
	// `nextafter` moves a value by one representable step. The second argument of `isApprox`
	// counts such steps: 1 accepts the pair and 0 does not.
	b.spacing.x() = std::nextafter(0.1, 1.0);
	b.scale = std::nextafter(1.0, 2.0);
	EXPECT_NE(a, b);
	EXPECT_TRUE(a.isApprox(b));
	EXPECT_TRUE(a.isApprox(b, 1));
	EXPECT_FALSE(a.isApprox(b, 0));
	b = a;
	// A difference of 1e-7 at 0.1 is billions of steps, far beyond 64.
	b.spacing.x() = 0.1000001;
	EXPECT_FALSE(a.isApprox(b, 64));
	// The unary plus turns each lambda into a plain function pointer, since a braced list needs
	// elements of one type.
	for (auto change : {+[](ImageDescriptor& d) { d.pixelType = PixelTypes::Double; }, +[](ImageDescriptor& d) { d.channels = 2; },
			 +[](ImageDescriptor& d) { d.width = 9; }, +[](ImageDescriptor& d) { d.slices = 2; }, +[](ImageDescriptor& d) { d.isMetric = true; }})
	{
		b = a;
		change(b);
		EXPECT_FALSE(a.isApprox(b)) << b.toString();
	}
	// signs and zero
	ImageDescriptor z = a;
	// Zero and minus zero have very different bits but must count as equal, and the smallest
	// negative number lies just one step from zero.
	z.shift = -0.0;
	EXPECT_TRUE(a.isApprox(z));
	z.shift = -std::numeric_limits<double>::denorm_min();
	EXPECT_TRUE(a.isApprox(z));
}

TEST(ImageDescriptor, ConfigurationRoundTrip)
{
	ImageDescriptor d(PixelTypes::Short, 64, 32, 8, 2);
	d.setSpacing(0.25, 0.5, 2.0, true);
	d.shift = 10.0;
	d.scale = 0.5;
	Properties block("descriptor");
	d.configuration(&block);
	for (const char* key : {"pixelType", "width", "height", "slices", "channels", "spacing", "isMetric", "shift", "scale"})
		EXPECT_TRUE(block.hasParam(key)) << key;

	// Every field of `d` differs from its default, so a key that is not read back breaks the
	// equality.
	ImageDescriptor read;
	EXPECT_TRUE(read.configure(&block));
	EXPECT_EQ(read, d);

	// missing keys keep their values
	Properties partial;
	partial.setParam("width", 7);
	ImageDescriptor kept = d;
	EXPECT_TRUE(kept.configure(&partial));
	ImageDescriptor expected = d;
	expected.width = 7;
	EXPECT_EQ(kept, expected);

	// null block changes nothing
	EXPECT_FALSE(kept.configure(nullptr));
	EXPECT_EQ(kept, expected);
	// Writing to a null block has to return without effect.
	d.configuration(nullptr);
}

TEST(ImageDescriptor, ConfigureRefusesInvalidValues)
{
	Quellmar::Test::LogCapture log;
	Properties block;
	block.setParam("pixelType", 1234);
	block.setParam("width", -3);
	block.setParam("height", 20);
	block.setParam("channels", 0);
	block.setParam("scale", 0.0);
	block.setParam("spacing", Eigen::Vector3d(1.0, std::numeric_limits<double>::infinity(), 1.0));
	ImageDescriptor d(PixelTypes::UByte, 10, 10, 1, 1);
	// Values are judged one by one: the valid height of 20 is taken, while the five bad values
	// keep the old ones and log a warning each. False therefore does not mean that the descriptor
	// is unchanged.
	EXPECT_FALSE(d.configure(&block));
	ImageDescriptor expected(PixelTypes::UByte, 10, 20, 1, 1);
	EXPECT_EQ(d, expected);
	EXPECT_EQ(log.atLeast(Log::Warning).size(), 5u) << log.dump();
	EXPECT_TRUE(log.contains("Ignoring image descriptor value \"pixelType\": unknown pixel type 1234")) << log.dump();
}
