#include "stream/StreamUtils.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <thread>

namespace Quellmar::StreamUtils
{
	namespace
	{
		inline void pauseHint()
		{
#if defined(__x86_64__) || defined(__i386__)
			__builtin_ia32_pause();
#elif defined(__aarch64__)
			asm volatile("yield");
#else
			std::this_thread::yield();
#endif
		}

		/// Lateness of the calling thread's sleeps, as a smoothed mean and mean deviation in
		/// nanoseconds (the estimator of network round-trip times). It starts where the margin
		/// is the full bound.
		struct WakeUpLateness
		{
			double mean = 60000.0;
			double deviation = 40000.0;
		};

		WakeUpLateness& threadLateness()
		{
			thread_local WakeUpLateness lateness;
			return lateness;
		}

		/// Sleeps until `wakeAt` on the monotonic clock (the steady clock's), resumed after
		/// EINTR and ended early on any other error.
		void sleepUntil(std::chrono::steady_clock::time_point wakeAt)
		{
			const auto sinceEpoch = wakeAt.time_since_epoch();
			if (sinceEpoch.count() <= 0)
				return;
			const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
			timespec request{};
			request.tv_sec = static_cast<time_t>(seconds.count());
			request.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds).count());
			while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &request, nullptr) == EINTR)
			{
			}
		}
	}

	std::chrono::nanoseconds spinMargin()
	{
		const WakeUpLateness& lateness = threadLateness();
		const double margin = lateness.mean + 4.0 * lateness.deviation + 5000.0;
		const double bounded = std::clamp(margin, static_cast<double>(preciseSleepMinimumSpinMargin.count()),
										  static_cast<double>(preciseSleepSpinMargin.count()));
		return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(bounded));
	}

	void noteWakeUp(std::chrono::steady_clock::time_point planned, std::chrono::steady_clock::time_point woke)
	{
		// One wake-up delayed by a long preemption must not hold the margin at its bound for long.
		const double late = std::clamp(static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(woke - planned).count()), 0.0,
									   2.0 * static_cast<double>(preciseSleepSpinMargin.count()));
		WakeUpLateness& lateness = threadLateness();
		const double error = late - lateness.mean;
		lateness.mean += error / 8.0;
		lateness.deviation += (std::fabs(error) - lateness.deviation) / 4.0;
	}

	void spinUntil(std::chrono::steady_clock::time_point deadline)
	{
		while (std::chrono::steady_clock::now() < deadline)
			pauseHint();
	}

	void preciseSleep(std::chrono::nanoseconds duration)
	{
		const auto deadline = std::chrono::steady_clock::now() + duration;
		const std::chrono::nanoseconds margin = spinMargin();
		if (duration > margin)
		{
			const auto wakeAt = deadline - margin;
			sleepUntil(wakeAt);
			noteWakeUp(wakeAt, std::chrono::steady_clock::now());
		}
		spinUntil(deadline);
	}
}
