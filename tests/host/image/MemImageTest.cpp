/*
 * Checks how MemImage and TypedImage create, lay out, share and copy pixel memory. The tests
 * follow who owns a buffer: a new image or deep copy has its own, a view borrows the caller's, and
 * a shallow copy refers to the same pixels as its source. Comparing data addresses tells sharing
 * from copying, and writing through one side confirms it. Refused requests are checked through the
 * return value and the number of errors that LogCapture collects.
 */
#include "host/image/MemImage.h"
#include "host/image/TypedImage.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace Quellmar;

namespace
{
	// A failed dynamic_cast gives null, so this is false for an image of another element type and
	// also for a null pointer.
	template <typename T>
	bool isTyped(const MemImage* image)
	{
		return dynamic_cast<const TypedImage<T>*>(image) != nullptr;
	}
}

TEST(MemImage, CreateGivesTheTypedImageOfThePixelType)
{
	// Pairs a pixel type code with the instantiation of isTyped that must accept it. The function
	// pointer lets one loop cover types that are fixed at compile time.
	struct Row
	{
		int type;
		bool (*check)(const MemImage*);
	};
	const Row rows[] = {{5120, &isTyped<std::int8_t>}, {5121, &isTyped<std::uint8_t>}, {5122, &isTyped<std::int16_t>},
		{5123, &isTyped<std::uint16_t>}, {5124, &isTyped<std::int32_t>}, {5125, &isTyped<std::uint32_t>}, {5126, &isTyped<float>},
		{5130, &isTyped<double>}};
	for (const Row& r : rows)
	{
		const ImageDescriptor d(r.type, 5, 4, 3, 2);
		auto image = MemImage::create(d);
		ASSERT_TRUE(image) << r.type;
		EXPECT_TRUE(r.check(image.get())) << r.type;
		EXPECT_EQ(image->descriptor(), d);
		EXPECT_EQ(image->location(), Image::Memory);
		EXPECT_TRUE(image->ownsMemory());
		// zeroed
		const auto* bytes = static_cast<const unsigned char*>(image->data());
		// The number of zero bytes has to equal the size of the whole buffer, so a single byte
		// left unset fails the test.
		EXPECT_EQ(std::count(bytes, bytes + image->byteSize(), 0), static_cast<long>(image->byteSize()));
		// clones keep the dynamic type
		auto copy = image->clone();
		ASSERT_TRUE(copy);
		EXPECT_TRUE(r.check(copy.get())) << r.type;
	}
	// half floats are plain memory images of 16-bit values
	auto half = MemImage::create(ImageDescriptor(PixelTypes::HFloat, 3, 3, 1, 4));
	ASSERT_TRUE(half);
	EXPECT_EQ(half->byteSize(), 3u * 3u * 4u * 2u);
	EXPECT_FALSE(isTyped<std::uint16_t>(half.get()));
}

TEST(MemImage, InvalidDescriptorsAreRefused)
{
	// The capture has to exist before the first refusal, because all five errors are counted at
	// the end.
	Quellmar::Test::LogCapture log;
	EXPECT_FALSE(MemImage::create(ImageDescriptor(1234, 4, 4)));
	EXPECT_FALSE(MemImage::create(ImageDescriptor(PixelTypes::UByte, -1, 4)));
	EXPECT_FALSE(MemImage::create(ImageDescriptor(PixelTypes::UByte, 4, 4, 1, 0)));
	// The size would be 2^30 * 2^30 * 2^20 * 8 channels * 8 bytes = 2^86 bytes, beyond 64 bits. A
	// product that wrapped around could look small and be accepted.
	EXPECT_FALSE(MemImage::create(ImageDescriptor(PixelTypes::Double, 1 << 30, 1 << 30, 1 << 20, 8)));
	// The descriptor is valid in itself but names another element type than float.
	EXPECT_FALSE(TypedImage<float>::create(ImageDescriptor(PixelTypes::UByte, 4, 4)));
	EXPECT_EQ(log.atLeast(Log::Error).size(), 5u) << log.dump();
	// an image without pixels is fine
	auto empty = MemImage::create(ImageDescriptor());
	ASSERT_TRUE(empty);
	// For an image without pixels a null data pointer is normal, so it does not signal a failed
	// creation; only a null image does.
	EXPECT_EQ(empty->data(), nullptr);
	EXPECT_EQ(empty->byteSize(), 0u);
	ASSERT_TRUE(empty->clone());
}

