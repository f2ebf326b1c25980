// The simulated ECG: the curve, the sampling on the system clock and the vitals component that
// carries the samples.
#include "host/core/Properties.h"
#include "host/core/VitalsDataComponent.h"
#include "simulated/FakeImageStreamEcg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>

using namespace Quellmar;
using namespace Quellmar::FakeImageStreamEcg;

namespace
{
	std::int64_t nanoseconds(const VitalsDataComponent::Sample& s) { return s.first.time_since_epoch().count(); }
}

TEST(FakeImageStreamEcg, WaveformValues)
{
	EXPECT_EQ(ecg_waveform(0.1), 0.15000000000000005);
	// The R peak, lowered by the Q and S bumps; within the last bit of the platform's exp.
	EXPECT_NEAR(ecg_waveform(0.22), 0.8742337558679303, 2e-16);
	EXPECT_EQ(ecg_waveform(0.4), 0.25);
	EXPECT_NEAR(ecg_waveform(0.7), 0.0, 1e-12);
	EXPECT_NEAR(ecg_waveform(1.22), ecg_waveform(0.22), 1e-15);
	// The Q and S bumps pull the curve below zero around the R peak.
	EXPECT_LT(ecg_waveform(0.2), 0.0);
	EXPECT_LT(ecg_waveform(0.245), 0.0);
	EXPECT_DOUBLE_EQ(samplePeriod, 0.0033333333333333335);
}

TEST(FakeImageStreamEcg, FirstFrameGivesOneSample)
{
	std::optional<std::int64_t> last;
	const std::int64_t t = 1'700'000'000'123LL * 1'000'000;
	const VitalsDataComponent::TimeSeries series = samplesUpTo(last, t, samplePeriod, 0.25);
	ASSERT_EQ(series.size(), 1u);
	EXPECT_EQ(nanoseconds(series[0]), 1'700'000'000'123'000'000LL);
	EXPECT_EQ(series[0].second, ecg_waveform(static_cast<double>(t) / 1e9 + 0.25));
	ASSERT_TRUE(last);
	EXPECT_EQ(*last, t);
}

