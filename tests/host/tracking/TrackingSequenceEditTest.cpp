/*
 * Checks how a TrackingSequence behaves when its samples are edited: setters and removal at the
 * limits of the index range, one change signal per effective edit, and consistent snapshots while
 * another thread adds. Samples are pure x shifts, so a matrix element tells which sample is which.
 * A receiver attached to the change signal counts emissions, and its total is compared with the
 * edits made.
 */
#include "host/core/SignalBlocker.h"
#include "host/core/SignalReceiver.h"
#include "host/tracking/TrackingSequence.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <atomic>
#include <climits>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>

using namespace Quellmar;

namespace tracking_sequence_edit_test
{
	// Shifts along one axis compose by adding their x values, so expected results can be worked
	// out by hand.
	Eigen::Matrix4d editShift(double x)
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m(0, 3) = x;
		return m;
	}

	/// Counts the emissions of a sequence's change signal.
	class ChangeCounter : public SignalReceiver
	{
	public:
		explicit ChangeCounter(TrackingSequence& ts) { ts.signalChanged.connect(this, [this] { ++count; }); }
		// Disconnecting in this destructor's body ends the connection while count, which the
		// lambda writes through this, still exists.
		~ChangeCounter() override { disconnectAll(); }
		std::atomic<int> count{0};
	};
}
using namespace tracking_sequence_edit_test;

TEST(TrackingSequenceEdit, SampleSettersChangeOneSampleAndRefuseIndicesOutOfRange)
{
	TrackingSequence ts;
	ts.add(editShift(1), 1.0, 0.5);
	ts.add(editShift(2), 2.0, 0.6);
	ts.add(editShift(3), 3.0);   // without quality

	EXPECT_TRUE(ts.setRawMatrix(1, editShift(20)));
	EXPECT_TRUE(ts.setTimestamp(1, 7.5));
	EXPECT_TRUE(ts.setRawQuality(1, 0.0));
	EXPECT_TRUE(ts.rawMatrix(1).isApprox(editShift(20)));
	EXPECT_EQ(ts.timestamp(1), 7.5);
	EXPECT_EQ(ts.quality(1), 0.0);
	// neighbours untouched
	EXPECT_TRUE(ts.rawMatrix(0).isApprox(editShift(1)));
	EXPECT_TRUE(ts.rawMatrix(2).isApprox(editShift(3)));
	EXPECT_EQ(ts.timestamp(2), 3.0);

	// One below the range, the size itself, and both int extremes.
	for (int index : {-1, 3, INT_MAX, INT_MIN})
	{
		SCOPED_TRACE(index);
		EXPECT_FALSE(ts.setRawMatrix(index, editShift(9)));
		EXPECT_FALSE(ts.setTimestamp(index, 9.0));
		EXPECT_FALSE(ts.setRawQuality(index, 0.9));
	}
	EXPECT_EQ(ts.size(), 3);
}

TEST(TrackingSequenceEdit, RemoveClampsItsRangeWithoutOverflow)
{
	struct Case
	{
		int first;
		int count;
		std::vector<double> remaining;   ///< x of the samples left
	};
	// A negative start uses up part of the count: {-3, 4} covers -3 to 0 and removes just sample
	// 0. For {1, INT_MAX} the sum first + count would overflow an int, yet samples 1 to 4 must go
	// and 0 must stay.
	for (const Case& c : {Case{0, 2, {2, 3, 4}}, Case{1, INT_MAX, {0}}, Case{INT_MAX, INT_MAX, {0, 1, 2, 3, 4}}, Case{-3, 4, {1, 2, 3, 4}},
			 Case{2, 0, {0, 1, 2, 3, 4}}, Case{4, 1, {0, 1, 2, 3}}})
	{
		SCOPED_TRACE(std::to_string(c.first) + " " + std::to_string(c.count));
		TrackingSequence ts;
		for (int i = 0; i < 5; ++i)
			ts.add(editShift(i), i, 1.0);
		ts.remove(c.first, c.count);
		ASSERT_EQ(ts.size(), static_cast<int>(c.remaining.size()));
		for (int i = 0; i < ts.size(); ++i)
			EXPECT_EQ(ts.rawMatrix(i)(0, 3), c.remaining[static_cast<std::size_t>(i)]);
	}
}

