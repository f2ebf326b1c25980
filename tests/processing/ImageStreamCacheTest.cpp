#include "processing/ImageStreamCache.h"

#include "host/gl/Context.h"
#include "host/gl/ContextManager.h"
#include "host/core/SignalConnection.h"
#include "host/image/DisplayOptions2d.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TypedImage.h"
#include "stream/ImageStream.h"
#include "stream/ImageStreamData.h"
#include "support/GuiTestApp.h"
#include "support/LogCapture.h"
#include "support/PassiveStream.h"
#include "support/PixelRead.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

using namespace Quellmar;
using Quellmar::Test::LogCapture;
using Quellmar::Test::waitFor;

namespace ImageStreamCacheTests
{
	const char* const kAttach = "Attaching ImageStreamCache to ImageStream";
	const char* const kDetach = "Detaching ImageStreamCache from ImageStream";
	const char* const kDeleted = "Detaching ImageStreamCache from ImageStream because stream was deleted";

	/// The GUI thread of these tests: the test's main thread with the shared application object,
	/// which lives until the process ends. The panels' tests in this executable need it to be a
	/// QApplication, whichever test runs first.
	void ensureApplication() { Quellmar::Test::guiApp(); }

	/// An image stream without worker; the tests emit its frames themselves.
	class FrameStream : public Quellmar::Test::PassiveStream<ImageStream>
	{
	public:
		explicit FrameStream(const std::string& name = "Frames")
			: PassiveStream(name)
		{
		}
		~FrameStream() override { closeForDestruction(); }

		Data::Kind kind() const override { return m_forcedKind ? *m_forcedKind : ImageStream::kind(); }

		/// Emits one frame of `count` images (`value` in every pixel of image 0, value + i in image i).
		void emitFrame(int value, int width = 8, int height = 6, int slices = 1, int count = 1)
		{
			std::vector<std::shared_ptr<const SharedImage>> images;
			for (int i = 0; i < count; ++i)
				images.push_back(makeImage(value + i, width, height, slices));
			auto frame = std::make_shared<ImageStreamData>(this);
			frame->setImages(images);
			signalNewData.emitSignal(frame);
		}

		static std::shared_ptr<SharedImage> makeImage(int value, int width, int height, int slices = 1)
		{
			auto mem = TypedImage<std::uint8_t>::create(width, height, slices, 3, nullptr);
			mem->fill(static_cast<std::uint8_t>(value));
			return std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(mem)));
		}

		std::optional<Data::Kind> m_forcedKind;
	};

	/// The first pixel value of the set's image `index`, or -1.
	int pixel(SharedImageSet* set, int index = 0)
	{
		SharedImage* image = set ? set->get(index) : nullptr;
		const MemImage* mem = image ? image->mem() : nullptr;
		return mem ? static_cast<int>(Quellmar::Test::elementAt(*mem, 0)) : -1;
	}

	Eigen::Vector3i dims(SharedImageSet* set, int index = 0)
	{
		SharedImage* image = set ? set->get(index) : nullptr;
		return image ? image->descriptor().dimensions() : Eigen::Vector3i(-1, -1, -1);
	}

	class ImageStreamCacheFixture : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			ensureApplication();
			QObject::connect(&cache, &ImageStreamCache::updateRequested, [this] { ++updates; });
		}

		void drainEvents()
		{
			for (int i = 0; i < 5; ++i)
				QCoreApplication::processEvents();
		}

		ImageStreamCache cache;
		int updates = 0;
	};

}
using namespace ImageStreamCacheTests;

using namespace ImageStreamCacheTests;

// Suite names without suffix run without labels; the fixture alias keeps them readable.
using ImageStreamCacheTest = ImageStreamCacheFixture;

TEST_F(ImageStreamCacheTest, ProcessWideInstance)
{
	EXPECT_EQ(&ImageStreamCache::ref(), &ImageStreamCache::ref());
	EXPECT_FALSE(cache.image(nullptr).imageSet);
}

