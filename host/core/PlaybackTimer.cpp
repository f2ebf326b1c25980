#include "host/core/PlaybackTimer.h"

#include "host/core/Log.h"
#include "host/core/ThreadName.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <optional>

namespace Quellmar::Threading
{
	namespace
	{
		constexpr const char* kPlaybackTimerCategory = "Core.Threading.PlaybackTimer";
		using Clock = std::chrono::steady_clock;
		using Seconds = std::chrono::duration<double>;
	}

	struct PlaybackTimer::State
	{
		mutable std::mutex mutex;
		std::condition_variable cv;
		Callback callback;
		TestHook testHook;
		// Counted up by every start, rewind and stop, under the mutex (`runCount`).
		std::atomic<std::uint64_t> run{0};
		// Non-decreasing play times in seconds, the first at 0.
		std::vector<double> times;
		double meanInterval = 1.0;
		// Divides the play times: play time t of this pass is due at origin + t / speed.
		double speed = 1.0;
		bool running = false;
		bool paused = false;
		// The starts and rewinds between their two steps: no index is taken meanwhile.
		int turning = 0;
		bool looped = false;
		bool skip = false;
		bool quit = false;
		bool threadStarted = false;
		bool warnedBackwards = false;
		int next = 0;                 // the index due next
		Clock::time_point origin;     // the time at which play time 0 of this pass is due
		Clock::time_point pausedAt;

		/// Play seconds as clock time at the current speed.
		Clock::duration atSpeed(double playSeconds) const { return std::chrono::duration_cast<Clock::duration>(Seconds(playSeconds / speed)); }
		Clock::time_point due(int index) const { return origin + atSpeed(times[static_cast<std::size_t>(index)]); }
	};

	PlaybackTimer::PlaybackTimer()
		: m_state(std::make_shared<State>())
	{
	}

	PlaybackTimer::~PlaybackTimer()
	{
		{
			std::lock_guard<std::mutex> lock(m_state->mutex);
			m_state->quit = true;
			m_state->running = false;
		}
		m_state->cv.notify_all();
		// The gate goes next: it waits for a callback under way on another thread and for the thread,
		// or, destroyed from the callback itself, leaves the thread to end by itself (it holds the
		// state it reads).
	}

	void PlaybackTimer::setCallback(Callback callback)
	{
		std::lock_guard<std::mutex> lock(m_state->mutex);
		m_state->callback = std::move(callback);
	}

	void PlaybackTimer::setRangeTimestamps(const std::vector<double>& seconds, bool relativeToFirst)
	{
		// The schedule uses the differences only; a step backwards or an invalid step counts
		// as no step at all.
		std::vector<double> times;
		times.reserve(seconds.size());
		// A time that is not a number is skipped: the next step is measured from the last valid one.
		bool backwards = false;
		double total = 0.0;
		std::optional<double> last;
		for (const double time : seconds)
		{
			if (!std::isfinite(time))
				backwards = true;
			else
			{
				if (last)
				{
					const double step = time - *last;
					if (step > 0.0)
						total += step;
					else if (step < 0.0)
						backwards = true;
				}
				last = time;
			}
			times.push_back(total);
		}
		(void)relativeToFirst;

		bool warn = false;
		{
			std::lock_guard<std::mutex> lock(m_state->mutex);
			if (backwards && !m_state->warnedBackwards)
				warn = m_state->warnedBackwards = true;
			const int n = static_cast<int>(times.size());
			m_state->meanInterval = (n >= 2 && total > 0.0) ? total / (n - 1) : 1.0;
			if (m_state->running && n > 0)
			{
				// keep the position: the frame due next stays due at the same moment
				const int next = std::min(m_state->next, n - 1);
				const Clock::time_point dueNext = m_state->due(std::min(m_state->next, static_cast<int>(m_state->times.size()) - 1));
				m_state->times = std::move(times);
				m_state->next = next;
				m_state->origin = dueNext - m_state->atSpeed(m_state->times[static_cast<std::size_t>(next)]);
			}
			else
			{
				m_state->times = std::move(times);
				if (n == 0)
				{
					m_state->running = false;
					m_state->paused = false;
				}
			}
		}
		m_state->cv.notify_all();
		if (warn)
			QLM_LOG_WARN(kPlaybackTimerCategory, "Time stamps go backwards or are invalid; such frames are played at once.");
	}

