#include "StreamTestStream.h"
#include "support/LogCapture.h"

#include "host/core/DataComponent.h"
#include "host/gl/ContextManager.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TypedImage.h"
#include "stream/ImageStreamData.h"
#include "stream/ThreadSafeSharedImage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Quellmar;
using namespace Quellmar::Test;

namespace
{
	const std::string g_nullText = "Input image is nullptr, not adding it to the ImageStreamData container";

	/// An 8 x 4 unsigned 8-bit memory image filled with `value`, `width` wide.
	std::unique_ptr<TypedImage<std::uint8_t>> memImage(std::uint8_t value, int width = 8, int slices = 1)
	{
		auto mem = TypedImage<std::uint8_t>::create(width, 4, slices, 1);
		mem->fill(value);
		return mem;
	}

	std::shared_ptr<SharedImage> sharedImage(std::uint8_t value, int width = 8)
	{
		return std::make_shared<SharedImage>(std::shared_ptr<Image>(memImage(value, width)));
	}

	std::uint8_t firstValue(const SharedImage& image)
	{
		const MemImage* mem = image.mem();
		return mem ? *static_cast<const std::uint8_t*>(mem->data()) : 0xEE;
	}

	void setFirstValue(SharedImage& image, std::uint8_t value)
	{
		*static_cast<std::uint8_t*>(image.mem()->data()) = value;
		image.setDirtyMem();
	}

	bool isFrameImage(const std::shared_ptr<const SharedImage>& image)
	{
		return dynamic_cast<const ThreadSafeSharedImage*>(image.get()) != nullptr;
	}

	class Note : public DataComponent<Note>
	{
	public:
		Note() = default;
		explicit Note(int v)
			: value(v)
		{
		}
		std::string id() const override { return "Note"; }
		bool operator==(const Note& o) const { return value == o.value; }
		int value = 0;
	};

	int noteOf(const DataComponentList& list)
	{
		const Note* note = list.get<Note>();
		return note ? note->value : -1;
	}

	/// A set of images of the widths given, with a note per image (its index + 10) and a note 99 of its own.
	std::unique_ptr<SharedImageSet> imageSet(const std::vector<int>& widths)
	{
		auto set = std::make_unique<SharedImageSet>();
		for (size_t i = 0; i < widths.size(); ++i)
		{
			set->add(sharedImage(static_cast<std::uint8_t>(i + 1), widths[i]));
			set->components(static_cast<int>(i)).add(std::make_unique<Note>(static_cast<int>(i) + 10));
		}
		set->Data::components().add(std::make_unique<Note>(99));
		return set;
	}
}

// Every way of handing a missing image to a record is refused with the same error.
TEST(ImageStreamData, NullInputsAreRefused)
{
	TestStream stream;
	const std::vector<std::pair<std::string, std::function<std::unique_ptr<ImageStreamData>()>>> cases = {
		{"unique_ptr", [&] { return std::make_unique<ImageStreamData>(&stream, std::unique_ptr<SharedImage>()); }},
		{"shared_ptr<const>", [&] { return std::make_unique<ImageStreamData>(&stream, std::shared_ptr<const SharedImage>()); }},
		{"shared_ptr", [&] { return std::make_unique<ImageStreamData>(&stream, std::shared_ptr<SharedImage>()); }},
		{"MemImage*", [&] { return std::make_unique<ImageStreamData>(&stream, static_cast<MemImage*>(nullptr)); }},
	};
	for (const auto& [name, make] : cases)
	{
		SCOPED_TRACE(name);
		LogCapture cap;
		auto record = make();
		EXPECT_EQ(record->size(), 0);
		EXPECT_TRUE(record->images().empty());
		EXPECT_FALSE(record->containsGlImage());
		EXPECT_EQ(record->stream(), &stream);
		EXPECT_EQ(cap.count(Log::Error, "ImageStreamData", g_nullText), 1) << cap.dump();
		EXPECT_EQ(cap.atLeast(Log::Warning).size(), 1u) << cap.dump();
	}
}

