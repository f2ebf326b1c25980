/*
 * Checks SharedImageSet as a container that keeps images together with their timestamps, matrices
 * and components. Images of different widths or fill values make it possible to tell which one
 * sits at an index after adding, removing or swapping. The tests also cover the focused image
 * behind index -1, out-of-range indices, and what belongs to single images as opposed to the set.
 * The last test needs a GL context and sends pixels to the GPU and back.
 */
#include "host/core/DataComponent.h"
#include "host/gl/ContextManager.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TypedImage.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <memory>

using namespace Quellmar;

namespace
{
	std::shared_ptr<SharedImage> image(int width, int slices = 1, std::uint8_t value = 0)
	{
		auto mem = TypedImage<std::uint8_t>::create(width, 4, slices, 1);
		mem->fill(value);
		// The typed image is moved into a shared pointer to its base, so the SharedImage keeps the
		// pixels alive.
		return std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(mem)));
	}

	// A minimal component whose number shows which image or set it was attached to.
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
}

TEST(SharedImageSet, KindFollowsDimensionAndCount)
{
	SharedImageSet set;
	// An empty set counts as a single image; only a second entry turns the kind into a sequence.
	// More than one slice makes it a volume.
	EXPECT_EQ(set.kind(), Data::Kind::Image);
	EXPECT_TRUE(set.empty());
	set.add(image(8));
	EXPECT_EQ(set.kind(), Data::Kind::Image);
	set.add(image(8));
	EXPECT_EQ(set.kind(), Data::Kind::ImageSequence);
	SharedImageSet volumes(image(8, 5));
	EXPECT_EQ(volumes.kind(), Data::Kind::Volume);
	volumes.add(image(8, 5));
	EXPECT_EQ(volumes.kind(), Data::Kind::VolumeSequence);
	set.setModality(Data::Modality::Ultrasound);
	EXPECT_EQ(set.modality(), Data::Modality::Ultrasound);
}

TEST(SharedImageSet, ImagesTimestampsMatricesAndFocus)
{
	Quellmar::Test::LogCapture log;
	SharedImageSet set;
	for (int i = 0; i < 4; ++i)
	{
		set.add(image(10 + i, 1, static_cast<std::uint8_t>(i)));
		// The index of the image just added, which must exist before its time can be set.
		set.setTimestamp(100.0 * i, set.size() - 1);
	}
	set.add(nullptr);
	EXPECT_EQ(set.size(), 4);
	EXPECT_TRUE(log.contains("Cannot add a null image to an image set"));

	EXPECT_EQ(set.get(2)->width(), 12);
	EXPECT_EQ(set.getShared(3)->width(), 13);
	EXPECT_EQ(set.get(4), nullptr);
	EXPECT_EQ(set.get(-2), nullptr);
	EXPECT_EQ(set.timestamp(3), 300.0);
	// The argument types pick the overload: an int followed by a double means index, then time,
	// whereas the calls with a double first give the time first.
	set.setTimestamp(1, 5.5);
	EXPECT_EQ(set.timestamp(1), 5.5);

	// -1 is the focused image, clamped to the images present
	EXPECT_EQ(set.get(-1), set.get(0));
	set.setFocus(2);
	EXPECT_EQ(set.get(-1), set.get(2));
	EXPECT_EQ(set.img(-1), set.get(2));
	EXPECT_EQ(set.timestamp(-1), 200.0);
	set.setFocus(9);
	// Focus 9 lies past the end, so the last image, index 3, is used.
	EXPECT_EQ(set.get(-1), set.get(3));

	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m(0, 3) = 7.0;
	set.setMatrix(m, 1);
	EXPECT_EQ(set.matrix(1), m);
	EXPECT_EQ(set.matrix(0), Eigen::Matrix4d::Identity());
	EXPECT_EQ(set.matrix(), Eigen::Matrix4d::Identity());   // the data object's own matrix
	set.setTimestamp(1.0, 17);
	EXPECT_TRUE(log.containsFragment("Cannot set the time stamp of image 17"));

	ASSERT_NE(set.mem(1), nullptr);
	EXPECT_EQ(static_cast<const std::uint8_t*>(set.mem(1)->data())[0], 1);
	EXPECT_EQ(set.images().size(), 4u);
	EXPECT_EQ(set.images()[2].get(), set.get(2));
}

