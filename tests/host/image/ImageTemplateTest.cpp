/*
 * Checks how ImageTemplate scores a frame against its stored image, how regions narrow that
 * comparison, and how a template survives being saved and loaded. The images come from pattern(),
 * whose gain and offset change contrast and brightness while its seed changes the content. Scores
 * run from -1 for an inverted frame to 1 for a matching one, and 0 is the answer when no
 * comparison is possible. The last test sends a template through save(), the native file encoding
 * and load(), then compares name, regions and pixels.
 */
#include "host/image/ImageTemplate.h"
#include "host/image/SharedImageSet.h"
#include "host/io/QuellmarFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace Quellmar;

namespace ImageTemplateTestHelpers
{
	// The template argument must be the element type that belongs to pixelType, because the buffer
	// is simply cast to it.
	template <typename T>
	std::unique_ptr<MemImage> pattern(int pixelType, int w, int h, int channels, double gain, double offset, int seed = 0)
	{
		auto img = MemImage::create(ImageDescriptor(pixelType, w, h, 1, channels), nullptr, MemImage::Copy);
		T* p = static_cast<T*>(img->data());
		// Since 37 and 23 share no factor, the remainder visits all values 0 to 22 before it
		// repeats: 0, 14, 5 and so on. With gain 2 and offset 10 that gives 10, 38, 20, and at
		// most 54.
		for (int i = 0; i < w * h * channels; ++i)
			p[i] = static_cast<T>(offset + gain * (((i + seed) * 37) % 23));
		return img;
	}
}

using namespace ImageTemplateTestHelpers;

TEST(ImageTemplate, ZeroMeanNormalisedCorrelationIgnoresBrightnessAndContrast)
{
	// The integer patterns use whole gains and offsets that stay within the element type, so no
	// rounding or wrapping disturbs the linear relation. Gain 4 with offset 50 peaks at 138, and
	// gain -2 with offset 200 goes down to 156.
	ImageTemplate t(pattern<std::uint8_t>(PixelTypes::UByte, 20, 10, 1, 2.0, 10.0), ImageTemplate::ZeroMeanNormalizedCrossCorrelation, 1.0);
	EXPECT_NEAR(t.match(*pattern<std::uint8_t>(PixelTypes::UByte, 20, 10, 1, 2.0, 10.0)), 1.0, 1e-12);
	EXPECT_NEAR(t.match(*pattern<std::uint8_t>(PixelTypes::UByte, 20, 10, 1, 4.0, 50.0)), 1.0, 1e-12);
	// Inverted: -1.
	EXPECT_NEAR(t.match(*pattern<std::uint8_t>(PixelTypes::UByte, 20, 10, 1, -2.0, 200.0)), -1.0, 1e-12);
	// Seed 5 shifts the sequence by five elements, so the content itself differs and not just its
	// brightness.
	const double other = t.match(*pattern<std::uint8_t>(PixelTypes::UByte, 20, 10, 1, 2.0, 10.0, 5));
	EXPECT_LT(other, 0.9);
	EXPECT_GT(other, -1.0);

	// Other pixel types give the same value as 8-bit does.
	ImageTemplate f(pattern<float>(PixelTypes::Float, 20, 10, 3, 0.5, -3.0), ImageTemplate::ZeroMeanNormalizedCrossCorrelation, 1.0);
	EXPECT_NEAR(f.match(*pattern<float>(PixelTypes::Float, 20, 10, 3, 7.0, 1.0)), 1.0, 1e-9);
	ImageTemplate s(pattern<std::uint16_t>(PixelTypes::UShort, 20, 10, 1, 300.0, 10.0), ImageTemplate::ZeroMeanNormalizedCrossCorrelation, 1.0);
	// Both the gain of 300 in the template and the gain of 1 in the frame cancel out, which leaves
	// the same shift by five and so the same score as the 8-bit pair.
	EXPECT_NEAR(s.match(*pattern<std::uint16_t>(PixelTypes::UShort, 20, 10, 1, 1.0, 0.0, 5)), other, 1e-9);
}

TEST(ImageTemplate, MismatchedOrFlatImagesGiveZero)
{
	ImageTemplate t(pattern<std::uint8_t>(PixelTypes::UByte, 20, 10, 1, 2.0, 10.0), ImageTemplate::ZeroMeanNormalizedCrossCorrelation, 1.0);
	// Each of these frames differs from the template in one respect: width, height, channel count,
	// pixel type, and finally contrast.
	EXPECT_EQ(t.match(*pattern<std::uint8_t>(PixelTypes::UByte, 21, 10, 1, 2.0, 10.0)), 0.0);
	EXPECT_EQ(t.match(*pattern<std::uint8_t>(PixelTypes::UByte, 20, 11, 1, 2.0, 10.0)), 0.0);
	EXPECT_EQ(t.match(*pattern<std::uint8_t>(PixelTypes::UByte, 20, 10, 3, 2.0, 10.0)), 0.0);
	EXPECT_EQ(t.match(*pattern<std::uint16_t>(PixelTypes::UShort, 20, 10, 1, 2.0, 10.0)), 0.0);
	EXPECT_EQ(t.match(*pattern<std::uint8_t>(PixelTypes::UByte, 20, 10, 1, 0.0, 10.0)), 0.0);   // flat frame
	// An image of one constant value has zero deviation, and the normalisation would divide by it.
	// The score has to be 0 on whichever side the flat image is.
	ImageTemplate flat(pattern<std::uint8_t>(PixelTypes::UByte, 20, 10, 1, 0.0, 7.0), ImageTemplate::ZeroMeanNormalizedCrossCorrelation, 1.0);
	EXPECT_EQ(flat.match(*pattern<std::uint8_t>(PixelTypes::UByte, 20, 10, 1, 2.0, 10.0)), 0.0);
	// This template holds no image at all, so there is nothing to compare with.
	ImageTemplate none(ImageTemplate::ZeroMeanNormalizedCrossCorrelation, 1.0);
	EXPECT_EQ(none.match(*pattern<std::uint8_t>(PixelTypes::UByte, 20, 10, 1, 2.0, 10.0)), 0.0);
	ImageTemplate nan(pattern<float>(PixelTypes::Float, 4, 4, 1, 1.0, 0.0), ImageTemplate::ZeroMeanNormalizedCrossCorrelation, 1.0);
	auto frame = pattern<float>(PixelTypes::Float, 4, 4, 1, 1.0, 0.0);
	// Without this one element the frame would equal the template and score 1. A NaN carried
	// through the sums would also fail the comparison, as NaN equals nothing.
	static_cast<float*>(frame->data())[3] = std::numeric_limits<float>::quiet_NaN();
	EXPECT_EQ(nan.match(*frame), 0.0);
}