TEST(TrackingSequenceEdit, EveryChangeIsAnnouncedUnlessTheSignalIsBlocked)
{
	TrackingSequence ts;
	ChangeCounter counter(ts);
	// The order matters: the setters need the sample added first, and remove(1, 1) needs the
	// second one.
	const std::vector<std::pair<std::string, std::function<void()>>> changes = {
		{"add with quality", [&] { ts.add(editShift(1), 1.0, 1.0); }},
		{"add without quality", [&] { ts.add(editShift(2), 2.0); }},
		{"setRawMatrix", [&] { ts.setRawMatrix(0, editShift(5)); }},
		{"setRawQuality", [&] { ts.setRawQuality(0, 0.5); }},
		{"setTimestamp", [&] { ts.setTimestamp(0, 0.5); }},
		{"setCalibration", [&] { ts.setCalibration(editShift(1)); }},
		{"setTemporalOffset", [&] { ts.setTemporalOffset(0.25); }},
		{"remove", [&] { ts.remove(1, 1); }},
		{"clear", [&] { ts.clear(); }},
	};
	for (const auto& [name, change] : changes)
	{
		SCOPED_TRACE(name);
		const int before = counter.count;
		change();
		EXPECT_EQ(counter.count, before + 1);
	}
	// nothing removed, nothing announced
	ts.remove(0, 1);
	EXPECT_FALSE(ts.setRawMatrix(3, editShift(1)));
	EXPECT_EQ(counter.count, static_cast<int>(changes.size()));

	{
		SignalBlocker block(ts.signalChanged);
		for (int i = 0; i < 10; ++i)
			ts.add(editShift(i), i, 1.0);
		ts.remove(0, 5);
	}
	// Checked after the blocker's scope has ended: the blocked edits are not announced later
	// either.
	EXPECT_EQ(counter.count, static_cast<int>(changes.size()));
	EXPECT_EQ(ts.size(), 5);
}

TEST(TrackingSequenceEdit, CalibratedSamplesMatchMatrixAtWhileAnotherThreadAdds)
{
	// on the heap: it holds a mutex and a thread uses it
	auto sequence = std::make_unique<TrackingSequence>();
	TrackingSequence& ts = *sequence;
	// The reference's shift of -1 enters inverted, so sample i ends up at i + 0.5 + 1. These
	// values are exact in a double, which allows the plain == further down.
	ts.setCalibration(editShift(0.5));
	ts.setRelativeTrackingReference(editShift(-1));
	for (int i = 0; i < 4; ++i)
		ts.add(editShift(i), i, 0.25 * i);
	const auto samples = ts.calibratedSamples();
	ASSERT_EQ(samples.size(), 4u);
	for (int i = 0; i < 4; ++i)
	{
		EXPECT_TRUE(samples[static_cast<std::size_t>(i)].matrix.isApprox(ts.matrixAt(i)));
		EXPECT_EQ(samples[static_cast<std::size_t>(i)].timestamp, ts.timestamp(i));
		EXPECT_EQ(samples[static_cast<std::size_t>(i)].quality, ts.quality(i));
	}

	// a reader sees whole samples only (each sample's x equals its time stamp + 1.5)
	std::atomic<bool> stop{false};
	std::thread writer([&] {
		for (int i = 4; i < 2000 && !stop; ++i)
			ts.add(editShift(i), i, 1.0);
	});
	// A mismatch is kept in a flag instead of asserted in the loop, since an early return would
	// destroy the writer while still joinable and terminate the program.
	bool consistent = true;
	for (int round = 0; round < 200 && consistent; ++round)
		for (const auto& s : ts.calibratedSamples())
			consistent = consistent && s.matrix(0, 3) == s.timestamp + 1.5;
	stop = true;
	writer.join();
	EXPECT_TRUE(consistent);
}