TEST(MemImage, ViewUsesTheForeignBufferWithoutTakingIt)
{
	std::vector<std::uint16_t> buffer(6 * 4 * 2);
	for (std::size_t i = 0; i < buffer.size(); ++i)
		buffer[i] = static_cast<std::uint16_t>(i * 3);
	{
		// Passing a buffer to the typed create() makes a view, and the caller must keep that
		// buffer alive for as long as the view is used.
		auto view = TypedImage<std::uint16_t>::create(6, 4, 1, 2, buffer.data());
		ASSERT_TRUE(view);
		EXPECT_FALSE(view->ownsMemory());
		EXPECT_EQ(view->pointer(), buffer.data());
		// Index (3 * 6 + 5) * 2 + 1 = 47 is the last of the 48 elements, so this also checks the
		// far end of the layout.
		EXPECT_EQ(view->at(5, 3, 0, 1), buffer[(3 * 6 + 5) * 2 + 1]);
		// at() returns a reference into the foreign buffer, so the write shows up there at element
		// 14.
		view->at(1, 1, 0, 0) = 999;
		EXPECT_EQ(buffer[(1 * 6 + 1) * 2], 999);

		// a deep copy owns its memory, a shallow copy stays a view
		auto deep = view->clone();
		ASSERT_TRUE(deep);
		EXPECT_TRUE(deep->ownsMemory());
		EXPECT_NE(deep->pointer(), buffer.data());
		EXPECT_EQ(std::memcmp(deep->pointer(), buffer.data(), deep->byteSize()), 0);
		auto shallow = view->shallowCopy();
		EXPECT_FALSE(shallow->ownsMemory());
		EXPECT_EQ(shallow->data(), buffer.data());
	}
	// the views are gone, the buffer is untouched and still ours (ASan would report a double free)
	EXPECT_EQ(buffer[1], 3);

	// the generic form and the copying form
	auto view = MemImage::create(ImageDescriptor(PixelTypes::UShort, 6, 4, 1, 2), buffer.data(), MemImage::View);
	// View and Copy get the same arguments otherwise; just the mode decides whether the address
	// stays the same or the contents are duplicated.
	EXPECT_EQ(view->data(), buffer.data());
	auto copy = MemImage::create(ImageDescriptor(PixelTypes::UShort, 6, 4, 1, 2), buffer.data(), MemImage::Copy);
	EXPECT_NE(copy->data(), buffer.data());
	EXPECT_TRUE(copy->ownsMemory());
	EXPECT_EQ(std::memcmp(copy->data(), buffer.data(), copy->byteSize()), 0);
}

TEST(MemImage, LayoutIsTightlyPackedAndInterleaved)
{
	auto image = TypedImage<std::uint8_t>::create(3, 2, 2, 3);
	ASSERT_TRUE(image);
	EXPECT_EQ(image->byteSize(), 3u * 2u * 2u * 3u);
	// The order from slowest to fastest is slice, row, column, channel. For (2, 1, 1, 2) this
	// gives ((1 * 2 + 1) * 3 + 2) * 3 + 2 = 35, the last of 36 elements.
	EXPECT_EQ(image->index(2, 1, 1, 2), ((1u * 2u + 1u) * 3u + 2u) * 3u + 2u);
	image->fill(7);
	EXPECT_EQ(image->pointer()[image->byteSize() - 1], 7);
	image->at(1, 0, 1, 1) = 42;
	EXPECT_EQ(image->pointer()[((1 * 2 + 0) * 3 + 1) * 3 + 1], 42);
}

TEST(MemImage, ShallowCopySharesPixelsButNotTheDescriptor)
{
	auto image = TypedImage<float>::create(4, 4);
	auto shallow = image->shallowCopy();
	EXPECT_EQ(shallow->data(), image->data());
	// Unlike the copy of a view, the copy of an owning image reports ownership too, as both keep
	// the pixels alive.
	EXPECT_TRUE(shallow->ownsMemory());
	image->at(2, 2) = 1.5f;
	EXPECT_EQ(static_cast<const float*>(shallow->data())[2 * 4 + 2], 1.5f);
	// Spacing belongs to the descriptor, and each image has its own, so the original keeps its 1,
	// 1, 1.
	shallow->setSpacing(Eigen::Vector3d(2, 2, 2), true);
	EXPECT_EQ(image->spacing(), Eigen::Vector3d(1, 1, 1));
	// the pixels live on with the shallow copy
	const void* pixels = image->data();
	// Drops the original while the shallow copy still refers to the pixels. The address was taken
	// beforehand because image is null afterwards.
	image.reset();
	EXPECT_EQ(shallow->data(), pixels);
	EXPECT_EQ(static_cast<const float*>(shallow->data())[2 * 4 + 2], 1.5f);
}

TEST(MemImage, AssignTakesOverCompatibleImagesOnly)
{
	Quellmar::Test::LogCapture log;
	auto target = TypedImage<std::int16_t>::create(4, 3, 1, 2);
	auto source = TypedImage<std::int16_t>::create(4, 3, 1, 2);
	source->fill(-5);
	source->setSpacing(0.5, 0.5, 1.0, true);
	const void* before = target->data();
	// The images differ in spacing. The last flag decides whether that matters: true overlooks it,
	// false does not.
	EXPECT_TRUE(target->compatible(*source, false, false, true));
	EXPECT_FALSE(target->compatible(*source, false, false, false));
	EXPECT_TRUE(target->assign(*source));
	// The values are copied into the memory target already has, so pointers to it stay valid.
	EXPECT_EQ(target->data(), before);
	EXPECT_EQ(target->at(3, 2, 0, 1), -5);
	EXPECT_EQ(target->descriptor(), source->descriptor());
	// The strict comparison that failed above succeeds now, because assign() has taken over the
	// spacing as well.
	EXPECT_TRUE(target->compatible(*source, false, false, false));

	auto other = TypedImage<std::int16_t>::create(4, 3, 1, 3);
	EXPECT_FALSE(target->compatible(*other));
	// With the third argument true, the difference between two and three channels is accepted.
	EXPECT_TRUE(target->compatible(*other, false, true, true));
	EXPECT_FALSE(target->assign(*other));
	// One error is expected for the whole test, although compatible() has returned false twice as
	// well.
	EXPECT_EQ(log.atLeast(Log::Error).size(), 1u) << log.dump();
}