TEST(FakeImageStreamEcg, FramesContinueTheCurveWithoutSeam)
{
	std::optional<std::int64_t> last;
	const std::int64_t start = 1'700'000'000'000LL * 1'000'000;
	samplesUpTo(last, start, samplePeriod, 0.5);

	// 33 ms later: the samples one step apart, all before the frame (nine steps of 3.33 ms).
	const VitalsDataComponent::TimeSeries first = samplesUpTo(last, start + 33'000'000, samplePeriod, 0.5);
	ASSERT_EQ(first.size(), 9u);
	// Near 1.7e18 ns doubles are 256 ns apart: every step is rounded to 3,333,376 ns.
	EXPECT_NEAR(static_cast<double>(nanoseconds(first[0]) - start), 3'333'333.0, 256.0);
	for (std::size_t i = 1; i < first.size(); ++i)
		EXPECT_EQ(nanoseconds(first[i]) - nanoseconds(first[i - 1]), 3'333'376) << i;
	EXPECT_LT(nanoseconds(first.back()), start + 33'000'000);
	EXPECT_EQ(*last, nanoseconds(first.back()));
	for (const auto& sample : first)
		EXPECT_EQ(sample.second, ecg_waveform(static_cast<double>(nanoseconds(sample)) / 1e9 + 0.5));

	// The next frame starts one step after the last sample.
	const VitalsDataComponent::TimeSeries second = samplesUpTo(last, start + 66'000'000, samplePeriod, 0.5);
	ASSERT_FALSE(second.empty());
	EXPECT_EQ(nanoseconds(second.front()) - nanoseconds(first.back()), 3'333'376);

	// The same millisecond again: nothing new, and the series goes on from where it was.
	const std::int64_t kept = *last;
	EXPECT_TRUE(samplesUpTo(last, start + 66'000'000, samplePeriod, 0.5).empty());
	EXPECT_EQ(*last, kept);

	// One second later: 299 or 300 samples.
	const std::size_t count = samplesUpTo(last, start + 1'066'000'000, samplePeriod, 0.5).size();
	EXPECT_TRUE(count == 299 || count == 300) << count;
}

TEST(FakeImageStreamEcg, LongPausesAndClockStepsRestartTheSeries)
{
	std::optional<std::int64_t> last;
	const std::int64_t start = 1'700'000'000'000LL * 1'000'000;
	samplesUpTo(last, start, samplePeriod, 0.0);

	// A pause shorter than the limit is caught up.
	const std::size_t caughtUp = samplesUpTo(last, start + 5'000'000'000LL, samplePeriod, 0.0).size();
	EXPECT_GE(caughtUp, 1499u);
	EXPECT_LE(caughtUp, 1500u);

	// An hour later: one sample, not a million.
	const std::int64_t later = start + 3'600'000'000'000LL;
	VitalsDataComponent::TimeSeries series = samplesUpTo(last, later, samplePeriod, 0.0);
	ASSERT_EQ(series.size(), 1u);
	EXPECT_EQ(nanoseconds(series[0]), later);
	EXPECT_EQ(*last, later);

	// The clock went back a minute: a new series at the new time.
	const std::int64_t back = later - 60'000'000'000LL;
	series = samplesUpTo(last, back, samplePeriod, 0.0);
	ASSERT_EQ(series.size(), 1u);
	EXPECT_EQ(*last, back);
	EXPECT_EQ(samplesUpTo(last, back + 10'000'000, samplePeriod, 0.0).size(), 2u);
}

TEST(VitalsDataComponent, SeriesRangesTrimAndCopies)
{
	using TP = VitalsDataComponent::TimePoint;
	const auto at = [](std::int64_t ns) { return TP(std::chrono::nanoseconds(ns)); };

	VitalsDataComponent vitals;
	EXPECT_EQ(vitals.id(), "VitalsDataComponent");
	EXPECT_EQ(vitals.numTimeSeries(VitalsDataComponent::Kind::Ecg), 0);
	EXPECT_TRUE(vitals.timestampRanges(VitalsDataComponent::Kind::Ecg).empty());

	vitals.addTimeSeries({{at(10), 1.0}, {at(20), 2.0}, {at(30), 3.0}}, VitalsDataComponent::Kind::Ecg);
	vitals.addTimeSeries({}, VitalsDataComponent::Kind::Ecg);
	vitals.add(at(40), 4.0, VitalsDataComponent::Kind::Ecg, 0);
	vitals.add(at(5), 0.5, VitalsDataComponent::Kind::Respiration, 2);
	vitals.add(at(6), 0.5, VitalsDataComponent::Kind::Respiration, -1);
	EXPECT_EQ(vitals.numTimeSeries(VitalsDataComponent::Kind::Ecg), 2);
	EXPECT_EQ(vitals.numTimeSeries(VitalsDataComponent::Kind::Respiration), 3);
	EXPECT_EQ(vitals.sampleCount(), 5u);

	const auto ranges = vitals.timestampRanges(VitalsDataComponent::Kind::Ecg);
	ASSERT_EQ(ranges.size(), 2u);
	EXPECT_EQ(ranges[0].first, at(10));
	EXPECT_EQ(ranges[0].second, at(40));
	EXPECT_EQ(ranges[1].first, TP());

	// Copies are equal and independent; assign and equals work through the component base.
	VitalsDataComponent copy(vitals);
	EXPECT_TRUE(copy == vitals);
	auto cloned = vitals.clone();
	EXPECT_TRUE(cloned->equals(vitals));
	copy.trim(at(25));
	EXPECT_FALSE(copy == vitals);
	ASSERT_EQ(copy.timeSeries(VitalsDataComponent::Kind::Ecg)[0].size(), 2u);
	EXPECT_EQ(copy.timeSeries(VitalsDataComponent::Kind::Ecg)[0][0].first, at(30));
	EXPECT_TRUE(copy.timeSeries(VitalsDataComponent::Kind::Respiration)[2].empty());
	EXPECT_TRUE(cloned->assign(copy));
	EXPECT_TRUE(cloned->equals(copy));

	Properties block;
	vitals.configuration(&block);
	int samples = 0;
	EXPECT_TRUE(block.param("ecgSamples", samples));
	EXPECT_EQ(samples, 4);
}
