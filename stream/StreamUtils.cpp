#include "stream/StreamUtils.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <thread>

#include <sys/prctl.h>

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
			double mean = static_cast<double>(preciseSleepSpinMargin.count());
			double deviation = 0.0;
		};

		WakeUpLateness& threadLateness()
		{
			thread_local WakeUpLateness lateness;
			return lateness;
		}

		/// The timer slack a precise wait asks for, in nanoseconds.
		constexpr unsigned long fineTimerSlackNs = 1000;

		/// Narrows the calling thread's timer slack for the length of one wait and restores it
		/// after. The kernel may end a timed wait as late as the slack (50 µs by default) to
		/// batch wake-ups; with 1 µs a wait ends within the scheduler's own latency, so the
		/// spun part of a precise sleep can be short.
		class FineTimerSlack
		{
		public:
			FineTimerSlack()
			{
				const int previous = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
				if (previous > 0 && static_cast<unsigned long>(previous) > fineTimerSlackNs &&
					prctl(PR_SET_TIMERSLACK, fineTimerSlackNs, 0, 0, 0) == 0)
					m_previous = previous;
			}
			~FineTimerSlack()
			{
				if (m_previous > 0)
					prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(m_previous), 0, 0, 0);
			}
			FineTimerSlack(const FineTimerSlack&) = delete;
			FineTimerSlack& operator=(const FineTimerSlack&) = delete;

		private:
			int m_previous = 0;
		};

		/// Sleeps until `wakeAt` on the monotonic clock (the steady clock's), resumed after
		/// EINTR and ended early on any other error.
		void sleepUntil(std::chrono::steady_clock::time_point wakeAt)
		{
			const auto sinceEpoch = wakeAt.time_since_epoch();
			if (sinceEpoch.count() <= 0)
				return;
			const FineTimerSlack slack;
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
		// Aimed at the typical wake-up rather than the late ones: about half the sleeps wake a
		// few microseconds after the deadline (by a fraction of the deviation), the others spin
		// a few microseconds; either way the median lands within microseconds of the deadline.
		const double margin = lateness.mean - 0.5 * lateness.deviation + 5000.0;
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

	void useFineTimerSlack()
	{
		const int current = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
		if (current > 0 && static_cast<unsigned long>(current) > fineTimerSlackNs)
			prctl(PR_SET_TIMERSLACK, fineTimerSlackNs, 0, 0, 0);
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
