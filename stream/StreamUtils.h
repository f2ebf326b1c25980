#pragma once

#include <chrono>

namespace Quellmar::StreamUtils
{
	/// Sleeps for `duration` and wakes within microseconds of the deadline.
	///
	/// The deadline is taken on the steady clock. Durations above 200 µs are first slept
	/// with `nanosleep` for all but the last 200 µs (resumed after signal interruptions);
	/// the rest is spent spinning on the steady clock with a processor pause hint between
	/// reads. A zero or negative duration returns after one clock reading.
	void preciseSleep(std::chrono::nanoseconds duration);

	/// Margin before the deadline at which `preciseSleep` stops sleeping and starts spinning.
	constexpr std::chrono::nanoseconds preciseSleepSpinMargin{200000};

	/// Spins on the steady clock (with a processor pause hint between reads) until `deadline`.
	void spinUntil(std::chrono::steady_clock::time_point deadline);
}
