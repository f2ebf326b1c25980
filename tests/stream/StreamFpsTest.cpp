#include "StreamTestStream.h"

#include "stream/StreamFps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

using namespace Quellmar;
using namespace Quellmar::Test;

namespace
{
	/// Feeds records with the given time stamps (milliseconds) to the meter directly.
	void feed(StreamFps& fps, Stream* stream, const std::vector<std::uint64_t>& stamps, bool device = false)
	{
		for (auto t : stamps)
		{
			auto data = std::make_shared<TestStreamData>(stream);
			if (device)
				data->setTimestampDevice(t);
			else
				data->setTimestampArrival(static_cast<unsigned long long>(t));
			fps.onStreamData(data);
		}
	}

	std::vector<std::uint64_t> evenly(size_t count, std::uint64_t gap, std::uint64_t first = 1000)
	{
		std::vector<std::uint64_t> stamps;
		for (size_t i = 0; i < count; ++i)
			stamps.push_back(first + i * gap);
		return stamps;
	}
}

TEST(StreamFps, RateOverTheLastTenIntervals)
{
	struct Case
	{
		std::uint64_t gap;
		int rounding;
		double expected;
	};
	const std::vector<Case> cases = {
		{100, 0, 10.0},
		{33, 1, 30.3},
		{33, 0, 30.0},
		{33, 2, 30.3},
		{33, 3, 30.303},
		{33, 11, 10000.0 / 330.0},
		{33, -1, 10000.0 / 330.0},
		{7, 1, 142.9},     // 142.857... rounds half away from zero at one decimal
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(testing::Message() << "gap " << c.gap << " rounding " << c.rounding);
		StreamFps fps;
		fps.setRounding(c.rounding);
		feed(fps, nullptr, evenly(11, c.gap));
		EXPECT_DOUBLE_EQ(fps.fps(), c.expected);
	}
}

TEST(StreamFps, NoRateBeforeElevenFrames)
{
	StreamFps fps;
	feed(fps, nullptr, evenly(10, 33));
	EXPECT_EQ(fps.fps(), 0.0);
	EXPECT_FALSE(fps.changed());
	feed(fps, nullptr, {1000 + 10 * 33});
	EXPECT_TRUE(fps.changed());
	EXPECT_EQ(fps.fps(), 30.0);
	EXPECT_FALSE(fps.changed());
}

TEST(StreamFps, TheRingKeepsTheNewestFrames)
{
	StreamFps fps;
	fps.setRounding(1);
	// 11 frames 100 ms apart, then 10 frames 50 ms apart: the window holds only the latter.
	auto stamps = evenly(11, 100);
	for (int i = 1; i <= 10; ++i)
		stamps.push_back(2000 + static_cast<std::uint64_t>(i) * 50);
	feed(fps, nullptr, stamps);
	EXPECT_DOUBLE_EQ(fps.fps(), 20.0);
}

TEST(StreamFps, EqualOrDecreasingStampsGiveZero)
{
	StreamFps equal;
	feed(equal, nullptr, std::vector<std::uint64_t>(11, 5000));
	EXPECT_EQ(equal.fps(), 0.0);
	EXPECT_FALSE(equal.changed());

	// The newest stamp below the oldest wraps the unsigned span: practically zero.
	StreamFps wrapped;
	wrapped.setRounding(1);
	auto stamps = evenly(10, 10, 5000);
	stamps.push_back(10);
	feed(wrapped, nullptr, stamps);
	EXPECT_EQ(wrapped.fps(), 0.0);
}

TEST(StreamFps, NumberOfFramesBelowOneIsOne)
{
	for (int n : {0, -5, 1})
	{
		StreamFps fps;
		fps.setNumberOfFrames(n);
		EXPECT_EQ(fps.numberOfFrames(), 1);
		feed(fps, nullptr, {1000, 1250});
		EXPECT_EQ(fps.fps(), 4.0);
		feed(fps, nullptr, {1750});
		EXPECT_EQ(fps.fps(), 2.0);
	}
}

