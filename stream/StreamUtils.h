#pragma once

#include <chrono>

namespace Quellmar::StreamUtils
{
	/// Sleeps for `duration` and wakes within microseconds of the deadline.
	///
	/// The deadline is taken on the steady clock. The time up to the calling thread's spin
	/// margin (`spinMargin()`) before the deadline is slept with `clock_nanosleep` on the
	/// monotonic clock (resumed after signal interruptions, with the thread's timer slack
	/// narrowed to 1 µs for that wait); the rest is spent spinning on
	/// the steady clock with a processor pause hint between reads. A zero or negative
	/// duration returns after one clock reading.
	void preciseSleep(std::chrono::nanoseconds duration);

	/// Upper bound of the spin margin, and the margin a thread starts with: sleeps of this
	/// length or less only spin.
	constexpr std::chrono::nanoseconds preciseSleepSpinMargin{200000};
	/// Lower bound of the spin margin.
	constexpr std::chrono::nanoseconds preciseSleepMinimumSpinMargin{10000};

	/// How long before a deadline the calling thread's sleeps end so that the rest can be
	/// spun. It follows how late the thread's sleeps have woken so far (mean lateness less
	/// half its mean deviation, plus 5 µs, bounded by the two constants above): a sleep spins
	/// a few microseconds instead of the whole bound, and one that wakes later than usual is
	/// late by about the deviation.
	std::chrono::nanoseconds spinMargin();

	/// Tells the calling thread's margin that a sleep meant to end at `planned` returned at
	/// `woke`. `preciseSleep` does this itself; other sleeps that end in a spin (with a
	/// timed wait, say) call it after a wait that ran out its time.
	void noteWakeUp(std::chrono::steady_clock::time_point planned, std::chrono::steady_clock::time_point woke);

	/// Narrows the calling thread's timer slack to 1 µs for good (when it is wider): its timed
	/// waits then end within the scheduler's latency instead of up to 50 µs late, and the spun
	/// part of its precise waits (the spin margin, learned from that lateness) stays short.
	/// For threads whose waits keep a schedule, such as stream workers.
	void useFineTimerSlack();

	/// Spins on the steady clock (with a processor pause hint between reads) until `deadline`.
	void spinUntil(std::chrono::steady_clock::time_point deadline);
}
