/*
 * Checks a timer that measures scopes and logs either one summary per report interval or a line
 * for each measurement. A scope adds its duration when it is destroyed, and that is also when a
 * line may be logged, so the tests close their scopes before they look at the log.
 */
#include "host/core/LoggingTimer.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <thread>

namespace Quellmar::LoggingTimerTests
{
	using Test::LogCapture;

	TEST(LoggingTimer, SummarisesOncePerReportInterval)
	{
		LogCapture log(Log::Info);
		LoggingTimer timer("encodeFrame", "VideoEncoder", false, Log::Info, true);
		{
			auto scope = timer.startScopedTimer(100000);
			EXPECT_TRUE(scope.active());
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
		}
		// The returned scope is a temporary that dies at the end of this statement, so it counts
		// as the second call.
		timer.startScopedTimer(100000);   // a scope that ends at once
		const auto s = timer.statistics();
		EXPECT_EQ(s.count, 2u);
		EXPECT_GE(s.maxMs, 2.0);
		EXPECT_LE(s.minMs, s.maxMs);
		EXPECT_GE(s.totalMs, s.maxMs);
		EXPECT_TRUE(log.entries().empty()) << log.dump();   // interval not reached

		{
			auto scope = timer.startScopedTimer(0);   // due now: one summary, statistics start over
		}
		ASSERT_EQ(log.entries().size(), 1u);
		const auto entry = log.entries()[0];
		EXPECT_EQ(entry.level, Log::Info);
		EXPECT_EQ(entry.category, "VideoEncoder");
		// rfind with position 0 tests for a prefix; the durations after it vary from run to run.
		EXPECT_EQ(entry.message.rfind("encodeFrame: 3 calls in ", 0), 0u) << entry.message;
		// The summary clears the interval's statistics but not the total, which stays at 3.
		EXPECT_EQ(timer.statistics().count, 0u);
		EXPECT_EQ(timer.totalCount(), 3u);
	}

	TEST(LoggingTimer, EachMeasurementLoggedWhenAsked)
	{
		LogCapture log(Log::Debug);
		LoggingTimer timer("decodeFrame", "VideoDecoder", true, Log::Debug, false);
		for (int i = 0; i < 3; ++i)
			timer.startScopedTimer(0);
		EXPECT_EQ(log.entries().size(), 3u);
		for (const auto& e : log.entries())
			EXPECT_EQ(e.message.rfind("decodeFrame: ", 0), 0u);
	}

	TEST(LoggingTimer, InactiveWhileItsLevelIsNotLogged)
	{
		// The capture lets through warnings and above, so a timer logging at Info has nothing to
		// report and its scopes measure nothing.
		LogCapture log(Log::Warning);
		LoggingTimer timer("decodeFrame", "VideoDecoder", true, Log::Info, true);
		auto scope = timer.startScopedTimer(0);
		EXPECT_FALSE(scope.active());
		LoggingTimer::Scope moved = std::move(scope);
		EXPECT_FALSE(moved.active());
		EXPECT_EQ(timer.totalCount(), 0u);
		EXPECT_TRUE(log.entries().empty());
	}
}