TEST_F(ImageStreamCacheTest, PlaceholdersBeforeTheFirstFrame)
{
	struct Row
	{
		std::optional<Data::Kind> kind;
		bool volume;
		int images;
		Eigen::Vector3i size;
	};
	const std::vector<Row> rows = {
		{std::nullopt, false, 1, {16, 16, 1}},
		{std::nullopt, true, 1, {16, 16, 16}},
		{Data::Kind::TrackingStream, false, 0, {-1, -1, -1}},
	};
	for (const Row& row : rows)
	{
		SCOPED_TRACE(row.volume ? "volume" : (row.kind ? "other kind" : "image"));
		FrameStream stream("Probe");
		stream.m_forcedKind = row.kind;
		if (row.volume)
			stream.setKind(Data::Kind::VolumeStream);
		stream.setStreamModality(Data::Modality::Ultrasound);

		StreamSharedImageSet handle = cache.image(&stream);
		ASSERT_TRUE(handle.imageSet);
		EXPECT_EQ(handle.cache, &cache);
		SharedImageSet* set = handle.imageSet;
		EXPECT_EQ(set->name(), "Probe");
		bool topDown = false;
		EXPECT_TRUE(set->properties().param("topDown", topDown));
		EXPECT_TRUE(topDown);
		EXPECT_EQ(set->modality(), Data::Modality::Ultrasound);
		ASSERT_EQ(set->size(), row.images);
		if (row.images)
		{
			EXPECT_EQ(dims(set), row.size);
			EXPECT_EQ(set->get(0)->channels(), 1);
			const MemImage* mem = set->get(0)->mem();
			ASSERT_TRUE(mem);
			const auto* data = static_cast<const std::uint8_t*>(mem->data());
			const int count = row.size.prod();
			EXPECT_EQ(std::count(data, data + count, 0), count) << "black placeholder";
		}
		EXPECT_EQ(cache.refCount(set), 1);
		EXPECT_EQ(cache.stream(set), &stream);
	}
}

TEST_F(ImageStreamCacheTest, PlaceholderKeepsTheLastFrameSize)
{
	struct Row
	{
		Eigen::Vector3i frame;
		Data::Kind kindAfter;
		Eigen::Vector3i placeholder;
	};
	const std::vector<Row> rows = {
		{{640, 480, 1}, Data::Kind::VolumeStream, {640, 480, 16}},
		{{320, 240, 30}, Data::Kind::ImageStream, {320, 240, 1}},
		{{32, 24, 5}, Data::Kind::VolumeStream, {32, 24, 5}},
	};
	for (const Row& row : rows)
	{
		FrameStream stream;
		{
			StreamSharedImageSet handle = cache.image(&stream);
			stream.emitFrame(9, row.frame.x(), row.frame.y(), row.frame.z());   // on the GUI thread: taken over at once
			EXPECT_EQ(dims(handle.imageSet), row.frame);
		}
		EXPECT_FALSE(cache.isAttached(&stream));
		stream.setKind(row.kindAfter);
		StreamSharedImageSet again = cache.image(&stream);
		ASSERT_EQ(again.imageSet->size(), 1);
		EXPECT_EQ(dims(again.imageSet), row.placeholder);
		EXPECT_EQ(pixel(again.imageSet), 0);
	}
}

TEST_F(ImageStreamCacheTest, TwoFramesBeforeTheGuiRunsGiveOneUpdateWithTheNewest)
{
	FrameStream stream;
	StreamSharedImageSet handle = cache.image(&stream);
	SharedImage* object = handle.imageSet->get(0);

	std::thread producer([&] {
		stream.emitFrame(1);
		stream.emitFrame(2);
	});
	producer.join();
	EXPECT_EQ(updates, 0) << "nothing reaches the set before the GUI thread runs";
	EXPECT_EQ(pixel(handle.imageSet), 0);

	drainEvents();
	EXPECT_EQ(updates, 1);
	EXPECT_EQ(pixel(handle.imageSet), 2);
	EXPECT_EQ(handle.imageSet->get(0), object) << "the image object keeps its identity";
	EXPECT_EQ(dims(handle.imageSet), Eigen::Vector3i(8, 6, 1));
}