// A null element of setImages is left out with the same error; the others are kept in order.
TEST(ImageStreamData, SetImagesSkipsNullElements)
{
	TestStream stream;
	ImageStreamData record(&stream);
	auto a = sharedImage(1);
	auto b = sharedImage(2);
	LogCapture cap;
	record.setImages({a, nullptr, b});
	ASSERT_EQ(record.size(), 2);
	EXPECT_EQ(firstValue(*record.images()[0]), 1);
	EXPECT_EQ(firstValue(*record.images()[1]), 2);
	EXPECT_EQ(cap.count(Log::Error, "ImageStreamData", g_nullText), 1) << cap.dump();
}

// Frames never hold the producer's own image objects, but share their pixel data, except a
// memory image, which is copied, and an owned image, whose content moves into the frame.
TEST(ImageStreamData, SingleImageSources)
{
	TestStream stream;

	auto shared = sharedImage(7);
	ImageStreamData fromShared(&stream, shared);
	ASSERT_EQ(fromShared.size(), 1);
	EXPECT_TRUE(isFrameImage(fromShared.images()[0]));
	EXPECT_NE(fromShared.images()[0].get(), shared.get());
	EXPECT_TRUE(fromShared.elementwiseComponents().empty());
	EXPECT_EQ(fromShared.components().size(), 0u);
	setFirstValue(*shared, 42);
	EXPECT_EQ(firstValue(*fromShared.images()[0]), 42) << "shares the pixel data";

	std::shared_ptr<const SharedImage> constShared = sharedImage(8);
	ImageStreamData fromConst(&stream, constShared);
	ASSERT_EQ(fromConst.size(), 1);
	EXPECT_TRUE(isFrameImage(fromConst.images()[0]));
	EXPECT_EQ(firstValue(*fromConst.images()[0]), 8);

	auto mem = memImage(9);
	ImageStreamData fromMem(&stream, mem.get());
	ASSERT_EQ(fromMem.size(), 1);
	EXPECT_TRUE(isFrameImage(fromMem.images()[0]));
	mem->fill(3);
	EXPECT_EQ(firstValue(*fromMem.images()[0]), 9) << "a memory image is copied; the caller keeps its own";

	auto owned = std::make_unique<SharedImage>(std::shared_ptr<Image>(memImage(11, 16)));
	const MemImage* ownedPixels = owned->mem();
	ImageStreamData fromOwned(&stream, std::move(owned));
	ASSERT_TRUE(owned) << "the caller's pointer still owns the emptied object";
	EXPECT_TRUE(owned->isEmpty());
	ASSERT_EQ(fromOwned.size(), 1);
	EXPECT_TRUE(isFrameImage(fromOwned.images()[0]));
	EXPECT_EQ(fromOwned.images()[0]->width(), 16);
	EXPECT_EQ(fromOwned.images()[0]->mem(), ownedPixels) << "the content moved, nothing was copied";
	EXPECT_TRUE(fromOwned.elementwiseComponents().empty());
}

// A record made from an image set wraps its images in order, copies the set's own components
// and takes over its per-image components; the set keeps its images.
TEST(ImageStreamData, FromImageSet)
{
	TestStream stream;
	auto set = imageSet({4, 8, 12});
	const auto setImages = set->images();
	ImageStreamData record(&stream, std::move(*set));

	ASSERT_EQ(record.size(), 3);
	for (int i = 0; i < 3; ++i)
	{
		const auto image = record.images()[static_cast<size_t>(i)];
		EXPECT_TRUE(isFrameImage(image));
		EXPECT_NE(image.get(), setImages[static_cast<size_t>(i)].get());
		EXPECT_EQ(image->width(), 4 * (i + 1));
		EXPECT_EQ(noteOf(record.components(i)), i + 10);
	}
	EXPECT_EQ(noteOf(record.components()), 99);
	EXPECT_EQ(record.elementwiseComponents().size(), 3);

	ASSERT_EQ(set->size(), 3) << "the set keeps its images";
	EXPECT_EQ(set->images(), setImages);
	EXPECT_EQ(noteOf(set->Data::components()), 99) << "the set's own components were copied";
	EXPECT_NE(record.components().get<Note>(), set->Data::components().get<Note>());
}

