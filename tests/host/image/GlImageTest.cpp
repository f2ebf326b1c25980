/*
 * Checks texture-backed images against a real OpenGL context, mostly by uploading bytes, reading
 * them back and comparing bit for bit. The fixture creates a context for each test, while the last
 * test runs on a thread that has none. `randomContent` supplies repeatable bytes that suit the
 * pixel type, and LogCapture counts the errors that refused images and transfers leave behind. The
 * remaining tests cover the choice of internal format, who holds a texture, and when it is
 * deleted.
 */
#include "host/gl/ContextManager.h"
#include "tests/host/gl/GlTestFunctions.h"
#include "host/image/GlImage.h"
#include "host/image/MemImage.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace Quellmar;

namespace GlImageTests
{
	/// Random content that every pixel type keeps exactly: any bits for integers and the double
	/// container, finite values for float and half float.
	std::vector<unsigned char> randomContent(const ImageDescriptor& d, unsigned seed)
	{
		// The same seed gives the same bytes again, so a failing case can be repeated; callers
		// pass another seed when they need different content.
		std::mt19937 rng(seed);
		std::vector<unsigned char> bytes(d.byteSize());
		if (d.pixelType == PixelTypes::Float)
		{
			std::uniform_real_distribution<float> dist(-1000.0f, 1000.0f);
			for (std::size_t i = 0; i < bytes.size(); i += 4)
			{
				const float v = dist(rng);
				// Copying the bytes avoids writing a float through a pointer into an unsigned char
				// buffer, which the aliasing rules forbid.
				std::memcpy(&bytes[i], &v, 4);
			}
		}
		else if (d.pixelType == PixelTypes::HFloat)
		{
			for (std::size_t i = 0; i < bytes.size(); i += 2)
			{
				std::uint16_t h = static_cast<std::uint16_t>(rng());
				// An exponent with all five bits set means infinity or NaN. Clearing its top bit
				// turns 0x7c00 into 0x3c00, which is 1.0, and leaves sign and mantissa alone.
				if ((h & 0x7c00) == 0x7c00)
					h &= 0xbfff;   // no infinities or NaNs
				std::memcpy(&bytes[i], &h, 2);
			}
		}
		else
		{
			for (auto& b : bytes)
				b = static_cast<unsigned char>(rng());
		}
		return bytes;
	}

	class GlImageGl : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			// A failed assertion here makes GoogleTest skip the test body, so the tests can rely
			// on a current context.
			m_context = GL::ContextManager::get().createContext();
			ASSERT_TRUE(m_context);
		}
		// Images local to a test body are destroyed before this member, so their textures are
		// released while the context still exists.
		std::unique_ptr<GL::Context> m_context;
	};
}
using namespace GlImageTests;

TEST_F(GlImageGl, EveryPixelTypeAndChannelCountRoundTripsExactly)
{
	const int types[] = {5120, 5121, 5122, 5123, 5124, 5125, 5126, 5130, 5131};
	struct Shape
	{
		// `options` decides how several slices are stored: as a 3D texture by default, as a 2D
		// array with `ArrayTexture`.
		int width, height, slices, options;
		unsigned target;
	};
	// odd widths catch row-alignment mistakes
	const Shape shapes[] = {{13, 7, 1, GlImage::Default, GL_TEXTURE_2D}, {5, 6, 4, GlImage::Default, GL_TEXTURE_3D},
		{5, 6, 3, GlImage::ArrayTexture, GL_TEXTURE_2D_ARRAY}};
	unsigned seed = 1;
	for (int type : types)
		for (int channels = 1; channels <= 4; ++channels)
			for (const Shape& s : shapes)
			{
				// A 13 pixel row of three byte channels has 39 bytes, no multiple of OpenGL's
				// default row alignment of 4, so a transfer that kept the default would shift the
				// rows.
				const ImageDescriptor d(type, s.width, s.height, s.slices, channels);
				const std::string what = d.toString() + (s.options ? " (array)" : "");
				const auto content = randomContent(d, seed++);
				GlImage image(d, s.options, content.data());
				ASSERT_TRUE(image.isValid()) << what;
				EXPECT_EQ(image.target(), s.target) << what;
				EXPECT_EQ(image.location(), Image::OpenGL);
				// The fill value differs from zero, so a download that writes nothing cannot pass
				// for an image of zeros.
				std::vector<unsigned char> back(d.byteSize(), 0xcd);
				ASSERT_TRUE(image.download(back.data())) << what;
				EXPECT_EQ(back, content) << what;

				// a second upload replaces everything
				const auto next = randomContent(d, seed++);
				ASSERT_TRUE(image.upload(next.data())) << what;
				// Reads the second upload through the other path, which allocates the memory image
				// itself and must carry the descriptor along.
				auto mem = image.toMemImage();
				ASSERT_TRUE(mem) << what;
				EXPECT_EQ(mem->descriptor(), d);
				EXPECT_EQ(std::memcmp(mem->data(), next.data(), next.size()), 0) << what;
			}
}