TEST_F(ImageStreamCacheTest, ImageCountFollowsTheFrameInPlace)
{
	FrameStream stream;
	StreamSharedImageSet handle = cache.image(&stream);
	SharedImageSet* set = handle.imageSet;
	SharedImage* first = set->get(0);

	stream.emitFrame(10, 8, 6, 1, 3);   // GUI thread: direct
	EXPECT_EQ(updates, 1);
	ASSERT_EQ(set->size(), 3);
	EXPECT_EQ(set->get(0), first);
	EXPECT_EQ(pixel(set, 0), 10);
	EXPECT_EQ(pixel(set, 1), 11);
	EXPECT_EQ(pixel(set, 2), 12);
	SharedImage* second = set->get(1);

	stream.emitFrame(20, 8, 6, 1, 2);
	ASSERT_EQ(set->size(), 2);
	EXPECT_EQ(set->get(0), first);
	EXPECT_EQ(set->get(1), second);
	EXPECT_EQ(pixel(set, 1), 21);

	stream.emitFrame(30);
	ASSERT_EQ(set->size(), 1);
	EXPECT_EQ(set->get(0), first);
	EXPECT_EQ(pixel(set, 0), 30);
	EXPECT_EQ(updates, 3);
}

TEST_F(ImageStreamCacheTest, DisplaySetSharesTheFramePixelsAndFollowsModalityAndFocus)
{
	FrameStream stream;
	StreamSharedImageSet handle = cache.image(&stream);
	auto image = FrameStream::makeImage(5, 4, 4);
	const void* pixels = image->mem()->data();
	auto frame = std::make_shared<ImageStreamData>(&stream, image);
	stream.setStreamModality(Data::Modality::CT);
	stream.setFocus(0);
	stream.signalNewData.emitSignal(frame);
	ASSERT_EQ(handle.imageSet->size(), 1);
	EXPECT_EQ(handle.imageSet->get(0)->mem()->data(), pixels) << "shallow: no pixel copy";
	EXPECT_EQ(handle.imageSet->modality(), Data::Modality::CT);
	EXPECT_EQ(handle.imageSet->focus(), 0);
}

TEST_F(ImageStreamCacheTest, HandlesCountAndTheLastOneDetaches)
{
	LogCapture cap(Log::Trace);
	auto stream = std::make_unique<FrameStream>();
	const size_t ownSlots = stream->signalNewData.entryCount();
	std::optional<StreamSharedImageSet> a = cache.image(stream.get());
	EXPECT_EQ(stream->signalNewData.entryCount(), ownSlots + 1);
	std::optional<StreamSharedImageSet> b = cache.image(stream.get());
	ASSERT_EQ(a->imageSet, b->imageSet);
	SharedImageSet* set = a->imageSet;
	EXPECT_EQ(cache.refCount(set), 2);
	EXPECT_EQ(cap.count(Log::Debug, "", kAttach), 1);
	{
		StreamSharedImageSet copy = *a;   // copies count
		StreamSharedImageSet assigned;
		assigned = copy;
		EXPECT_EQ(cache.refCount(set), 4);
		StreamSharedImageSet moved = std::move(assigned);   // moves do not
		EXPECT_EQ(cache.refCount(set), 4);
	}
	EXPECT_EQ(cache.refCount(set), 2);

	a.reset();
	EXPECT_EQ(cache.refCount(set), 1);
	EXPECT_TRUE(cache.isAttached(stream.get()));
	EXPECT_EQ(cache.stream(set), stream.get());
	EXPECT_EQ(cap.count(kDetach), 0);

	b.reset();
	EXPECT_EQ(cap.count(Log::Debug, "", kDetach), 1) << cap.dump();
	EXPECT_FALSE(cache.isAttached(stream.get()));
	EXPECT_EQ(cache.refCount(set), 0);
	EXPECT_EQ(cache.stream(set), nullptr);
	EXPECT_EQ(stream->signalNewData.entryCount(), ownSlots) << "only the stream's own slots are left";

	// Detached: frames go nowhere, and nothing is posted.
	stream->emitFrame(3);
	drainEvents();
	EXPECT_EQ(updates, 0);

	// A set the cache does not count is left alone.
	SharedImageSet foreign;
	cache.dec(&foreign);
	EXPECT_EQ(foreign.name(), "");

	// Deleting the detached stream is no business of the cache.
	stream.reset();
	EXPECT_EQ(cap.count(kDeleted), 0);
}

