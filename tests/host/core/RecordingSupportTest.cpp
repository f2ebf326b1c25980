/*
 * Tests a stopwatch, the memory usage ratio, date and time texts in DICOM form, and data
 * components written to and rebuilt from Properties. The tests do not depend on each other, but
 * two of them change state that outlasts a single call, the TZ variable and the usage ratio
 * override, and put it back before they end. Expected values are fixed texts where the input is
 * fixed; elsewhere they are bounds from a second clock or a second reading, so that the speed and
 * memory of the machine do not matter.
 */
#include "host/core/DataComponentFactory.h"
#include "host/core/DataComponentList.h"
#include "host/core/DateTime.h"
#include "host/core/ImageInfoDataComponent.h"
#include "host/core/Platform.h"
#include "host/core/Properties.h"
#include "host/core/TemporaryDataComponent.h"
#include "host/core/Timer.h"
#include "host/core/TimestampDataComponent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

using namespace Quellmar;

namespace recording_support_test
{
	/// `pattern` with 'd' for any digit; every other character stands for itself.
	bool matchesShape(const std::string& text, const std::string& pattern)
	{
		// Equal lengths come first, so that one index is valid in both strings: "2026030" fails
		// against "dddddddd" here.
		if (text.size() != pattern.size())
			return false;
		// The cast to unsigned char is needed because std::isdigit is undefined for negative
		// values other than EOF.
		for (std::size_t i = 0; i < text.size(); ++i)
			if (pattern[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i])
				return false;
		return true;
	}

	// Copies the stream buffer to its end, since files under /proc report no usable size. If the
	// file cannot be opened the result is an empty text, which parseMeminfo() answers with false.
	std::string readMeminfo()
	{
		std::ifstream in("/proc/meminfo");
		std::ostringstream text;
		text << in.rdbuf();
		return text.str();
	}

	/// Sets TZ for the test's lifetime and restores the previous value.
	class TimezoneGuard
	{
	public:
		// The old value is copied before setenv(), which may invalidate the pointer from getenv().
		// tzset() makes the C library take up the new zone.
		explicit TimezoneGuard(const char* zone)
		{
			if (const char* old = std::getenv("TZ"))
				m_old = old, m_had = true;
			::setenv("TZ", zone, 1);
			::tzset();
		}
		~TimezoneGuard()
		{
			// A variable that was absent is removed again, because an empty TZ is not the same as
			// none.
			if (m_had)
				::setenv("TZ", m_old.c_str(), 1);
			else
				::unsetenv("TZ");
			::tzset();
		}

	private:
		std::string m_old;
		bool m_had = false;
	};
}
using namespace recording_support_test;

TEST(Timer, MeasuresFromStartAndFreezesAtStop)
{
	Timer notStarted(false);
	EXPECT_EQ(notStarted.getPassedMs(), 0.0);
	EXPECT_FALSE(notStarted.isRunning());

	Timer timer(false);
	timer.start();
	const auto begin = std::chrono::steady_clock::now();
	// begin is taken after start() and the loop ends before the reading, so the timer's span
	// encloses these 20 ms and must be at least as long.
	while (std::chrono::steady_clock::now() - begin < std::chrono::milliseconds(20))
		std::this_thread::yield();
	const double running = timer.getPassedMs();
	EXPECT_GE(running, 20.0);
	timer.stop();
	const double stopped = timer.getPassedMs();
	EXPECT_GE(stopped, running);
	std::this_thread::sleep_for(std::chrono::milliseconds(5));
	EXPECT_EQ(timer.getPassedMs(), stopped);   // frozen
	timer.stop();                              // a second stop changes nothing
	EXPECT_EQ(timer.getPassedMs(), stopped);

	// A restart measures afresh: no more than has passed since it.
	const auto restarted = std::chrono::steady_clock::now();
	// The outer span starts before this call and ends after the reading, so it encloses the
	// timer's. Had the earlier 20 ms been carried over, afresh would normally exceed it.
	timer.start();
	const double afresh = timer.getPassedMs();
	const double since = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - restarted).count();
	EXPECT_LE(afresh, since);
}

TEST(PlatformMemory, RatioMatchesTheKernelFiguresAndIsCheap)
{
	std::uint64_t total = 0, available = 0;
	// ASSERT, because a total left at 0 would make the division below meaningless.
	ASSERT_TRUE(Platform::parseMeminfo(readMeminfo(), total, available));
	const double kernel = 1.0 - static_cast<double>(available) / static_cast<double>(total);
	const Platform::MemoryInfo info = Platform::memoryInfo();
	// the cgroup figure replaces the machine's only when its limit is smaller
	if (info.total() == total)
	{
		// The two readings are taken at different moments, so a drift of one hundredth is allowed.
		EXPECT_NEAR(info.usageRatio(), kernel, 0.01);
	}
	EXPECT_GT(info.usageRatio(), 0.0);
	EXPECT_LT(info.usageRatio(), 1.0);

	// Called once per recorded frame: back-to-back calls give figures of the same moment
	// (the kernel files are read again only after a while), never a fresh zero.
	double low = 1.0, high = 0.0;
	// Keeping the extremes reduces all calls to two checks. low starts at 1.0 and high at 0.0, so
	// the first ratio between them replaces both.
	for (int i = 0; i < 100000; ++i)
	{
		const double ratio = Platform::memoryInfo().usageRatio();
		low = std::min(low, ratio);
		high = std::max(high, ratio);
	}
	EXPECT_GT(low, 0.0);
	EXPECT_LT(high, 1.0);
}

