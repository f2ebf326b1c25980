/*
 * Checks that a recorded sequence keeps its samples and their component lists in step, and that a
 * clone shares nothing with its source. The two stores are filled separately: the caller adds a
 * component list after each sample, while remove, append and clear act on both. The tests give
 * each sample an x and an arrival stamp derived from the same number, so a list that slipped to
 * another sample shows up as a mismatch.
 */
#include "host/core/TimestampDataComponent.h"
#include "host/tracking/TrackingSequence.h"

#include <gtest/gtest.h>

using namespace Quellmar;

namespace tracking_sequence_recording_test
{
	Eigen::Matrix4d translation(double x)
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m(0, 3) = x;
		return m;
	}

	// Gives 0 both for a missing list and for a list without a stamp, so the tests use arrivals
	// above 0 only.
	std::uint64_t arrivalOf(const TrackingSequence& ts, int sample)
	{
		const DataComponentList* list = ts.elementwiseComponents().get(sample);
		const auto* stamp = list ? list->get<TimestampDataComponent>() : nullptr;
		return stamp ? stamp->arrival() : 0;
	}
}
using namespace tracking_sequence_recording_test;

TEST(TrackingSequenceRecording, ComponentListsFollowTheirSamples)
{
	TrackingSequence ts("probe");
	for (int i = 0; i < 5; ++i)
	{
		ts.add(translation(i), 0.1 * i);   // no quality: 1
		DataComponentList list;
		list.add(std::make_unique<TimestampDataComponent>(i, 100 + i));
		ts.elementwiseComponents().add(std::move(list));
	}
	EXPECT_EQ(ts.quality(0), 1.0);
	EXPECT_EQ(ts.elementwiseComponents().size(), 5);   // add does not grow the lists itself

	// Samples 1 and 2 go, leaving x 0, 3 and 4; their lists must then carry arrivals 100, 103 and
	// 104.
	ts.remove(1, 2);
	ASSERT_EQ(ts.size(), 3);
	ASSERT_EQ(ts.elementwiseComponents().size(), 3);
	for (int i = 0; i < 3; ++i)
		EXPECT_EQ(arrivalOf(ts, i), 100u + static_cast<unsigned>(ts.rawMatrix(i)(0, 3))) << i;

	TrackingSequence more("more");
	more.add(translation(9), 9.0);
	DataComponentList list;
	list.add(std::make_unique<TimestampDataComponent>(9, 109));
	more.elementwiseComponents().add(std::move(list));
	ts.append(more);
	ASSERT_EQ(ts.size(), 4);
	EXPECT_EQ(arrivalOf(ts, 3), 109u);

	ts.clear();
	EXPECT_EQ(ts.elementwiseComponents().size(), 0);
}

TEST(TrackingSequenceRecording, CloneIsDeepAndIndependent)
{
	TrackingSequence ts("probe");
	ts.setTrackerID(TrackerID("7", "model", "Probe"));
	ts.setCalibration(translation(3));
	ts.setTemporalOffset(0.25);
	ts.setModality(Data::Modality::Ultrasound);
	ts.add(translation(1), 1.0, 0.5, 2);
	ts.add(translation(2), 2.0);
	// The lists do not grow with add, so they are sized here before element(1) is touched.
	ts.elementwiseComponents().resize(2);
	ts.elementwiseComponents().element(1).add(std::make_unique<TimestampDataComponent>(1, 2));

	std::unique_ptr<TrackingSequence> copy = ts.clone();
	// Both edits come after the clone: a shared sample store would make the copy's size 3, a
	// shared component would make its arrival 99 instead of 2.
	ts.add(translation(5), 5.0);
	ts.elementwiseComponents().element(1).get<TimestampDataComponent>()->setArrival(99);

	ASSERT_EQ(copy->size(), 2);
	EXPECT_EQ(copy->name(), "probe");
	EXPECT_EQ(copy->trackerID().ID(), "7");
	EXPECT_EQ(copy->calibration(), translation(3));
	EXPECT_EQ(copy->temporalOffset(), 0.25);
	EXPECT_EQ(copy->modality(), Data::Modality::Ultrasound);
	EXPECT_EQ(copy->quality(0), 0.5);
	EXPECT_EQ(copy->flags(0), 2);
	EXPECT_EQ(copy->timestamp(1), 2.0);
	EXPECT_EQ(arrivalOf(*copy, 1), 2u);
}