TEST_F(GlImageGl, InternalFormatsKeepIntegersExact)
{
	struct Row
	{
		int type, channels, options;
		GLenum format;
		bool integer;
	};
	// Three channels are stored in a four-channel format, so 5121 with 3 channels expects
	// GL_RGBA8UI. Doubles also sit in an integer format, which keeps their bits from being
	// converted. `Normalized` switches integer types to fixed-point formats, which shaders sample
	// as floats, so they no longer count as integer textures.
	const Row rows[] = {{5121, 1, 0, GL_R8UI, true}, {5121, 3, 0, GL_RGBA8UI, true}, {5120, 2, 0, GL_RG8I, true},
		{5123, 4, 0, GL_RGBA16UI, true}, {5122, 1, 0, GL_R16I, true}, {5125, 1, 0, GL_R32UI, true}, {5124, 3, 0, GL_RGBA32I, true},
		{5126, 3, 0, GL_RGBA32F, false}, {5131, 2, 0, GL_RG16F, false}, {5130, 1, 0, GL_R32UI, true},
		{5121, 4, GlImage::Normalized, GL_RGBA8, false}, {5123, 1, GlImage::Normalized, GL_R16, false},
		{5120, 1, GlImage::Normalized, GL_R8_SNORM, false}};
	for (const Row& r : rows)
	{
		GlImage image(ImageDescriptor(r.type, 4, 4, 1, r.channels), r.options);
		ASSERT_TRUE(image.isValid());
		EXPECT_EQ(image.internalFormat(), r.format) << r.type << "/" << r.channels;
		EXPECT_EQ(image.isIntegerTexture(), r.integer) << r.type << "/" << r.channels;
	}
}

TEST_F(GlImageGl, NormalizedUnsignedFormatsRoundTripExactly)
{
	// Only unsigned types are promised to be exact here: in signed normalized formats the two
	// lowest codes, such as -128 and -127, both mean -1.0.
	for (int type : {5121, 5123})
		for (int channels = 1; channels <= 4; ++channels)
		{
			const ImageDescriptor d(type, 9, 5, 2, channels);
			const auto content = randomContent(d, 77u + static_cast<unsigned>(channels));
			GlImage image(d, GlImage::Normalized, content.data());
			ASSERT_TRUE(image.isValid());
			std::vector<unsigned char> back(d.byteSize());
			ASSERT_TRUE(image.download(back.data()));
			EXPECT_EQ(back, content) << d.toString();
		}
}