TEST(PlatformMemory, ParsesMeminfoAndHonoursTheOverride)
{
	std::uint64_t total = 0, available = 0;
	// A kB counts 1024 bytes here: 1000 kB give 1024000 and 250 kB give 256000, so the used share
	// is 1 - 256000 / 1024000 = 0.75. Counting with MemFree would give 0.99 instead.
	EXPECT_TRUE(Platform::parseMeminfo("MemTotal:       1000 kB\nMemFree: 10 kB\nMemAvailable:    250 kB\n", total, available));
	EXPECT_EQ(total, 1024000u);
	EXPECT_EQ(available, 256000u);
	EXPECT_DOUBLE_EQ(Platform::MemoryInfo(total, available).usageRatio(), 0.75);
	EXPECT_FALSE(Platform::parseMeminfo("MemTotal: 1000 kB\n", total, available));
	EXPECT_FALSE(Platform::parseMeminfo("", total, available));
	EXPECT_EQ(Platform::MemoryInfo().usageRatio(), 0.0);

	Platform::setUsageRatioOverride(0.95);
	EXPECT_DOUBLE_EQ(Platform::memoryInfo().usageRatio(), 0.95);
	// The override stays in force until it is cleared; left set, it would reach the tests that run
	// afterwards.
	Platform::setUsageRatioOverride(std::nullopt);
	EXPECT_NE(Platform::memoryInfo().usageRatio(), 0.95);
}

TEST(DateTime, DicomTextsOfAKnownMoment)
{
	struct Case
	{
		const char* zone;
		const char* date;
		const char* time;
		const char* offset;
	};
	// 2026-03-01 23:30:05.000042 UTC
	const auto moment = std::chrono::system_clock::from_time_t(1772407805) + std::chrono::microseconds(42);
	// POSIX zone texts count westwards. XST-5:30 is therefore ahead of UTC, and 23:30:05 becomes
	// 05:00:05 on the next day with "+0530"; YST8 is behind, giving 15:30:05 on the same day with
	// "-0800".
	for (const Case& c : {Case{"UTC0", "20260301", "233005.000042", "+0000"}, Case{"XST-5:30", "20260302", "050005.000042", "+0530"},
			 Case{"YST8", "20260301", "153005.000042", "-0800"}})
	{
		TimezoneGuard zone(c.zone);
		const DateTime::TimePoint point(moment);
		EXPECT_EQ(point.formatDateDicom(), c.date) << c.zone;
		EXPECT_EQ(point.formatTimeDicom(), c.time) << c.zone;
		EXPECT_EQ(point.timezone(), c.offset) << c.zone;
	}
	TimezoneGuard zone("UTC0");
	EXPECT_EQ(DateTime::TimePoint(moment).formatFileStamp(), "20260301_233005");

	const DateTime::TimePoint now;
	EXPECT_TRUE(matchesShape(now.formatDateDicom(), "dddddddd"));
	EXPECT_TRUE(matchesShape(now.formatTimeDicom(), "dddddd.dddddd"));
	EXPECT_TRUE(matchesShape(now.timezone(), "+dddd") || matchesShape(now.timezone(), "-dddd"));
}

TEST(RecordingComponents, RegisteredAndRoundTripThroughConfiguration)
{
	for (const char* id : {"TimestampDataComponent", "ImageInfoDataComponent"})
		EXPECT_TRUE(DataComponentFactory::get().isRegistered(id)) << id;

	DataComponentList list;
	// This value lies above the signed 64-bit range and is not exactly representable as a double,
	// so a detour through either type would show up after the round trip.
	list.add(std::make_unique<TimestampDataComponent>(18446744073709551000ull, 1500));
	auto& info = list.getOrCreate<ImageInfoDataComponent>();
	info.setModality(Data::Modality::Ultrasound);
	info.setDate("20260301");
	info.setTime("233005.000042");
	info.setTimezone("+0530");
	list.add(std::make_unique<TemporaryDataComponent>());

	Properties stored;
	list.configuration(&stored);
	DataComponentList restored;
	restored.configure(&stored);
	ASSERT_EQ(restored.size(), 2u);   // the temporary component is never stored
	ASSERT_NE(restored.get<TimestampDataComponent>(), nullptr);
	EXPECT_EQ(restored.get<TimestampDataComponent>()->device(), 18446744073709551000ull);
	EXPECT_EQ(restored.get<TimestampDataComponent>()->arrival(), 1500u);
	ASSERT_NE(restored.get<ImageInfoDataComponent>(), nullptr);
	EXPECT_TRUE(restored.get<ImageInfoDataComponent>()->equals(info));

	// a copy of the list leaves the temporary component out
	const DataComponentList copy(list);
	EXPECT_EQ(copy.size(), 2u);
	EXPECT_EQ(copy.get<TemporaryDataComponent>(), nullptr);
	TemporaryDataComponent temporary;
	EXPECT_EQ(temporary.id(), "");
	EXPECT_EQ(temporary.clone(), nullptr);
}
