#pragma once

#include "host/core/CallbackGate.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Quellmar::Threading
{
	/// The frame clock of playback: calls back with the index of the frame that is due, on a
	/// thread of its own, at the times of a range given in seconds.
	///
	/// - `setRangeTimestamps` gives one time per frame. Frame i is due `(times[i] - times[start]) /
	///   speed` seconds after `start(start)`; a time that goes backwards (or is not a number) makes
	///   its frame due at once after the previous one (warned once per timer).
	/// - The speed (1 at first) divides the play times. A change is taken at once, also while
	///   playing or paused: what was played stays played, the rest of the range (the wait for the
	///   frame due next included) goes at the new speed.
	/// - Looping (off at first): after the last index the timer goes on at index 0, one mean
	///   frame interval after the last frame (one second for a range of one frame). Without
	///   looping the timer stops itself after the last callback has been made: it is not
	///   running any more during that callback and afterwards.
	/// - Skipping of delayed frames (off at first): when a frame is due more than one mean
	///   interval ago, the timer jumps to the newest due index of the current pass; without it
	///   every index is called back in order, late ones at once.
	/// - `pause` holds the schedule, `resume` shifts it by the time spent paused.
	/// - `stop` waits for a running callback (unless it is called on the timer's thread, or the
	///   callback asked for an end it may be waiting for), also for the last one of a pass played
	///   once (when the timer is not running any more), and no callback starts after it has
	///   returned. Every callback belongs to the run (`runCount`) in which its index was taken: one
	///   that had not yet passed the gate when a stop or another start came is dropped, so that it
	///   never reaches the next run.
	/// - `start` and `rewind` begin a new pass the same way: the old pass's gate is closed, a
	///   callback under way is waited for as by `stop` (one whose index was taken and that has not
	///   passed the gate is dropped), and only then does the new pass begin. No callback of the old
	///   pass comes after either has returned (but for the callback that calls it, on the timer's
	///   own thread, which goes on after it has returned).
	///
	/// The thread is made at the first `start` and lives as long as the timer. Every call is
	/// thread-safe; the callback runs with no lock of the timer held, through the timer's callback
	/// gate: it may call back into the timer, stop it, or destroy it (docs/architecture.md, "Ending
	/// an owner from its own callback"); destroyed there, the timer leaves its thread to end by
	/// itself. An exception escaping the callback is logged and playback goes on.
	class PlaybackTimer
	{
	public:
		using Callback = std::function<void(int index)>;

		PlaybackTimer();
		/// Stops the timer and ends its thread.
		~PlaybackTimer();
		PlaybackTimer(const PlaybackTimer&) = delete;
		PlaybackTimer& operator=(const PlaybackTimer&) = delete;

		/// The function called with each due index; set it before `start`.
		void setCallback(Callback callback);

		/// One time per frame in seconds. With `relativeToFirst` the times are taken relative to
		/// the first one; otherwise as given (the schedule only uses their differences, so both
		/// give the same timing). A running timer keeps its position, clamped to the new range.
		void setRangeTimestamps(const std::vector<double>& seconds, bool relativeToFirst);
		/// Number of frames in the range.
		int rangeSize() const;

		/// Starts (or restarts) playback at `index` (clamped to the range), which is due at once: a
		/// new pass (see the class description). An empty range is refused with a warning. Clears a
		/// pause. A stop or another start made meanwhile on another thread wins.
		void start(int index = 0);
		/// Moves a running timer, paused or not, to `index` (clamped), as `start` does, but keeps a
		/// pause: paused, `index` is due at once when the timer is resumed. `atTurn` (may be empty)
		/// runs on the calling thread between the passes, when no callback of either runs. False,
		/// and nothing done, when the timer is not running (stopped, or stopped by itself as it
		/// took the last index of a pass played once) or when a stop or a start made meanwhile on
		/// another thread came first.
		bool rewind(int index, const std::function<void()>& atTurn = {});
		/// Stops playback; see the class description.
		void stop();
		/// Holds the schedule; ignored unless running and not paused.
		void pause();
		/// Goes on after a pause; ignored unless paused.
		void resume();

		bool isRunning() const;
		bool isPaused() const;
		bool isLooped() const;
		void setLooped(bool looped);
		bool skipDelayedFrames() const;
		void setSkipDelayedFrames(bool skip);
		/// The speed the play times are divided by (see the class description). Values that are not
		/// finite and positive are refused (false) and change nothing.
		bool setSpeed(double speed);
		double speed() const;

		/// The run under way, counted up by every start, rewind and stop. A callback belongs to the
		/// run in which the timer took its index.
		std::uint64_t runCount() const;

		/// For tests only: called on the timer's thread, with no lock of the timer held, for every
		/// index taken: once right after the timer took it (`inPass` false, before the callback's
		/// pass of the gate), and once inside that pass just before the callback (`inPass` true).
		/// It takes effect from the next index taken; null, the default, calls nothing.
		using TestHook = std::function<void(int index, bool inPass)>;
		void setHookForTesting(TestHook hook);

	private:
		struct State;
		/// `start` and `rewind`: see there; `keepPause` and `onlyWhenRunning` tell them apart.
		bool beginPass(int index, bool keepPause, bool onlyWhenRunning, const std::function<void()>& atTurn);
		static void run(const std::shared_ptr<State>& state, const CallbackGate::Ref& gate);

		std::shared_ptr<State> m_state;    // shared with the thread
		/// The gate of the callbacks; owns the thread (destroyed first: the thread is ended then).
		CallbackGate m_gate{"Playback timer"};
	};
}