TEST_F(ImageStreamCacheTest, StreamDeletedWhileHandlesLive)
{
	LogCapture cap(Log::Trace);
	auto stream = std::make_unique<FrameStream>("Doomed");
	std::optional<StreamSharedImageSet> handle = cache.image(stream.get());
	std::optional<StreamSharedImageSet> other = *handle;
	SharedImageSet* set = handle->imageSet;
	stream->emitFrame(42);
	EXPECT_EQ(pixel(set), 42);

	// A notice still queued when the stream goes.
	std::thread producer([&] { stream->emitFrame(43); });
	producer.join();
	stream.reset();
	EXPECT_EQ(cap.count(Log::Debug, "", kDeleted), 1) << cap.dump();
	drainEvents();
	EXPECT_EQ(updates, 1) << "the late notice finds nothing";

	// The handles keep a valid set, frozen at the last frame taken over.
	EXPECT_EQ(set->name(), "Doomed");
	EXPECT_EQ(pixel(set), 42);
	EXPECT_EQ(cache.stream(set), nullptr);
	EXPECT_EQ(cache.refCount(set), 2);
	other.reset();
	handle.reset();
	EXPECT_EQ(cache.refCount(set), 0);
	EXPECT_EQ(cap.count(kDetach), 0) << "nothing to detach from";
}

TEST_F(ImageStreamCacheTest, HighRateProducerShowsOnlyTheNewestFrames)
{
	FrameStream stream;
	StreamSharedImageSet handle = cache.image(&stream);
	SharedImageSet* set = handle.imageSet;
	SharedImage* object = set->get(0);

	std::vector<int> shown;
	bool identityKept = true;
	QObject::connect(&cache, &ImageStreamCache::updateRequested, [&] {
		shown.push_back(pixel(set));
		identityKept = identityKept && set->size() == 1 && set->get(0) == object;
	});

	constexpr int kFrames = 2000;
	std::atomic<bool> done{false};
	std::thread producer([&] {
		for (int i = 1; i <= kFrames; ++i)
			stream.emitFrame(i % 250 + 1, 64, 48);
		done = true;
	});
	// The GUI thread keeps working meanwhile, a little slower than the producer.
	while (!done.load())
	{
		QCoreApplication::processEvents();
		std::this_thread::sleep_for(std::chrono::microseconds(300));
	}
	producer.join();
	drainEvents();

	ASSERT_FALSE(shown.empty());
	EXPECT_TRUE(identityKept);
	EXPECT_LT(static_cast<int>(shown.size()), kFrames) << "frames arriving faster than the GUI takes them are dropped";
	EXPECT_EQ(shown.back(), kFrames % 250 + 1) << "the newest frame is shown last";
	EXPECT_EQ(pixel(set), kFrames % 250 + 1);
	// Each update shows a frame newer than the one before: never an old frame after a new one.
	int previous = 0, wraps = 0;
	for (int value : shown)
	{
		if (value < previous)
			++wraps;
		previous = value;
	}
	EXPECT_LE(wraps, kFrames / 250) << "values only go back when the producer's counter wraps";
}

// --- OpenGL: fences from producer threads ---

