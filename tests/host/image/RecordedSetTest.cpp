/*
 * Checks the handover of images and tracking data between owners without copying.
 * SharedImage::assign() makes an image refer to another's memory, swapWithImageSet() moves a
 * complete recording into a tracked set, and removeTracking() gives a sequence back to the caller.
 * The tests note an address before the step and compare it afterwards, since equal contents alone
 * would not rule out a copy.
 */
#include "host/core/TimestampDataComponent.h"
#include "host/image/DisplayOptions2d.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TrackedSharedImageSet.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Quellmar;

namespace recorded_set_test
{
	std::shared_ptr<SharedImage> filledImage(unsigned char value, int width = 4, int height = 3)
	{
		auto image = std::make_shared<SharedImage>(ImageDescriptor(PixelTypes::UByte, width, height));
		// memset() sets single bytes, which equals setting pixels only because the type is UByte.
		std::memset(image->mem()->data(), value, image->descriptor().byteSize());
		return image;
	}
}
using namespace recorded_set_test;

TEST(SharedImageAssign, SharesTheGivenMemoryAndReleasesItsOwn)
{
	auto frame0 = filledImage(7);
	auto frame1 = filledImage(9);
	// A weak pointer watches the memory without keeping it alive; a shared one here would prevent
	// the release that is tested below.
	std::weak_ptr<MemImage> ownMemory = frame1->sharedMem();
	ASSERT_FALSE(ownMemory.expired());

	EXPECT_TRUE(frame1->assign(frame0->sharedMem()));
	EXPECT_TRUE(ownMemory.expired());                 // released: nobody else held it
	EXPECT_EQ(frame1->mem(), frame0->mem());          // the same buffer
	EXPECT_EQ(static_cast<const unsigned char*>(frame1->mem()->data())[0], 7);
	EXPECT_EQ(frame1->descriptor().byteSize(), frame0->descriptor().byteSize());

	EXPECT_FALSE(frame1->assign(nullptr));            // refused, nothing changes
	EXPECT_EQ(frame1->mem(), frame0->mem());
}

TEST(TrackedSharedImageSetRecording, SwapWithImageSetTakesOverImagesWithoutCopying)
{
	SharedImageSet recorded;
	recorded.setName("US recording");
	recorded.setModality(Data::Modality::Ultrasound);
	for (int i = 0; i < 3; ++i)
	{
		recorded.add(filledImage(static_cast<unsigned char>(i)));
		recorded.setTimestamp(0.5 * i, i);
		// The second argument is read back later as arrival(), which gives 20 + 1 = 21 for image
		// 1.
		recorded.components(i).add(std::make_unique<TimestampDataComponent>(10 + i, 20 + i));
	}
	recorded.properties().setParam("topDown", true);
	recorded.components().getOrCreate<DisplayOptions2d>().opacity = 0.25;
	// Taken before the swap, to show afterwards that the same object has moved.
	const MemImage* firstPixels = recorded.mem(0);

	TrackedSharedImageSet tracked;
	tracked.swapWithImageSet(recorded);
	ASSERT_EQ(tracked.size(), 3);
	// The tracked set was empty, so the swap leaves the recording empty.
	EXPECT_EQ(recorded.size(), 0);
	EXPECT_EQ(tracked.mem(0), firstPixels);
	EXPECT_DOUBLE_EQ(tracked.timestamp(2), 1.0);
	ASSERT_NE(tracked.components(1).get<TimestampDataComponent>(), nullptr);
	EXPECT_EQ(tracked.components(1).get<TimestampDataComponent>()->arrival(), 21u);
	bool topDown = false;
	EXPECT_TRUE(tracked.properties().param("topDown", topDown));
	EXPECT_TRUE(topDown);
	// Name, modality and set-wide components move along too. SharedImageSet::swapContent() differs
	// here: it leaves the name and those components where they are.
	EXPECT_EQ(tracked.name(), "US recording");
	EXPECT_EQ(tracked.modality(), Data::Modality::Ultrasound);
	ASSERT_NE(tracked.components().get<DisplayOptions2d>(), nullptr);
	EXPECT_DOUBLE_EQ(tracked.components().get<DisplayOptions2d>()->opacity, 0.25);
}

TEST(TrackedSharedImageSetRecording, RemoveTrackingDetachesWithoutDeleting)
{
	TrackedSharedImageSet set;
	auto owned = std::make_unique<TrackingSequence>("probe");
	// Moving the unique pointer into the set empties it, so the address must be kept first to
	// identify the sequence later.
	TrackingSequence* probe = owned.get();
	set.addTracking(std::move(owned));
	set.addTracking(std::make_unique<TrackingSequence>("needle"));

	TrackingSequence other;
	// Neither an unrelated sequence nor null may remove anything; the count of one after the real
	// removal confirms that.
	EXPECT_EQ(set.removeTracking(&other), nullptr);
	EXPECT_EQ(set.removeTracking(nullptr), nullptr);
	std::unique_ptr<TrackingSequence> detached = set.removeTracking(probe);
	ASSERT_EQ(detached.get(), probe);
	EXPECT_EQ(set.numTracking(), 1);
	// The later sequence moves up from index 1 to 0, so indices held across a removal no longer
	// fit.
	EXPECT_EQ(set.tracking(0)->name(), "needle");
	EXPECT_EQ(detached->name(), "probe");   // still alive
}
