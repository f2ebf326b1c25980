// A sample read whole: pose, quality, flags and time of one sample at one moment, also while
// another thread clears, refills, trims and grows the sequence.
#include "host/tracking/TrackingSequence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>

using namespace Quellmar;

namespace tracking_sequence_whole_sample_test
{
	Eigen::Matrix4d shift(double x)
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m(0, 3) = x;
		return m;
	}

	/// Sample i of generation g: x, time and flags all g * 1000 + i, quality 0.25 + g / 4.
	void fill(TrackingSequence& ts, int generation, int count)
	{
		for (int i = 0; i < count; ++i)
		{
			const int v = generation * 1000 + i;
			ts.add(shift(v), v, 0.25 + generation * 0.25, v);
		}
	}

	/// Whether a whole sample is one sample of one generation.
	bool oneSample(const TrackingSequence::WholeSample& s)
	{
		const int generation = s.flags / 1000;
		return s.raw(0, 3) == s.flags && s.matrix(0, 3) == s.flags && s.timestamp == s.flags && s.quality == 0.25 + generation * 0.25;
	}
}
using namespace tracking_sequence_whole_sample_test;

TEST(TrackingSequenceWholeSample, ReadsOneSampleOrNone)
{
	TrackingSequence ts;
	EXPECT_FALSE(ts.sampleAt(0));
	EXPECT_FALSE(ts.lastSample());
	EXPECT_FALSE(ts.sampleAtTime(0.0));
	ts.add(shift(1.0), 1.0);
	ts.setCalibration(shift(10.0));
	const auto unrated = ts.sampleAt(0);
	ASSERT_TRUE(unrated);
	EXPECT_FALSE(unrated->hasQuality) << "added without quality";
	EXPECT_EQ(unrated->quality, 1.0);
	ts.add(shift(3.0), 3.0, 0.5, 7);
	const auto second = ts.sampleAt(1);
	ASSERT_TRUE(second);
	EXPECT_EQ(second->index, 1);
	EXPECT_EQ(second->raw(0, 3), 3.0);
	EXPECT_EQ(second->matrix(0, 3), 13.0) << "calibrated, as matrixAt";
	EXPECT_EQ(second->timestamp, 3.0);
	EXPECT_EQ(second->quality, 0.5);
	EXPECT_EQ(second->flags, 7);
	EXPECT_TRUE(second->hasQuality);
	EXPECT_FALSE(ts.sampleAt(2)) << "no such sample";
	EXPECT_FALSE(ts.sampleAt(-1));
	ASSERT_TRUE(ts.lastSample());
	EXPECT_EQ(ts.lastSample()->index, 1);

	const auto between = ts.sampleAtTime(2.5);
	ASSERT_TRUE(between);
	EXPECT_DOUBLE_EQ(between->matrix(0, 3), ts.matrixAtTime(2.5)(0, 3));
	EXPECT_DOUBLE_EQ(between->quality, ts.quality(2.5, false, false));
	EXPECT_EQ(between->flags, 7) << "the nearer sample's";
	EXPECT_FALSE(ts.sampleAtTime(std::nan("")));

	EXPECT_EQ(ts.timestamps(), (std::vector<double>{1.0, 3.0}));
	EXPECT_EQ(ts.keepLast(5), 0);
	EXPECT_EQ(ts.keepLast(1), 1);
	EXPECT_EQ(ts.size(), 1);
	EXPECT_EQ(ts.sampleAt(0)->flags, 7) << "the newest stays";
	ts.clear();
	EXPECT_FALSE(ts.sampleAt(0));
	EXPECT_FALSE(ts.sampleAtTime(1.0));
}

// The owner clears and refills the sequence with another generation of samples, trims and grows
// it; a reader on another thread never sees a sample made of two samples' parts.
TEST(TrackingSequenceWholeSample, NeverMixedWhileAnotherThreadChangesTheSamples)
{
	TrackingSequence ts;
	fill(ts, 0, 50);
	std::atomic<bool> done{false};
	std::thread owner([&] {
		int generation = 0;
		while (!done.load())
		{
			generation = (generation + 1) % 4;
			ts.clear();
			fill(ts, generation, 50);
			ts.remove(25, 25);
			fill(ts, generation, 10);
		}
	});
	int reads = 0;
	int mixed = 0;
	std::string first;
	const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
	while (std::chrono::steady_clock::now() < end || reads < 1000)
	{
		for (int i : {0, 20, 30, 49})
			if (const auto s = ts.sampleAt(i))
			{
				++reads;
				if (!oneSample(*s) && mixed++ == 0)
					first = "sample " + std::to_string(i) + " with flags " + std::to_string(s->flags) + ", x " + std::to_string(s->raw(0, 3));
			}
		if (const auto last = ts.lastSample())
		{
			++reads;
			if (!oneSample(*last) && mixed++ == 0)
				first = "the last sample with flags " + std::to_string(last->flags);
		}
	}
	done.store(true);
	owner.join();
	EXPECT_EQ(mixed, 0) << "of " << reads << " reads; first: " << first;
}