TEST_F(GlImageGl, ReadRgba8FillsMissingChannels)
{
	const unsigned char grey[] = {10, 20, 30, 40};
	const unsigned char rgb[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
	unsigned char out[16] = {};
	GlImage g(ImageDescriptor(PixelTypes::UByte, 2, 2, 1, 1), 0, grey);
	ASSERT_TRUE(g.readRgba8(out));
	// One channel is repeated into red, green and blue, so 10 becomes 10, 10, 10, 255; three
	// channels only gain the opaque alpha.
	const unsigned char expectedGrey[] = {10, 10, 10, 255, 20, 20, 20, 255, 30, 30, 30, 255, 40, 40, 40, 255};
	EXPECT_EQ(std::memcmp(out, expectedGrey, 16), 0);
	GlImage c(ImageDescriptor(PixelTypes::UByte, 2, 2, 1, 3), 0, rgb);
	ASSERT_TRUE(c.readRgba8(out));
	const unsigned char expectedRgb[] = {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255};
	EXPECT_EQ(std::memcmp(out, expectedRgb, 16), 0);

	Quellmar::Test::LogCapture log;
	GlImage f(ImageDescriptor(PixelTypes::Float, 2, 2, 1, 4));
	// Float images are refused rather than converted, even with all four channels present.
	EXPECT_FALSE(f.readRgba8(out));
	EXPECT_EQ(log.atLeast(Log::Error).size(), 1u);
}

TEST_F(GlImageGl, CloneCopiesOnTheGpuAndShallowCopySharesTheTexture)
{
	const ImageDescriptor d(PixelTypes::Short, 7, 3, 5, 3);
	const auto content = randomContent(d, 5);
	GlImage image(d, 0, content.data());
	auto copy = image.clone();
	ASSERT_TRUE(copy && copy->isValid());
	EXPECT_NE(copy->id(), image.id());
	auto shallow = image.shallowCopy();
	EXPECT_EQ(shallow->id(), image.id());

	const auto other = randomContent(d, 6);
	// Changing the original after both copies were made tells them apart: the clone still returns
	// the old content, the shallow copy the new.
	ASSERT_TRUE(image.upload(other.data()));
	std::vector<unsigned char> back(d.byteSize());
	ASSERT_TRUE(copy->download(back.data()));
	EXPECT_EQ(back, content);
	ASSERT_TRUE(shallow->download(back.data()));
	EXPECT_EQ(back, other);

	// the texture lives while a shallow copy does
	const unsigned id = shallow->id();
	{
		// The move leaves `image` without a texture, and `moved` goes at the end of the block.
		// From then on `shallow` is the only holder, so its reset must delete the texture.
		GlImage moved(std::move(image));
		EXPECT_EQ(moved.id(), id);
		EXPECT_FALSE(image.isValid());
	}
	EXPECT_TRUE(QLM_GL(glIsTexture)(id));
	shallow.reset();
	EXPECT_FALSE(QLM_GL(glIsTexture)(id));
}

TEST_F(GlImageGl, UnsupportedImagesAreInvalidAndLogged)
{
	Quellmar::Test::LogCapture log;
	// Three reasons to refuse an image, each logged once: more than four channels, an empty
	// extent, and a width of 1048576, beyond the size limit of textures.
	GlImage five(ImageDescriptor(PixelTypes::UByte, 4, 4, 1, 5));
	EXPECT_FALSE(five.isValid());
	EXPECT_EQ(five.id(), 0u);
	GlImage empty(ImageDescriptor(PixelTypes::UByte, 0, 4));
	EXPECT_FALSE(empty.isValid());
	GlImage huge(ImageDescriptor(PixelTypes::UByte, 1 << 20, 4));
	EXPECT_FALSE(huge.isValid());
	EXPECT_EQ(log.atLeast(Log::Error).size(), 3u) << log.dump();
	// Operations on an invalid image report failure instead of working on texture 0.
	EXPECT_FALSE(five.upload(nullptr));
	std::vector<unsigned char> buffer(100);
	EXPECT_FALSE(five.download(buffer.data()));
	EXPECT_FALSE(five.clone());
	EXPECT_FALSE(GlImage::isSupported(ImageDescriptor(PixelTypes::UByte, 4, 4, 1, 5)));
	EXPECT_TRUE(GlImage::isSupported(ImageDescriptor(PixelTypes::Double, 4, 4, 2, 4)));
}

TEST_F(GlImageGl, MemImageUploadChecksTheLayout)
{
	Quellmar::Test::LogCapture log;
	GlImage image(ImageDescriptor(PixelTypes::UByte, 4, 4, 1, 2));
	auto wrong = MemImage::create(ImageDescriptor(PixelTypes::UByte, 4, 4, 1, 3));
	// The memory image has 48 bytes and the texture content 32, so an unchecked transfer would run
	// past a buffer or misplace pixels. Both directions refuse and log one error each.
	EXPECT_FALSE(image.upload(*wrong));
	EXPECT_FALSE(image.download(*wrong));
	auto right = MemImage::create(ImageDescriptor(PixelTypes::UByte, 4, 4, 1, 2));
	// Byte 5 is the second channel of the third pixel; its value has to survive the way up and
	// back.
	static_cast<unsigned char*>(right->data())[5] = 99;
	EXPECT_TRUE(image.upload(*right));
	auto back = MemImage::create(ImageDescriptor(PixelTypes::UByte, 4, 4, 1, 2));
	EXPECT_TRUE(image.download(*back));
	EXPECT_EQ(static_cast<unsigned char*>(back->data())[5], 99);
	EXPECT_EQ(log.atLeast(Log::Error).size(), 2u) << log.dump();
}

TEST(GlImageWithoutContextGl, OperationsBorrowAContext)
{
	// A current context belongs to one thread, so a new thread starts without any. Each operation
	// must borrow one and give it back, which the check at the end confirms.
	std::thread([] {
		EXPECT_FALSE(GL::ContextManager::hasCurrent());
		const ImageDescriptor d(PixelTypes::Float, 3, 3, 1, 1);
		const auto content = randomContent(d, 9);
		GlImage image(d, 0, content.data());
		ASSERT_TRUE(image.isValid());
		std::vector<unsigned char> back(d.byteSize());
		EXPECT_TRUE(image.download(back.data()));
		EXPECT_EQ(back, content);
		EXPECT_FALSE(GL::ContextManager::hasCurrent());
	}).join();
}
