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
		// Counted up by every start and stop, under the mutex (`runCount`).
		std::atomic<std::uint64_t> run{0};
		// Non-decreasing play times in seconds, the first at 0.
		std::vector<double> times;
		double meanInterval = 1.0;
		bool running = false;
		bool paused = false;
		bool looped = false;
		bool skip = false;
		bool quit = false;
		bool threadStarted = false;
		bool warnedBackwards = false;
		int next = 0;                 // the index due next
		Clock::time_point origin;     // the time at which play time 0 of this pass is due
		Clock::time_point pausedAt;

		Clock::time_point due(int index) const
		{
			return origin + std::chrono::duration_cast<Clock::duration>(Seconds(times[static_cast<std::size_t>(index)]));
		}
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
				m_state->origin = dueNext - std::chrono::duration_cast<Clock::duration>(Seconds(m_state->times[static_cast<std::size_t>(next)]));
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

	void PlaybackTimer::start(int index)
	{
		{
			std::lock_guard<std::mutex> lock(m_state->mutex);
			const int n = static_cast<int>(m_state->times.size());
			if (n == 0)
			{
				QLM_LOG_WARN(kPlaybackTimerCategory, "Cannot start playback: no time stamps.");
				return;
			}
			m_state->next = std::clamp(index, 0, n - 1);
			m_state->origin = Clock::now() - std::chrono::duration_cast<Clock::duration>(Seconds(m_state->times[static_cast<std::size_t>(m_state->next)]));
			m_state->running = true;
			m_state->paused = false;
			m_state->run.fetch_add(1);
			m_gate.open();
			if (!m_state->threadStarted)
			{
				m_state->threadStarted = true;
				m_gate.startThread([state = m_state, gate = m_gate.ref()] { run(state, gate); });
			}
		}
		m_state->cv.notify_all();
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
				if (!s.running || s.paused || n == 0)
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
				if (s.skip && index < n - 1 && now - due > Seconds(s.meanInterval))
				{
					// the newest index of this pass that is due by now
					const double played = Seconds(now - s.origin).count();
					const auto it = std::upper_bound(s.times.begin() + index, s.times.end(), played);
					index = std::max(index, static_cast<int>(it - s.times.begin()) - 1);
				}
				if (index >= n - 1)
				{
					if (s.looped)
					{
						s.origin = s.due(n - 1) + std::chrono::duration_cast<Clock::duration>(Seconds(s.meanInterval));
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