namespace ImageStreamCacheTests
{
	class ImageStreamCacheGlFixture : public ImageStreamCacheFixture
	{
	protected:
		void SetUp() override
		{
			if (!GL::ContextManager::get().isAvailable())
				GTEST_SKIP() << "OpenGL is not available";
			ImageStreamCacheFixture::SetUp();
		}

		/// A frame image that lives on the GPU only, made on the calling thread's context.
		static std::shared_ptr<SharedImage> gpuImage(int value)
		{
			auto image = FrameStream::makeImage(value, 32, 16);
			EXPECT_TRUE(image->makeExclusive(Image::OpenGL));
			EXPECT_TRUE(image->hasGl());
			EXPECT_FALSE(image->hasMem());
			return image;
		}
	};
}

using ImageStreamCacheGl = ImageStreamCacheGlFixture;

TEST_F(ImageStreamCacheGl, GpuFramesAreFencedOnTheProducerAndWaitedForByTheGui)
{
	FrameStream stream;
	StreamSharedImageSet handle = cache.image(&stream);
	SharedImage* object = handle.imageSet->get(0);

	std::thread producer([&] {
		auto context = GL::ContextManager::get().createContext();
		ASSERT_TRUE(context);
		stream.signalNewData.emitSignal(std::make_shared<ImageStreamData>(&stream, gpuImage(77)));
	});
	producer.join();
	EXPECT_EQ(cache.pendingFenceCount(), 1);
	drainEvents();
	EXPECT_EQ(cache.pendingFenceCount(), 0);
	EXPECT_EQ(updates, 1);
	EXPECT_EQ(handle.imageSet->get(0), object);
	EXPECT_TRUE(handle.imageSet->get(0)->hasGl());
	EXPECT_EQ(pixel(handle.imageSet), 77) << "the GPU content reached the GUI side";
}

TEST_F(ImageStreamCacheGl, NoFenceWithoutGpuImagesOrWithoutContext)
{
	FrameStream stream;
	StreamSharedImageSet handle = cache.image(&stream);

	// A CPU frame from a thread with a context.
	std::thread withContext([&] {
		auto context = GL::ContextManager::get().createContext();
		ASSERT_TRUE(context);
		stream.emitFrame(5);
	});
	withContext.join();
	EXPECT_EQ(cache.pendingFenceCount(), 0);
	drainEvents();

	// A GPU frame from a thread without a context.
	std::shared_ptr<SharedImage> image;
	std::thread maker([&] {
		auto context = GL::ContextManager::get().createContext();
		ASSERT_TRUE(context);
		image = gpuImage(6);
		GL::ContextManager::get().runWithOpenGL([] {}, true);
	});
	maker.join();
	std::thread withoutContext([&] {
		EXPECT_FALSE(GL::ContextManager::hasCurrent());
		stream.signalNewData.emitSignal(std::make_shared<ImageStreamData>(&stream, image));
	});
	withoutContext.join();
	EXPECT_EQ(cache.pendingFenceCount(), 0);
	drainEvents();
	EXPECT_EQ(updates, 2);
	EXPECT_EQ(pixel(handle.imageSet), 6);
}

namespace ImageStreamCacheTests
{
	/// Counts the announcements of a display options object.
	struct OptionsChanges
	{
		explicit OptionsChanges(DisplayOptions2d& options)
			: connection(options.signalChanged.connect([this](DisplayOptions2d*) { ++count; }))
		{
		}
		~OptionsChanges() { connection->disconnect(); }

		std::shared_ptr<SignalConnection> connection;
		int count = 0;
	};

	int displayOptionsCount(const Data& data)
	{
		return static_cast<int>(data.components().getAll<DisplayOptions2d>().size());
	}
}

