/*
 * Checks what a sequence answers for a moment between, before or after its samples, and how
 * calibration, temporal offset and a reference pose enter that answer. Most tests start from the
 * same two samples at 1 s and 3 s, so expected values follow from the fraction (t - 1) / 2. The
 * last two tests cover a round trip through the file encoding and the signal sent on destruction.
 */
#include "host/core/DataList.h"
#include "host/core/OwningDataList.h"
#include "host/io/QuellmarFile.h"
#include "host/tracking/TrackingSequence.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>

using namespace Quellmar;

namespace tracking_sequence_time_test
{
	Eigen::Matrix4d pose(double x, double angleZ)
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angleZ, Eigen::Vector3d::UnitZ()).toRotationMatrix();
		m(0, 3) = x;
		return m;
	}

	/// Two samples: at 1 s (x 0, no rotation, quality 0.2) and at 3 s (x 10, 90° about z, quality 0.6).
	void fill(TrackingSequence& ts)
	{
		ts.add(pose(0.0, 0.0), 1.0, 0.2, 1);
		ts.add(pose(10.0, M_PI / 2), 3.0, 0.6, 2);
	}
}
using namespace tracking_sequence_time_test;

TEST(TrackingSequenceTime, PoseAtTimeInterpolatesTranslationAndRotation)
{
	TrackingSequence ts;
	EXPECT_TRUE(ts.matrixAtTime(1.0).isIdentity()) << "no samples";
	fill(ts);
	struct Case
	{
		double time;
		double x;
		double angle;
	};
	// Times outside the samples take the nearest end: 0 s gives the first pose, 9 s the last.
	// Between them the fraction scales both parts: 2.5 s is (2.5 - 1) / 2 = 0.75, so x is 7.5 and
	// the angle 0.75 * 90° = 67.5°.
	for (const Case& c : {Case{0.0, 0.0, 0.0}, Case{1.0, 0.0, 0.0}, Case{2.0, 5.0, M_PI / 4}, Case{2.5, 7.5, 3 * M_PI / 8},
			 Case{3.0, 10.0, M_PI / 2}, Case{9.0, 10.0, M_PI / 2}})
	{
		SCOPED_TRACE(c.time);
		EXPECT_TRUE(ts.matrixAtTime(c.time).isApprox(pose(c.x, c.angle), 1e-9)) << ts.matrixAtTime(c.time);
	}
	EXPECT_TRUE(ts.matrixAtTime(std::nan("")).isIdentity());

	// the calibration applies after interpolation, the temporal offset shifts the samples
	Eigen::Matrix4d calibration = pose(1.0, 0.0);
	ts.setCalibration(calibration);
	EXPECT_TRUE(ts.matrixAtTime(2.0).isApprox(pose(5.0, M_PI / 4) * calibration, 1e-9));
	// The offset moves the samples to 2 s and 4 s, so 3 s is now the midpoint that 2 s was before.
	ts.setTemporalOffset(1.0);
	EXPECT_TRUE(ts.matrixAtTime(3.0).isApprox(pose(5.0, M_PI / 4) * calibration, 1e-9));
}

