#pragma once

#include <chrono>
#include <mutex>

namespace Quellmar
{
	/// Measures elapsed wall time on the steady clock.
	///
	/// `getPassedMs` gives the milliseconds since the last `start`: while running up to now,
	/// after `stop` up to the stop. A timer that never ran gives 0. Thread-safe.
	class Timer
	{
	public:
		/// `startNow`: start measuring at construction.
		explicit Timer(bool startNow = true);

		/// (Re)starts the measurement at the current time.
		void start();
		/// Freezes the elapsed time; a stopped or never started timer is left as it is.
		void stop();
		bool isRunning() const;
		/// Elapsed milliseconds, with sub-millisecond resolution.
		double getPassedMs() const;

	private:
		using Clock = std::chrono::steady_clock;
		mutable std::mutex m_mutex;
		Clock::time_point m_start{};
		Clock::time_point m_stop{};
		bool m_running = false;
	};
}