TEST(StreamFps, UpdateIntervalLimitsRecomputation)
{
	StreamFps fps;
	fps.setNumberOfFrames(2);
	fps.setRounding(-1);
	fps.setUpdateInterval(2);
	// The first frame triggers (its distance to 0 is large); later ones only 2000 ms after it.
	feed(fps, nullptr, {10000, 10100, 10200});
	EXPECT_EQ(fps.fps(), 0.0);
	feed(fps, nullptr, {11999});
	EXPECT_EQ(fps.fps(), 0.0);
	feed(fps, nullptr, {12000});    // the window now holds 10200, 11999 and 12000
	EXPECT_DOUBLE_EQ(fps.fps(), 2 * 1000.0 / 1800.0);
	feed(fps, nullptr, {12100, 12200});    // kept in the ring, not recomputed
	EXPECT_DOUBLE_EQ(fps.fps(), 2 * 1000.0 / 1800.0);
	feed(fps, nullptr, {14000});
	EXPECT_DOUBLE_EQ(fps.fps(), 2 * 1000.0 / 1900.0);
}

TEST(StreamFps, ChangingTheSourceOrTheFrameCountClears)
{
	StreamFps fps;
	feed(fps, nullptr, evenly(11, 100));
	ASSERT_EQ(fps.fps(), 10.0);
	fps.setRounding(3);
	fps.setUpdateInterval(0);
	EXPECT_EQ(fps.fps(), 10.0);
	fps.setNumberOfFrames(10);    // unchanged: nothing cleared
	EXPECT_EQ(fps.fps(), 10.0);
	fps.setNumberOfFrames(4);
	EXPECT_EQ(fps.fps(), 0.0);

	feed(fps, nullptr, evenly(5, 100));
	ASSERT_EQ(fps.fps(), 10.0);
	fps.setUseDeviceTimestamp(true);
	EXPECT_EQ(fps.fps(), 0.0);
	// Now the device stamps count.
	feed(fps, nullptr, evenly(5, 50), true);
	EXPECT_EQ(fps.fps(), 20.0);
}

TEST(StreamFps, ARateIsComputedAnewWhenOnlyTheRoundingOrTheRingLengthChanged)
{
	// Every case keeps the span of the window at 330 ms, so only the setting tells the rates apart.
	StreamFps fps;
	feed(fps, nullptr, evenly(12, 33));
	ASSERT_EQ(fps.fps(), 30.0);
	fps.setRounding(2);
	feed(fps, nullptr, {1000 + 12 * 33});
	EXPECT_DOUBLE_EQ(fps.fps(), 30.3);
	fps.setRounding(-1);
	feed(fps, nullptr, {1000 + 13 * 33});
	EXPECT_DOUBLE_EQ(fps.fps(), 10000.0 / 330.0);

	// Five intervals of 66 ms span the same 330 ms: half the rate.
	fps.setRounding(1);
	fps.setNumberOfFrames(5);
	feed(fps, nullptr, evenly(6, 66, 5000));
	EXPECT_DOUBLE_EQ(fps.fps(), 15.2);
	EXPECT_FALSE(fps.changed());
	feed(fps, nullptr, {5000 + 6 * 66});
	EXPECT_DOUBLE_EQ(fps.fps(), 15.2);
	EXPECT_FALSE(fps.changed());
}

TEST(StreamFps, ChangedIsClearedByReading)
{
	StreamFps fps;
	feed(fps, nullptr, evenly(11, 100));
	EXPECT_TRUE(fps.changed());
	EXPECT_EQ(fps.fps(), 10.0);
	EXPECT_FALSE(fps.changed());
	feed(fps, nullptr, {2100});    // same rate
	EXPECT_FALSE(fps.changed());
	feed(fps, nullptr, {2150});
	EXPECT_TRUE(fps.changed());
}

TEST(StreamFps, StreamMeterCountsFramesAndResetsOnEveryStateChange)
{
	TestStream stream("Measured");
	ASSERT_TRUE(stream.start());
	auto emitFrames = [&](size_t count, std::uint64_t gap, std::uint64_t first) {
		for (auto t : evenly(count, gap, first))
		{
			auto data = std::make_shared<TestStreamData>(&stream);
			data->setTimestampArrival(static_cast<unsigned long long>(t));
			stream.signalNewData.emitSignal(data);
		}
	};
	emitFrames(11, 33, 1000);
	EXPECT_DOUBLE_EQ(stream.updateRate(), 30.3);
	EXPECT_EQ(stream.describe(), "Running | 30.3 Hz");

	emitFrames(11, 100, 5000);
	EXPECT_EQ(stream.describe(), "Running | 10.0 Hz");

	// Any state change starts over, also one that changes nothing.
	emitFrames(3, 100, 7000);
	stream.changeState(Stream::Running);
	EXPECT_EQ(stream.updateRate(), 0.0);
	emitFrames(10, 100, 9000);
	EXPECT_EQ(stream.updateRate(), 0.0);
	emitFrames(1, 100, 10000);
	EXPECT_EQ(stream.updateRate(), 10.0);

	ASSERT_TRUE(stream.pauseAsync().get());
	EXPECT_EQ(stream.describe(), "Paused | 0.0 Hz");
}