TEST(TrackingSequenceTime, QualityAtTime)
{
	TrackingSequence ts;
	EXPECT_FALSE(ts.hasQuality());
	EXPECT_EQ(ts.quality(1.0, false, false), 1.0) << "no quality values";
	fill(ts);
	EXPECT_TRUE(ts.hasQuality());
	// Halfway between 0.2 and 0.6; the two lines after it show that the end values hold outside
	// the samples.
	EXPECT_NEAR(ts.quality(2.0, false, false), 0.4, 1e-12);
	EXPECT_NEAR(ts.quality(0.0, false, false), 0.2, 1e-12);
	EXPECT_NEAR(ts.quality(5.0, false, false), 0.6, 1e-12);
	// The second argument picks the nearest sample instead of blending: 2.1 s is 0.9 s from the
	// second sample and 1.1 s from the first.
	EXPECT_NEAR(ts.quality(2.1, true, false), 0.6, 1e-12) << "nearest sample";
	EXPECT_NEAR(ts.quality(1.9, true, false), 0.2, 1e-12);
	ts.setTemporalOffset(1.0);
	EXPECT_NEAR(ts.quality(3.0, false, false), 0.4, 1e-12);
	// With the third argument set, 2 s is still the midpoint of the unshifted samples. If the
	// offset counted, 2 s would fall on the first sample and give 0.2.
	EXPECT_NEAR(ts.quality(2.0, false, true), 0.4, 1e-12) << "offset ignored";

	TrackingSequence none;
	none.add(pose(0, 0), 0.0);
	none.add(pose(1, 0), 1.0);
	EXPECT_FALSE(none.hasQuality());
	EXPECT_EQ(none.quality(0), 1.0);
	EXPECT_EQ(none.quality(0.5, false, false), 1.0);
	none.add(pose(2, 0), 2.0, 0.25, 0);
	EXPECT_TRUE(none.hasQuality()) << "one sample with quality is enough";
}

TEST(TrackingSequenceTime, RelativeTrackingReference)
{
	TrackingSequence ts;
	fill(ts);
	EXPECT_FALSE(ts.relativeTrackingReference());
	const Eigen::Matrix4d reference = pose(4.0, M_PI / 3);
	ts.setRelativeTrackingReference(reference);
	ASSERT_TRUE(ts.hasRelativeTrackingReference());
	EXPECT_TRUE(ts.relativeTrackingReference()->isApprox(reference));
	// The reference's inverse multiplies from the left, so poses come out in the reference's
	// frame; the order matters because both poses rotate.
	EXPECT_TRUE(ts.matrixAt(1).isApprox(reference.inverse() * pose(10.0, M_PI / 2), 1e-9));
	EXPECT_TRUE(ts.matrixAtTime(1.0).isApprox(reference.inverse() * pose(0.0, 0.0), 1e-9));
	EXPECT_TRUE(ts.clone()->relativeTrackingReference().has_value()) << "copies keep the reference";
	ts.clearRelativeTrackingReference();
	EXPECT_FALSE(ts.hasRelativeTrackingReference());
	EXPECT_TRUE(ts.matrixAt(1).isApprox(pose(10.0, M_PI / 2), 1e-9));
}

TEST(TrackingSequenceTime, SamplesWithoutQualityReplayAtOneFromAFile)
{
	auto ts = std::make_unique<TrackingSequence>("probe");
	ts->add(pose(0, 0), 0.0);
	ts->add(pose(1, 0), 1.0);
	DataList list;
	// The list gets a plain pointer; the unique_ptr above stays the owner and must outlive the
	// encoding.
	list.add(ts.get());
	std::string bytes;
	ASSERT_TRUE(QuellmarFile::encode(list, bytes));
	OwningDataList out;
	ASSERT_TRUE(QuellmarFile::decode(bytes.data(), bytes.size(), out));
	ASSERT_EQ(out.size(), 1u);
	auto* read = dynamic_cast<TrackingSequence*>(out.get(0));
	ASSERT_NE(read, nullptr);
	EXPECT_EQ(read->quality(0), 1.0);
	EXPECT_EQ(read->quality(0.5, false, false), 1.0);
}

TEST(TrackingSequenceTime, DeletionIsAnnouncedOnceWhileTheSamplesAreThere)
{
	auto ts = std::make_unique<TrackingSequence>();
	fill(*ts);
	int calls = 0;
	int samplesSeen = -1;
	// The cast and the size call are valid only while the TrackingSequence part still exists, so
	// the signal has to fire before destruction reaches the base class. Starting samplesSeen at -1
	// tells "not called" from "called with no samples".
	auto connection = ts->signalDeleted.connect([&](const Data* d) {
		++calls;
		samplesSeen = static_cast<const TrackingSequence*>(d)->size();
	});
	ts.reset();
	EXPECT_EQ(calls, 1);
	EXPECT_EQ(samplesSeen, 2);
}