TEST(SharedImageSet, RemoveTakesPerImageValuesAlong)
{
	SharedImageSet set;
	for (int i = 0; i < 5; ++i)
	{
		set.add(image(1 + i));
		// The cast keeps the first argument a double, so that the form taking the time first is
		// chosen.
		set.setTimestamp(static_cast<double>(i), i);
		DataComponentList list;
		list.add(std::make_unique<Note>(i));
		set.elementwiseComponents().add(list);
	}
	// Removes two entries starting at index 1. Images 0, 3 and 4 remain, so index 1 now has width
	// 1 + 3 = 4, timestamp 3 and note 3.
	set.remove(1, 2);
	ASSERT_EQ(set.size(), 3);
	EXPECT_EQ(set.get(1)->width(), 4);
	EXPECT_EQ(set.timestamp(1), 3.0);
	ASSERT_EQ(set.elementwiseComponents().size(), 3);
	EXPECT_EQ(set.components(1).get<Note>()->value, 3);
	// ranges are clamped
	set.remove(2, 100);
	EXPECT_EQ(set.size(), 2);
	// Covers index -5 alone, which lies outside the set, so nothing goes; it is not shifted to the
	// first image.
	set.remove(-5, 1);
	EXPECT_EQ(set.size(), 2);
	set.remove(7, 1);
	EXPECT_EQ(set.size(), 2);
	set.clear();
	EXPECT_EQ(set.size(), 0);
	EXPECT_TRUE(set.elementwiseComponents().empty());
}

TEST(SharedImageSet, ComponentsPropertiesAndSwap)
{
	SharedImageSet set;
	set.setName("frames");
	set.components().add(std::make_unique<Note>(1));
	// Asking for the components of index 2 on a non-const set creates the entries up to it, hence
	// the size of 3 although no image has been added.
	set.components(2).add(std::make_unique<Note>(2));
	EXPECT_EQ(set.elementwiseComponents().size(), 3);
	EXPECT_EQ(set.components().get<Note>()->value, 1);
	const SharedImageSet& constSet = set;
	// The const access yields an empty list and adds no entries; the size is still 3 after the
	// swap below.
	EXPECT_TRUE(constSet.components(7).empty());
	set.properties().setParam("topDown", true);
	bool topDown = false;
	EXPECT_TRUE(set.properties().param("topDown", topDown));
	EXPECT_TRUE(topDown);

	set.add(image(3));
	SharedImageSet other;
	other.add(image(5));
	other.add(image(6));
	other.setFocus(1);
	// Images, focus, properties and per-image components change sides, while the name and the
	// set-wide components stay with their object.
	set.swapContent(other);
	EXPECT_EQ(set.size(), 2);
	// The focus of 1 came over with the images, so -1 means the second one, of width 6.
	EXPECT_EQ(set.get(-1)->width(), 6);
	EXPECT_EQ(other.size(), 1);
	EXPECT_TRUE(other.properties().hasParam("topDown"));
	EXPECT_EQ(other.elementwiseComponents().size(), 3);
	EXPECT_EQ(set.name(), "frames");
	EXPECT_EQ(set.components().get<Note>()->value, 1);
}

TEST(SharedImageSet, DeletionIsAnnounced)
{
	const Data* deleted = nullptr;
	auto set = std::make_unique<SharedImageSet>(image(2));
	auto connection = set->signalDeleted.connect([&](const Data* d) { deleted = d; });
	// The address is needed after reset() has destroyed the set. It is only compared then, not
	// dereferenced.
	const Data* address = set.get();
	set.reset();
	EXPECT_EQ(deleted, address);
}

TEST(SharedImageSetGl, UploadAndSyncEveryImage)
{
	// The context has to exist before uploadGl(), which needs one to create its GL objects.
	auto context = GL::ContextManager::get().createContext();
	ASSERT_TRUE(context);
	SharedImageSet set;
	set.add(image(4, 1, 9));
	set.add(image(4, 3, 8));
	set.uploadGl();
	for (const auto& i : set.images())
	{
		EXPECT_TRUE(i->hasGl());
		// Makes the GL copy the exclusive one, so that syncMem() has to bring the pixels back
		// instead of finding the original memory still there.
		EXPECT_TRUE(i->makeExclusive(Image::OpenGL));
	}
	set.syncMem();
	EXPECT_TRUE(set.get(0)->hasMem());
	// The second image was filled with 8 throughout, so any byte shows whether its pixels survived
	// the round trip.
	EXPECT_EQ(static_cast<const std::uint8_t*>(set.mem(1)->data())[5], 8);
}