TEST_F(ImageStreamCacheTest, DisplaySetOptionsFollowTheStreamOptions)
{
	for (const bool preset : {false, true})
	{
		SCOPED_TRACE(preset ? "stream with options" : "stream without options");
		FrameStream stream;
		stream.setStreamModality(Data::Modality::Ultrasound);
		DisplayOptions2d* given = nullptr;
		if (preset)
		{
			given = &stream.components().getOrCreate<DisplayOptions2d>();
			given->window = 0.3;
			given->visible = false;
		}

		std::optional<StreamSharedImageSet> handle = cache.image(&stream);
		SharedImageSet* set = handle->imageSet;
		ASSERT_EQ(displayOptionsCount(stream), 1);
		ASSERT_EQ(displayOptionsCount(*set), 1);
		DisplayOptions2d* streamOptions = stream.components().get<DisplayOptions2d>();
		DisplayOptions2d* setOptions = set->components().get<DisplayOptions2d>();
		if (preset)
		{
			EXPECT_EQ(streamOptions, given) << "present options are used, not replaced";
		}
		EXPECT_EQ(streamOptions->parentData(), &stream);
		EXPECT_EQ(setOptions->parentData(), set);
		EXPECT_EQ(*setOptions, *streamOptions) << "the set starts with the stream's settings";
		EXPECT_DOUBLE_EQ(setOptions->window.value(), preset ? 0.3 : 1.0);
		const size_t followers = streamOptions->signalChanged.entryCount();

		// Every change of the stream's options reaches the set's, announced there once.
		OptionsChanges setChanges(*setOptions);
		streamOptions->level = 0.8;
		EXPECT_DOUBLE_EQ(setOptions->level.value(), 0.8);
		DisplayOptions2d other;
		other.opacity = 0.4;
		other.interpolation = false;
		other.window = 0.1;
		streamOptions->takeSettingsFrom(other);
		EXPECT_EQ(*setOptions, *streamOptions);
		EXPECT_EQ(setChanges.count, 2);

		// A second handle neither adds options nor another follower; frames do not touch them.
		std::optional<StreamSharedImageSet> second = cache.image(&stream);
		stream.emitFrame(9);
		EXPECT_EQ(streamOptions->signalChanged.entryCount(), followers);
		EXPECT_EQ(displayOptionsCount(stream), 1);
		EXPECT_EQ(displayOptionsCount(*set), 1);
		EXPECT_EQ(set->components().get<DisplayOptions2d>(), setOptions);

		// Detached: the deleted set no longer follows (the sanitizers catch a stale follower).
		second.reset();
		handle.reset();
		streamOptions->signalChanged.cleanConnections();
		EXPECT_EQ(streamOptions->signalChanged.entryCount(), followers - 1);
		streamOptions->level = 0.1;

		// Attached again: a new set with the stream's current settings, following again.
		StreamSharedImageSet again = cache.image(&stream);
		DisplayOptions2d* againOptions = again.imageSet->components().get<DisplayOptions2d>();
		ASSERT_TRUE(againOptions);
		EXPECT_EQ(*againOptions, *streamOptions);
		streamOptions->visible = !streamOptions->visible.value();
		EXPECT_EQ(againOptions->visible.value(), streamOptions->visible.value());
		EXPECT_EQ(displayOptionsCount(stream), 1);
	}
}

TEST_F(ImageStreamCacheTest, LabelStreamSetKeepsItsOwnDisplayOptions)
{
	FrameStream stream("Labels");
	stream.setStreamModality(Data::Modality::Label);
	DisplayOptions2d& streamOptions = stream.components().getOrCreate<DisplayOptions2d>();
	streamOptions.window = 0.3;
	const size_t slotCount = streamOptions.signalChanged.entryCount();

	StreamSharedImageSet handle = cache.image(&stream);
	DisplayOptions2d* setOptions = handle.imageSet->components().get<DisplayOptions2d>();
	ASSERT_TRUE(setOptions) << "the set has options of its own";
	EXPECT_EQ(*setOptions, DisplayOptions2d()) << "not the stream's";
	EXPECT_EQ(streamOptions.signalChanged.entryCount(), slotCount) << "nothing follows the stream's options";
	streamOptions.level = 0.9;
	EXPECT_DOUBLE_EQ(setOptions->level.value(), 0.5);
	EXPECT_EQ(displayOptionsCount(stream), 1);
}