TEST(ImageTemplate, RegionsRestrictTheComparison)
{
	// Template and frame agree in the left half and differ in the right half.
	auto tpl = pattern<std::uint8_t>(PixelTypes::UByte, 20, 10, 1, 2.0, 10.0);
	auto frame = pattern<std::uint8_t>(PixelTypes::UByte, 20, 10, 1, 2.0, 10.0);
	auto* f = static_cast<std::uint8_t*>(frame->data());
	// Overwrites columns 10 to 19 with unrelated values below 200, for example 910 % 200 = 110 at
	// (10, 0).
	for (int y = 0; y < 10; ++y)
		for (int x = 10; x < 20; ++x)
			f[y * 20 + x] = static_cast<std::uint8_t>((x * 91 + y * 13) % 200);
	ImageTemplate t(std::move(tpl), ImageTemplate::ZeroMeanNormalizedCrossCorrelation, 1.0);
	const double whole = t.match(*frame);
	EXPECT_LT(whole, 0.9);
	t.regions().push_back({"empty", {5, 5}, {5, 9}});   // empty rectangles do not count
	// The rectangle spans x from 5 to 5 and so has no width. With no other region present the
	// whole image is compared, giving exactly the earlier score.
	EXPECT_EQ(t.match(*frame), whole);
	t.regions().push_back({"left", {0, 0}, {10, 10}});
	EXPECT_NEAR(t.match(*frame), 1.0, 1e-12);
	t.regions().back().upper = {11, 10};   // upper is exclusive: one column of the other half
	EXPECT_LT(t.match(*frame), 1.0 - 1e-6);
	// Replaces the left region. Cut to the 20 x 10 image, the rectangle becomes x 0 to 9 and y 0
	// to 9, the half where both images agree.
	t.regions().back() = {"clipped", {-5, -5}, {10, 100}};
	EXPECT_NEAR(t.match(*frame), 1.0, 1e-12);
}

TEST(ImageTemplate, SaveAndLoadKeepNameImageAndRegionsAlsoThroughTheNativeFile)
{
	ImageTemplate t(pattern<std::uint8_t>(PixelTypes::UByte, 7, 5, 3, 3.0, 1.0), ImageTemplate::ZeroMeanNormalizedCrossCorrelation, 1.0);
	t.setName("template 1");
	t.regions().push_back({"region 1", {1, 2}, {5, 4}});
	// The repeated name and the empty rectangle are deliberate test values: regions must come back
	// as they were, neither merged nor dropped.
	t.regions().push_back({"region 1", {0, 0}, {0, 0}});
	std::unique_ptr<SharedImageSet> set = t.save();
	ASSERT_TRUE(set);
	EXPECT_EQ(set->size(), 1);
	EXPECT_EQ(set->name(), "template 1");

	std::string bytes;
	// The list only holds a pointer to the set, which therefore has to outlive the encoding.
	ASSERT_TRUE(QuellmarFile::encode(DataList{set.get()}, bytes));
	OwningDataList read;
	ASSERT_TRUE(QuellmarFile::decode(bytes.data(), bytes.size(), read));
	auto sets = read.extractAll<SharedImageSet>();
	ASSERT_EQ(sets.size(), 1u);

	ImageTemplate back(ImageTemplate::ZeroMeanNormalizedCrossCorrelation, 1.0);
	// The set is moved out of the decoded list and handed over to the template.
	ASSERT_TRUE(back.load(std::move(sets[0])));
	EXPECT_EQ(back.name(), "template 1");
	EXPECT_EQ(back.regions(), t.regions());
	ASSERT_TRUE(back.image());
	EXPECT_EQ(back.image()->descriptor(), t.image()->descriptor());
	// The length is taken from t, and the equal descriptors make it fit both buffers.
	EXPECT_EQ(std::memcmp(back.image()->data(), t.image()->data(), t.image()->byteSize()), 0);

	EXPECT_FALSE(back.load(nullptr));
	EXPECT_FALSE(back.load(std::make_unique<SharedImageSet>()));
	// The two refused loads must leave the earlier content in place.
	EXPECT_EQ(back.name(), "template 1");
	EXPECT_FALSE(ImageTemplate(ImageTemplate::ZeroMeanNormalizedCrossCorrelation, 1.0).save());
}