// setImageSet replaces the images and both component lists; setImages only the images.
TEST(ImageStreamData, SettersReplaceImagesAndComponents)
{
	TestStream stream;
	ImageStreamData record(&stream, sharedImage(1));
	record.components().add(std::make_unique<Note>(5));

	auto set = imageSet({4, 8});
	record.setImageSet(*set);
	ASSERT_EQ(record.size(), 2);
	EXPECT_EQ(record.images()[1]->width(), 8);
	EXPECT_EQ(noteOf(record.components()), 99);
	EXPECT_EQ(noteOf(record.components(1)), 11);
	EXPECT_EQ(noteOf(set->components(1)), 11) << "the set keeps its per-image components";

	record.setImages({});
	EXPECT_EQ(record.size(), 0);
	EXPECT_FALSE(record.containsGlImage());
	EXPECT_EQ(noteOf(record.components()), 99) << "setImages changes no component list";
	EXPECT_EQ(noteOf(record.components(1)), 11);

	auto image = sharedImage(3);
	record.setImages({image, image});
	ASSERT_EQ(record.size(), 2);
	EXPECT_NE(record.images()[0], record.images()[1]) << "each element gets a frame image of its own";
	EXPECT_TRUE(isFrameImage(record.images()[0]) && isFrameImage(record.images()[1]));
}

// A clone shares the images and copies stream, time stamps and both component lists.
TEST(ImageStreamData, CloneSharesImages)
{
	TestStream stream;
	auto set = imageSet({4, 8});
	ImageStreamData record(&stream, std::move(*set));
	record.setTimestampDevice(1234);
	record.setTimestampArrival(5678ULL);

	const std::unique_ptr<StreamData> copy = record.clone();
	auto* clone = dynamic_cast<ImageStreamData*>(copy.get());
	ASSERT_NE(clone, nullptr);
	EXPECT_NE(clone, &record);
	EXPECT_EQ(clone->stream(), &stream);
	EXPECT_EQ(clone->timestampDevice(), 1234u);
	EXPECT_EQ(clone->timestampArrival(), 5678u);
	EXPECT_EQ(clone->images(), record.images()) << "the same image pointers";
	EXPECT_EQ(clone->images2(), record.images());
	EXPECT_EQ(noteOf(clone->components()), 99);
	EXPECT_EQ(noteOf(clone->components(0)), 10);
	EXPECT_EQ(noteOf(clone->components(1)), 11);
	EXPECT_NE(clone->components().get<Note>(), record.components().get<Note>()) << "components are copies";
}

// The shallow image set shares the pixel data and carries both component lists, not the time stamps.
TEST(ImageStreamData, ShallowCloneToSharedImageSet)
{
	TestStream stream;
	auto set = imageSet({4, 8});
	ImageStreamData record(&stream, std::move(*set));
	record.setTimestampArrival(77ULL);

	const std::shared_ptr<SharedImageSet> copy = record.shallowCloneToSharedImageSet();
	ASSERT_TRUE(copy);
	ASSERT_EQ(copy->size(), 2);
	EXPECT_NE(copy->get(0), record.images()[0].get());
	EXPECT_EQ(copy->get(1)->width(), 8);
	EXPECT_EQ(noteOf(copy->Data::components()), 99);
	EXPECT_EQ(noteOf(copy->components(0)), 10);
	EXPECT_EQ(noteOf(copy->components(1)), 11);
	EXPECT_EQ(copy->timestamp(0), 0.0);

	setFirstValue(*copy->get(0), 200);
	EXPECT_EQ(firstValue(*record.images()[0]), 200) << "pixel data are shared";
}