TEST_F(ImageStreamCacheTest, DisplayOptionsOfADeletedStreamAreNoLongerFollowed)
{
	auto stream = std::make_unique<FrameStream>("Doomed");
	std::optional<StreamSharedImageSet> handle = cache.image(stream.get());
	SharedImageSet* set = handle->imageSet;
	DisplayOptions2d* streamOptions = stream->components().get<DisplayOptions2d>();
	ASSERT_TRUE(streamOptions);
	streamOptions->window = 0.7;
	stream.reset();

	// The set keeps the settings it had; releasing it afterwards touches nothing of the stream.
	DisplayOptions2d* setOptions = set->components().get<DisplayOptions2d>();
	ASSERT_TRUE(setOptions);
	EXPECT_DOUBLE_EQ(setOptions->window.value(), 0.7);
	setOptions->window = 0.2;
	handle.reset();
	EXPECT_EQ(cache.refCount(set), 0);
}

TEST(ImageStreamCacheLifetime, DestroyingTheCacheEndsTheFollowing)
{
	ensureApplication();
	FrameStream stream;
	size_t slotCount = 0;
	{
		auto cache = std::make_unique<ImageStreamCache>();
		StreamSharedImageSet handle = cache->image(&stream);
		DisplayOptions2d* streamOptions = stream.components().get<DisplayOptions2d>();
		ASSERT_TRUE(streamOptions);
		slotCount = streamOptions->signalChanged.entryCount();
		SharedImageSet* set = handle.imageSet;
		// The handle's set outlives a cache destroyed first; it is given back by hand here.
		handle.cache = nullptr;
		handle.imageSet = nullptr;
		cache.reset();
		streamOptions->signalChanged.cleanConnections();
		EXPECT_EQ(streamOptions->signalChanged.entryCount(), slotCount - 1);
		delete set;
	}
	stream.components().get<DisplayOptions2d>()->level = 0.3;   // reaches no deleted set
}

namespace ImageStreamCacheTests
{
	/// A record type derived from the image record, as a specialised producer might emit.
	class DerivedImageRecord : public ImageStreamData
	{
	public:
		using ImageStreamData::ImageStreamData;
	};

	/// A record that is no image record at all.
	class NonImageRecord : public StreamData
	{
	public:
		using StreamData::StreamData;
		std::unique_ptr<StreamData> clone() const override { return std::make_unique<NonImageRecord>(*this); }
	};

	/// A stream that is no image stream.
	class NonImageStream : public Stream
	{
	public:
		NonImageStream()
			: Stream("Not images")
		{
		}
		~NonImageStream() override { closeForDestruction(); }
		ThreadingMode threadingMode() const override { return NoWorkerThread; }
		Data::Kind kind() const override { return Data::Kind::Stream; }

	protected:
		bool openImpl() override { return true; }
		bool closeImpl() override { return true; }
		bool startImpl() override { return true; }
		bool stopImpl() override { return true; }
		WorkResult doWork() override { return {}; }
	};
}

