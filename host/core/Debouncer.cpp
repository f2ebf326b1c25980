/*
 * Limits how often a function runs by separating the request from the call. A request sets a
 * pending flag in a shared state, and arm starts a timer for whatever is left of the interval
 * since the last start. Either fire or callNow then clears the flag, records the start and calls
 * the function with the mutex released. Callbacks hold the state weakly, and a generation number
 * tells the current timer from superseded ones.
 */
#include "host/core/Debouncer.h"

#include "host/core/Log.h"
#include "host/core/QtHelpers.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>
#include <string>

namespace Quellmar
{
	namespace
	{
		const char* const kDebouncerCategory = "Debouncer";
		using Clock = std::chrono::steady_clock;

		void logError(const std::string& message)
		{
			if (Log::isAccepted(Log::Error, kDebouncerCategory))
				Log::log(Log::Error, kDebouncerCategory, message, "", -1);
		}

		// Guards the division in period: zero would give an endless interval, a negative rate a
		// negative one.
		bool validLimit(double callsPerSecond) { return std::isfinite(callsPerSecond) && callsPerSecond > 0.0; }
	}

	struct Debouncer::State
	{
		std::function<void()> function;
		mutable std::mutex mutex;
		double limit = 1.0;
		bool alive = true;
		bool pending = false;                 ///< a call was asked for and has not started yet
		unsigned long long generation = 0;    ///< a timer armed under another generation is stale
		bool haveLast = false;
		Clock::time_point lastStart;