TEST(StreamFps, DisconnectedMeterNoLongerCounts)
{
	TestStream stream("Measured");
	StreamFps fps;
	fps.connect(&stream);
	auto emitFrames = [&](std::uint64_t t) {
		auto data = std::make_shared<TestStreamData>(&stream);
		data->setTimestampArrival(static_cast<unsigned long long>(t));
		stream.signalNewData.emitSignal(data);
	};
	for (std::uint64_t i = 0; i < 11; ++i)
		emitFrames(1000 + i * 100);
	EXPECT_EQ(fps.fps(), 10.0);
	fps.disconnect(&stream);
	stream.changeState(Stream::Closed);
	EXPECT_EQ(fps.fps(), 10.0);    // not cleared
	for (std::uint64_t i = 0; i < 11; ++i)
		emitFrames(5000 + i * 50);
	EXPECT_EQ(fps.fps(), 10.0);    // not counted
}

TEST(StreamFps, MeterDestroyedBeforeTheStreamLeavesNoSlot)
{
	TestStream stream("Measured");
	const size_t dataSlots = stream.signalNewData.entryCount();
	const size_t stateSlots = stream.signalStateChanged.entryCount();
	{
		StreamFps fps;
		fps.connect(&stream);
		EXPECT_EQ(stream.signalNewData.entryCount(), dataSlots + 1);
		EXPECT_EQ(stream.signalStateChanged.entryCount(), stateSlots + 1);
	}
	// Emitting after the meter is gone must not reach it (a slot left behind would touch
	// freed memory) and drops nothing but the meter's entries.
	auto data = std::make_shared<TestStreamData>(&stream);
	stream.signalNewData.emitSignal(data);
	stream.changeState(Stream::Closed);
	EXPECT_EQ(stream.signalNewData.entryCount(), dataSlots);
	EXPECT_EQ(stream.signalStateChanged.entryCount(), stateSlots);
}

TEST(StreamFps, RateReadAndResetWhileAnotherThreadRecords)
{
	// Ten intervals of 1 ms: the rate is 0 (fewer than eleven frames since the last clear) or
	// 1000, never anything in between, whatever the reader and the resetter catch.
	auto fps = std::make_unique<StreamFps>();
	std::atomic<bool> producing{true};
	std::atomic<long> oddRates{0};
	std::atomic<long> reads{0};
	std::atomic<int> started{0};
	std::thread producer([&] {
		// Begins once the reader and the resetter run, so that they overlap the recording.
		while (started.load() < 2)
			std::this_thread::yield();
		std::uint64_t stamp = 1000;
		for (int i = 0; i < 20000; ++i)
		{
			auto data = std::make_shared<TestStreamData>(nullptr);
			data->setTimestampArrival(static_cast<unsigned long long>(stamp++));
			fps->onStreamData(data);
		}
		producing = false;
	});
	std::thread reader([&] {
		++started;
		while (producing.load())
		{
			fps->changed();
			const double rate = fps->fps();
			if (rate != 0.0 && rate != 1000.0)
				++oddRates;
			++reads;
		}
	});
	std::thread resetter([&] {
		++started;
		while (producing.load())
		{
			fps->reset();
			std::this_thread::yield();
		}
	});
	producer.join();
	reader.join();
	resetter.join();
	EXPECT_EQ(oddRates.load(), 0);
	EXPECT_GT(reads.load(), 0);

	fps->reset();
	EXPECT_EQ(fps->fps(), 0.0);
	feed(*fps, nullptr, evenly(11, 1, 50000));
	EXPECT_EQ(fps->fps(), 1000.0);
	EXPECT_FALSE(fps->changed()) << "reading the rate clears the flag";
}