	int PlaybackTimer::rangeSize() const
	{
		std::lock_guard<std::mutex> lock(m_state->mutex);
		return static_cast<int>(m_state->times.size());
	}

	void PlaybackTimer::start(int index) { beginPass(index, /*keepPause*/ false, /*onlyWhenRunning*/ false, {}); }

	bool PlaybackTimer::rewind(int index, const std::function<void()>& atTurn)
	{
		return beginPass(index, /*keepPause*/ true, /*onlyWhenRunning*/ true, atTurn);
	}

	bool PlaybackTimer::beginPass(int index, bool keepPause, bool onlyWhenRunning, const std::function<void()>& atTurn)
	{
		std::uint64_t turn = 0;
		{
			std::lock_guard<std::mutex> lock(m_state->mutex);
			if (m_state->times.empty())
			{
				if (!onlyWhenRunning)
					QLM_LOG_WARN(kPlaybackTimerCategory, "Cannot start playback: no time stamps.");
				return false;
			}
			if (onlyWhenRunning && !m_state->running)
				return false;
			// A callback whose index was taken and that has not passed the gate yet is dropped, and
			// none is taken until the new pass begins (so the timer never stops itself meanwhile).
			turn = m_state->run.fetch_add(1) + 1;
			++m_state->turning;
		}
		// The old pass ends as at a stop: a callback under way on another thread is waited for (on
		// the timer's own thread, inside its callback, this returns at once).
		m_gate.close();
		if (atTurn)
			atTurn();
		{
			std::lock_guard<std::mutex> lock(m_state->mutex);
			--m_state->turning;
			// A stop or a start made meanwhile came after this one began: it decides.
			if (m_state->run.load() != turn)
			{
				m_state->cv.notify_all();
				return false;
			}
			const int n = static_cast<int>(m_state->times.size());
			if (n == 0)
			{
				m_state->running = false;
				m_state->paused = false;
				m_state->cv.notify_all();
				return false;
			}
			const Clock::time_point now = Clock::now();
			const bool paused = keepPause && m_state->running && m_state->paused;
			m_state->next = std::clamp(index, 0, n - 1);
			m_state->origin = now - m_state->atSpeed(m_state->times[static_cast<std::size_t>(m_state->next)]);
			m_state->pausedAt = now;
			m_state->running = true;
			m_state->paused = paused;
			m_gate.open();
			if (!m_state->threadStarted)
			{
				m_state->threadStarted = true;
				m_gate.startThread([state = m_state, gate = m_gate.ref()] { run(state, gate); });
			}
		}
		m_state->cv.notify_all();
		return true;
	}

	void PlaybackTimer::stop()
	{
		{
			std::lock_guard<std::mutex> lock(m_state->mutex);
			m_state->running = false;
			m_state->paused = false;
			m_state->run.fetch_add(1);
		}
		m_state->cv.notify_all();
		// No callback starts from here on; one under way is waited for (see the class comment).
		m_gate.close();
	}

	void PlaybackTimer::pause()
	{
		std::lock_guard<std::mutex> lock(m_state->mutex);
		if (!m_state->running || m_state->paused)
			return;
		m_state->paused = true;
		m_state->pausedAt = Clock::now();
	}

	void PlaybackTimer::resume()
	{
		{
			std::lock_guard<std::mutex> lock(m_state->mutex);
			if (!m_state->running || !m_state->paused)
				return;
			m_state->paused = false;
			m_state->origin += Clock::now() - m_state->pausedAt;
		}
		m_state->cv.notify_all();
	}

	bool PlaybackTimer::isRunning() const
	{
		std::lock_guard<std::mutex> lock(m_state->mutex);
		return m_state->running;
	}

	bool PlaybackTimer::isPaused() const
	{
		std::lock_guard<std::mutex> lock(m_state->mutex);
		return m_state->running && m_state->paused;
	}

	bool PlaybackTimer::isLooped() const
	{
		std::lock_guard<std::mutex> lock(m_state->mutex);
		return m_state->looped;
	}

	void PlaybackTimer::setLooped(bool looped)
	{
		std::lock_guard<std::mutex> lock(m_state->mutex);
		m_state->looped = looped;
	}

	bool PlaybackTimer::skipDelayedFrames() const
	{
		std::lock_guard<std::mutex> lock(m_state->mutex);
		return m_state->skip;
	}