		Clock::duration period() const
		{
			return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / limit));
		}

		/// Starts the function; the caller has taken `pending` and set `lastStart` under the mutex.
		void call()
		{
			// Exceptions end here, since these calls are usually made from a timer callback and
			// would otherwise escape into Qt's event loop.
			try
			{
				if (function)
					function();
			}
			catch (const std::exception& e)
			{
				logError(std::string("Unhandled exception in debounced call: ") + e.what());
			}
			catch (...)
			{
				logError("Unhandled exception in debounced call.");
			}
		}

		/// GUI thread: arms a timer for the pending call at the earliest moment the limit allows.
		static void arm(const std::weak_ptr<State>& weak)
		{
			// The strong reference keeps the state and its mutex alive until this function
			// returns, even if the debouncer lets go of it meanwhile.
			auto state = weak.lock();
			if (!state)
				return;
			unsigned long long generation = 0;
			long long delayMs = 0;
			{
				std::lock_guard<std::mutex> lock(state->mutex);
				if (!state->alive || !state->pending)
					return;
				// Makes a timer armed earlier for the same pending call stale, so after a change
				// of limit the newest timer alone can make the call.
				generation = ++state->generation;
				if (state->haveLast)
				{
					const auto wait = state->lastStart + state->period() - Clock::now();
					// Rounded up so the timer is not set short: at 30 calls per second and 10 ms
					// after the last start, 23.33 ms remain and the timer gets 24. If the interval
					// has already passed, the delay stays 0.
					if (wait > Clock::duration::zero())
						delayMs = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
				}
			}
			// The cap of one day, 86,400,000 ms, keeps the conversion to int in range.
			QTimer::singleShot(static_cast<int>(std::min<long long>(delayMs, 24LL * 3600 * 1000)), Qt::PreciseTimer,
				QCoreApplication::instance(), [weak, generation] { fire(weak, generation); });
		}

		/// GUI thread: the timer of `generation` expired.
		static void fire(const std::weak_ptr<State>& weak, unsigned long long generation)
		{
			auto state = weak.lock();
			if (!state)
				return;
			{
				std::lock_guard<std::mutex> lock(state->mutex);
				if (!state->alive || !state->pending || generation != state->generation)
					return;
				const auto now = Clock::now();
				if (state->haveLast && now < state->lastStart + state->period())
				{
					// A timer that woke early: wait for the rest.
					state->generation++;
					const auto rest = std::chrono::ceil<std::chrono::milliseconds>(state->lastStart + state->period() - now).count();
					const auto next = state->generation;
					QTimer::singleShot(static_cast<int>(rest), Qt::PreciseTimer, QCoreApplication::instance(),
						[weak, next] { fire(weak, next); });
					return;
				}
				// Cleared before the function starts, so a request made while it runs counts as
				// new and schedules another call instead of being absorbed.
				state->pending = false;
				state->haveLast = true;
				state->lastStart = now;
			}
			// The mutex is free again here; the function may itself call run, setFpsLimit or
			// isPending, which would deadlock otherwise.
			state->call();
		}

		/// GUI thread: a call asked for without the limit.
		static void callNow(const std::weak_ptr<State>& weak)
		{
			auto state = weak.lock();
			if (!state)
				return;
			{
				std::lock_guard<std::mutex> lock(state->mutex);
				if (!state->alive || !state->pending)
					return;  // a timer's call that started after the request served it
				state->pending = false;
				// A timer armed for the request taken here may still be running; under the old
				// generation it could serve a later request.
				state->generation++;
				state->haveLast = true;
				state->lastStart = Clock::now();
			}
			state->call();
		}
	};

	Debouncer::Debouncer(std::function<void()> function, double callsPerSecond, bool mainThread)
		: m_state(std::make_shared<State>())
	{
		m_state->function = std::move(function);
		if (validLimit(callsPerSecond))
			m_state->limit = callsPerSecond;
		else
			logError("Invalid call rate " + std::to_string(callsPerSecond) + ", using 1 call per second.");
		if (!mainThread)
			logError("Debounced calls run on the main thread only.");
	}

	Debouncer::~Debouncer()
	{
		// A callback may hold the state beyond this object's life, so the cancellation is written
		// into the state, where arm, fire and callNow check it.
		std::lock_guard<std::mutex> lock(m_state->mutex);
		m_state->alive = false;
		m_state->pending = false;
		m_state->generation++;
	}

	void Debouncer::run(bool immediately)
	{
		// Without an application object there is no event loop to run a timer, so the limit is not
		// applied, though the start is still recorded.
		if (!QCoreApplication::instance())
		{
			{
				std::lock_guard<std::mutex> lock(m_state->mutex);
				if (!m_state->alive)
					return;
				m_state->pending = false;
				m_state->haveLast = true;
				m_state->lastStart = Clock::now();
			}
			m_state->call();
			return;
		}

		std::weak_ptr<State> weak = m_state;
		{
			std::lock_guard<std::mutex> lock(m_state->mutex);
			if (!m_state->alive)
				return;
			// An immediate request passes this test even when a call is pending, and callNow then
			// consumes the shared flag for both.
			if (m_state->pending && !immediately)
				return;  // coalesces into the pending call, which has not started yet
			m_state->pending = true;
		}
		if (immediately)
		{
			if (QtHelpers::isMainThread())
				State::callNow(weak);
			else
				QtHelpers::runOnMainThread([weak] { State::callNow(weak); });
			return;
		}
		QtHelpers::runOnMainThread([weak] { State::arm(weak); });
	}

	void Debouncer::setFpsLimit(double callsPerSecond)
	{
		if (!validLimit(callsPerSecond))
		{
			logError("Invalid call rate " + std::to_string(callsPerSecond) + " refused.");
			return;
		}
		bool reschedule = false;
		{
			std::lock_guard<std::mutex> lock(m_state->mutex);
			m_state->limit = callsPerSecond;
			// The decision is taken under the lock but acted on after its release, because arm
			// locks the same non-recursive mutex.
			reschedule = m_state->pending && m_state->alive;
		}
		if (reschedule && QCoreApplication::instance())
		{
			std::weak_ptr<State> weak = m_state;
			QtHelpers::runOnMainThread([weak] { State::arm(weak); });
		}
	}

	double Debouncer::fpsLimit() const
	{
		std::lock_guard<std::mutex> lock(m_state->mutex);
		return m_state->limit;
	}

	bool Debouncer::isPending() const
	{
		std::lock_guard<std::mutex> lock(m_state->mutex);
		return m_state->pending;
	}
}
