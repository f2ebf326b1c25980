/*
 * Checks the containers for tracking data: a TrackingSequence must tolerate ranges and indices
 * outside its samples, and a TrackedSharedImageSet must clear its images and its owned sequences
 * separately. Both tests work on small sets built in place, and each step relies on what the
 * earlier ones left behind.
 */
#include "host/image/TrackedSharedImageSet.h"

#include "host/image/SharedImage.h"
#include "host/tracking/TrackingSequence.h"

#include <gtest/gtest.h>

using namespace Quellmar;

TEST(TrackingSequence, SamplesAreAddedRemovedWithClampingAndReadBack)
{
	TrackingSequence s("");
	EXPECT_EQ(s.kind(), Data::Kind::TrackingSequence);
	s.setTrackerID(TrackerID("id", "M", "name"));
	EXPECT_EQ(s.trackerID().ID(), "id");
	for (int i = 0; i < 5; ++i)
	{
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
		pose(0, 3) = i;
		s.add(pose, i * 0.5, i / 10.0, i);
	}
	// The arguments are a start and a count. Samples 2, 3 and 4 remain and move to 0, 1 and 2, so
	// index 2 now has quality 0.4 and flags 4.
	s.remove(0, 2);
	ASSERT_EQ(s.size(), 3);
	EXPECT_DOUBLE_EQ(s.rawMatrix(0)(0, 3), 2.0);
	EXPECT_DOUBLE_EQ(s.timestamp(0), 1.0);
	EXPECT_DOUBLE_EQ(s.quality(2), 0.4);
	EXPECT_EQ(s.flags(2), 4);
	s.remove(2, 100);   // clamped
	EXPECT_EQ(s.size(), 2);
	s.remove(-3, 1);    // nothing before the first sample
	EXPECT_EQ(s.size(), 2);
	EXPECT_TRUE(s.rawMatrix(9).isIdentity());
	EXPECT_DOUBLE_EQ(s.timestamp(-1), 0.0);

	Eigen::Matrix4d calibration = Eigen::Matrix4d::Identity();
	calibration(1, 3) = 3.0;
	s.setCalibration(calibration);
	s.setTemporalOffset(0.1);
	// The 3 along y comes from the calibration and the 2 along x from the sample.
	EXPECT_DOUBLE_EQ(s.matrixAt(0)(1, 3), 3.0);
	EXPECT_DOUBLE_EQ(s.matrixAt(0)(0, 3), 2.0);
	EXPECT_DOUBLE_EQ(s.temporalOffset(), 0.1);
	s.clear();
	EXPECT_EQ(s.size(), 0);
}

TEST(TrackedSharedImageSet, OwnsItsSequencesAndClearsImagesAndSequencesApart)
{
	TrackedSharedImageSet set;
	EXPECT_FALSE(set.useTimestamps());
	set.setUseTimestamps(true);
	EXPECT_TRUE(set.useTimestamps());
	set.add(std::make_shared<SharedImage>(ImageDescriptor(PixelTypes::UByte, 2, 2)));
	set.elementwiseComponents().add(DataComponentList());
	int deleted = 0;
	for (const char* id : {"a", "b"})
	{
		auto s = std::make_unique<TrackingSequence>("");
		s->setTrackerID(TrackerID(id, "", ""));
		s->signalDeleted.connect([&](const Data*) { ++deleted; });
		set.addTracking(std::move(s));
	}
	// A null sequence is ignored, so the count stays at 2.
	set.addTracking(nullptr);
	ASSERT_EQ(set.numTracking(), 2);
	EXPECT_EQ(set.tracking(1)->trackerID().ID(), "b");
	EXPECT_EQ(set.tracking(2), nullptr);

	set.clearSharedImageSet();
	EXPECT_EQ(set.size(), 0);
	EXPECT_EQ(set.elementwiseComponents().size(), 0);
	EXPECT_EQ(set.numTracking(), 2);
	set.clearTrackings();
	EXPECT_EQ(set.numTracking(), 0);
	// Each sequence signals its own deletion, which proves that the set owned and destroyed both.
	EXPECT_EQ(deleted, 2);
}