TEST_F(ImageStreamCacheTest, FramesGoToTheSetOfTheStreamTheRecordNames)
{
	FrameStream first("First");
	FrameStream second("Second");
	NonImageStream other;
	StreamSharedImageSet firstHandle = cache.image(&first);
	StreamSharedImageSet secondHandle = cache.image(&second);

	auto emitOnFirst = [&](std::shared_ptr<const StreamData> record) {
		std::thread producer([&] { first.signalNewData.emitSignal(record); });
		producer.join();
		drainEvents();
	};
	auto imageRecord = [](std::shared_ptr<ImageStreamData> record, int value) {
		record->setImages({FrameStream::makeImage(value, 8, 6)});
		return record;
	};

	// Records that are no image frame of an image stream change nothing.
	emitOnFirst(std::make_shared<NonImageRecord>(&first));
	emitOnFirst(imageRecord(std::make_shared<ImageStreamData>(&other), 5));
	emitOnFirst(imageRecord(std::make_shared<ImageStreamData>(nullptr), 6));
	EXPECT_EQ(updates, 0);
	EXPECT_FALSE(cache.hasFrame(&first));

	// A record of a derived image record type is a frame like any other.
	emitOnFirst(imageRecord(std::make_shared<DerivedImageRecord>(&first), 7));
	EXPECT_EQ(updates, 1);
	EXPECT_EQ(pixel(firstHandle.imageSet), 7);

	// A frame naming the second stream reaches the second stream's set, whichever signal carried it.
	emitOnFirst(imageRecord(std::make_shared<ImageStreamData>(&second), 8));
	EXPECT_EQ(updates, 2);
	EXPECT_EQ(pixel(firstHandle.imageSet), 7);
	EXPECT_EQ(pixel(secondHandle.imageSet), 8);
	EXPECT_TRUE(cache.hasFrame(&second));

	// Frames keep coming through the same entries.
	first.emitFrame(9);
	second.emitFrame(10);
	drainEvents();
	EXPECT_EQ(pixel(firstHandle.imageSet), 9);
	EXPECT_EQ(pixel(secondHandle.imageSet), 10);
}

TEST_F(ImageStreamCacheTest, DeletedStreamsLeaveNothingBehind)
{
	LogCapture cap(Log::Trace);
	const std::size_t ownConnections = cache.connectionCount();

	// A detached stream is still known by its last frame size while it lives: the next
	// attachment's placeholder takes that size.
	{
		auto stream = std::make_unique<FrameStream>();
		cache.image(stream.get()).reset();   // attached and detached again, without a frame
		{
			StreamSharedImageSet handle = cache.image(stream.get());
			stream->emitFrame(1, 40, 30);
		}
		EXPECT_FALSE(cache.isAttached(stream.get()));
		EXPECT_EQ(cache.keptStreamCount(), 1);
		stream.reset();
		EXPECT_EQ(cache.keptStreamCount(), 0) << "the deletion of a detached stream forgets it";
		EXPECT_EQ(cap.count(kDeleted), 0) << "nothing was attached: nothing to detach";
	}

	// Many streams, each with its own way to go.
	enum class Way
	{
		DetachedAfterAFrame,       // the last size stays until the deletion
		DetachedWithANoticeQueued, // a producer's frame not taken over when the handle went
		DeletedWhileShown,         // deleted while a handle holds its set
		AttachedTwice,             // detached, attached again, detached
	};
	const Way ways[] = {Way::DetachedAfterAFrame, Way::DetachedWithANoticeQueued, Way::DeletedWhileShown, Way::AttachedTwice};
	int deletedWhileShown = 0;
	for (int i = 0; i < 200; ++i)
	{
		const Way way = ways[i % 4];
		auto stream = std::make_unique<FrameStream>("Stream " + std::to_string(i));
		std::optional<StreamSharedImageSet> handle = cache.image(stream.get());
		switch (way)
		{
		case Way::DetachedAfterAFrame:
			stream->emitFrame(i, 8 + i % 5, 6);
			handle.reset();
			break;
		case Way::DetachedWithANoticeQueued:
		{
			std::thread producer([&] { stream->emitFrame(i); });
			producer.join();
			handle.reset();
			break;
		}
		case Way::DeletedWhileShown:
			stream->emitFrame(i);
			++deletedWhileShown;
			break;
		case Way::AttachedTwice:
			stream->emitFrame(i);
			handle.reset();
			handle = cache.image(stream.get());
			stream->emitFrame(i + 1);
			handle.reset();
			break;
		}
		stream.reset();
		handle.reset();
		if (i % 10 == 0)
			drainEvents();   // late notices find nothing
	}
	drainEvents();
	EXPECT_EQ(cache.keptStreamCount(), 0);
	EXPECT_EQ(cache.connectionCount(), ownConnections) << "no connection to a deleted stream is held";
	EXPECT_EQ(cap.count(Log::Debug, "", kDeleted), deletedWhileShown);
}
