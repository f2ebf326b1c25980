#include "stream/StreamUtils.h"

#include <cerrno>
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

		/// `nanosleep` for `duration`, resumed with the remaining time after EINTR and ended
		/// early on any other error.
		void sleepFor(std::chrono::nanoseconds duration)
		{
			if (duration.count() <= 0)
				return;
			const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
			timespec request{};
			request.tv_sec = static_cast<time_t>(seconds.count());
			request.tv_nsec = static_cast<long>((duration - seconds).count());
			timespec remaining{};
			while (nanosleep(&request, &remaining) != 0)
			{
				if (errno != EINTR)
					return;
				request = remaining;
			}
		}
	}

	void spinUntil(std::chrono::steady_clock::time_point deadline)
	{
		while (std::chrono::steady_clock::now() < deadline)
			pauseHint();
	}

	void preciseSleep(std::chrono::nanoseconds duration)
	{
		const auto deadline = std::chrono::steady_clock::now() + duration;
		if (duration > preciseSleepSpinMargin)
			sleepFor(duration - preciseSleepSpinMargin);
		spinUntil(deadline);
	}
}