	void PlaybackTimer::setSkipDelayedFrames(bool skip)
	{
		std::lock_guard<std::mutex> lock(m_state->mutex);
		m_state->skip = skip;
	}

	bool PlaybackTimer::setSpeed(double speed)
	{
		if (!std::isfinite(speed) || !(speed > 0.0))
			return false;
		{
			std::lock_guard<std::mutex> lock(m_state->mutex);
			if (m_state->running)
			{
				// What was played by now (by the pause, when paused) stays played; the rest of the
				// range, the wait for the frame due next included, goes at the new speed.
				const Clock::time_point reference = m_state->paused ? m_state->pausedAt : Clock::now();
				const double played = Seconds(reference - m_state->origin).count() * m_state->speed;
				m_state->speed = speed;
				m_state->origin = reference - m_state->atSpeed(played);
			}
			else
				m_state->speed = speed;
		}
		m_state->cv.notify_all();
		return true;
	}

	double PlaybackTimer::speed() const
	{
		std::lock_guard<std::mutex> lock(m_state->mutex);
		return m_state->speed;
	}

	std::uint64_t PlaybackTimer::runCount() const { return m_state->run.load(); }

	void PlaybackTimer::setHookForTesting(TestHook hook)
	{
		std::lock_guard<std::mutex> lock(m_state->mutex);
		m_state->testHook = std::move(hook);
	}

	void PlaybackTimer::run(const std::shared_ptr<State>& statePtr, const CallbackGate::Ref& gate)
	{
		State& s = *statePtr;
		try
		{
			setCurrentThreadName("PlaybackTimer");
			std::unique_lock<std::mutex> lock(s.mutex);
			while (!s.quit && !CallbackGate::threadEnded())
			{
				const int n = static_cast<int>(s.times.size());
				if (!s.running || s.paused || s.turning > 0 || n == 0)
				{
					s.cv.wait(lock);
					continue;
				}
				const Clock::time_point due = s.due(s.next);
				const Clock::time_point now = Clock::now();
				if (now < due)
				{
					s.cv.wait_until(lock, due);
					continue;    // the schedule may have changed meanwhile
				}

				int index = s.next;
				if (s.skip && index < n - 1 && now - due > s.atSpeed(s.meanInterval))
				{
					// the newest index of this pass that is due by now
					const double played = Seconds(now - s.origin).count() * s.speed;
					const auto it = std::upper_bound(s.times.begin() + index, s.times.end(), played);
					index = std::max(index, static_cast<int>(it - s.times.begin()) - 1);
				}
				if (index >= n - 1)
				{
					if (s.looped)
					{
						s.origin = s.due(n - 1) + s.atSpeed(s.meanInterval);
						s.next = 0;
					}
					else
					{
						s.running = false;    // stops itself after the last index
						s.next = 0;
					}
				}
				else
					s.next = index + 1;

				// The callback belongs to this run: one that another start or a stop ended before
				// the callback passed the gate is dropped (the last index of a pass included, for
				// which the timer is no longer running).
				const std::uint64_t run = s.run.load();
				Callback callback = s.callback;
				TestHook hook = s.testHook;
				lock.unlock();
				if (hook)
					hook(index, false);
				{
					// Refused once the timer was stopped meanwhile; dropped once another run began.
					// Inside the pass, a stop waits for the callback. The callback may destroy the
					// timer: afterwards only the state this thread holds is touched.
					CallbackGate::Pass pass(gate);
					const bool ofThisRun = pass && s.run.load() == run;
					try
					{
						if (ofThisRun && hook)
							hook(index, true);
						if (ofThisRun && callback)
							callback(index);
					}
					catch (const std::exception& e)
					{
						QLM_LOG_ERROR(kPlaybackTimerCategory, std::string("Caught unhandled exception in playback callback: ") + e.what());
					}
					catch (...)
					{
						QLM_LOG_ERROR(kPlaybackTimerCategory, "Caught unhandled exception in playback callback.");
					}
				}
				callback = nullptr;
				hook = nullptr;
				lock.lock();
			}
		}
		catch (const std::exception& e)
		{
			QLM_LOG_ERROR("Core.Threading.StoppableThread", std::string("Caught unhandled exception in thread: ") + e.what());
		}
		catch (...)
		{
			QLM_LOG_ERROR("Core.Threading.StoppableThread", "Caught unhandled exception in thread.");
		}
	}
}