// A frame image synchronises its copies only when needed and serialises it: many readers of one
// image at once all see its content.
TEST(ImageStreamData, ConcurrentReadersOfOneImage)
{
	TestStream stream;
	ImageStreamData record(&stream, sharedImage(23, 64));
	const auto image = record.images()[0];
	std::atomic<int> good{0};
	std::vector<std::thread> readers;
	for (int t = 0; t < 4; ++t)
		readers.emplace_back([&] {
			for (int i = 0; i < 200; ++i)
				good += firstValue(*image) == 23 ? 1 : 0;
		});
	for (auto& reader : readers)
		reader.join();
	EXPECT_EQ(good.load(), 800);
}

// With OpenGL: only the last of four images has a GPU copy.
TEST(ImageStreamDataGl, ContainsGlImage)
{
	ASSERT_TRUE(GL::ContextManager::get().isAvailable());
	TestStream stream;
	std::vector<std::shared_ptr<const SharedImage>> images;
	for (int i = 0; i < 3; ++i)
		images.push_back(sharedImage(static_cast<std::uint8_t>(i)));
	auto withGpuCopy = sharedImage(4);
	withGpuCopy->syncGl();
	ASSERT_TRUE(withGpuCopy->hasGl());

	ImageStreamData record(&stream);
	record.setImages(images);
	EXPECT_FALSE(record.containsGlImage());
	images.push_back(withGpuCopy);
	record.setImages(images);
	EXPECT_TRUE(record.containsGlImage());
}

// A frame image that only lives on the GPU is read back once for several threads at once.
TEST(ImageStreamDataGl, ConcurrentReadBackOfAGpuImage)
{
	ASSERT_TRUE(GL::ContextManager::get().isAvailable());
	auto mem = memImage(31, 32);
	auto source = std::make_shared<SharedImage>(GlImage(mem->descriptor(), GlImage::Default, mem->data()));
	ASSERT_TRUE(source->hasGl());
	ASSERT_FALSE(source->hasMem());

	TestStream stream;
	ImageStreamData record(&stream, source);
	const auto image = record.images()[0];
	std::atomic<int> good{0};
	std::vector<std::thread> readers;
	for (int t = 0; t < 3; ++t)
		readers.emplace_back([&] {
			for (int i = 0; i < 20; ++i)
				good += firstValue(*image) == 31 ? 1 : 0;
		});
	for (auto& reader : readers)
		reader.join();
	EXPECT_EQ(good.load(), 60);
	EXPECT_TRUE(image->hasMem());
}

// Destroying frame images releases each GPU copy through exactly one task of the context
// manager, on whatever thread the last holder drops it; images without a GPU copy need none.
TEST(ImageStreamDataGl, GpuCopiesAreReleasedInAContext)
{
	auto& manager = GL::ContextManager::get();
	ASSERT_TRUE(manager.isAvailable());
	TestStream stream;
	auto gpuA = sharedImage(1);
	auto gpuB = sharedImage(2);
	gpuA->syncGl();
	gpuB->syncGl();
	auto cpuOnly = sharedImage(3);

	auto record = std::make_shared<const ImageStreamData>(&stream, std::shared_ptr<const SharedImage>(cpuOnly));
	int before = manager.runWithOpenGLCount();
	record.reset();
	EXPECT_EQ(manager.runWithOpenGLCount(), before);

	auto mixed = std::make_shared<ImageStreamData>(&stream);
	mixed->setImages({gpuA, cpuOnly, gpuB});
	ASSERT_TRUE(mixed->containsGlImage());
	std::shared_ptr<const StreamData> published = mixed;
	mixed.reset();
	std::unique_ptr<StreamData> clone = published->clone();
	before = manager.runWithOpenGLCount();
	published.reset();
	EXPECT_EQ(manager.runWithOpenGLCount(), before) << "the clone still holds the images";

	// the last holder lets go on a thread without a current context
	std::thread releaser([&] {
		EXPECT_FALSE(GL::ContextManager::hasCurrent());
		clone.reset();
	});
	releaser.join();
	EXPECT_EQ(manager.runWithOpenGLCount(), before + 2);
	EXPECT_TRUE(gpuA->hasGl()) << "the producer's image keeps its own GPU copy";
	EXPECT_EQ(firstValue(*gpuB), 2);
}
