/*
 * Measures the lifetime of scope objects and turns the durations into log lines. A scope notes its
 * start time and, when it ends, passes the elapsed time to its timer's record(), which updates the
 * statistics under a mutex and logs after releasing it. Scopes keep a plain pointer to the timer,
 * so the timer must outlive them.
 */
#include "host/core/LoggingTimer.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace Quellmar
{
	LoggingTimer::Scope::Scope(LoggingTimer* timer, std::chrono::milliseconds reportInterval)
		: m_timer(timer)
		, m_start(std::chrono::steady_clock::now())
		, m_reportInterval(reportInterval)
	{
	}

	// Emptying the source's pointer leaves one scope in charge, so the measurement is recorded
	// once.
	LoggingTimer::Scope::Scope(Scope&& other) noexcept
		: m_timer(std::exchange(other.m_timer, nullptr))
		, m_start(other.m_start)
		, m_reportInterval(other.m_reportInterval)
	{
	}

	LoggingTimer::Scope& LoggingTimer::Scope::operator=(Scope&& other) noexcept
	{
		if (this != &other)
		{
			// The measurement this scope was running is recorded before it is replaced.
			finish();
			m_timer = std::exchange(other.m_timer, nullptr);
			m_start = other.m_start;
			m_reportInterval = other.m_reportInterval;
		}
		return *this;
	}

	LoggingTimer::Scope::~Scope() { finish(); }

	void LoggingTimer::Scope::finish()
	{
		if (!m_timer)
			return;
		LoggingTimer* timer = std::exchange(m_timer, nullptr);
		timer->record(std::chrono::steady_clock::now() - m_start, m_reportInterval);
	}

	LoggingTimer::LoggingTimer(std::string name, std::string category, bool logEachMeasurement, Log::Level level, bool logSummary)
		: m_name(std::move(name))
		, m_category(std::move(category))
		, m_logEachMeasurement(logEachMeasurement)
		, m_level(level)
		, m_logSummary(logSummary)
	{
	}

	LoggingTimer::Scope LoggingTimer::startScopedTimer(int reportIntervalMs)
	{
		if (!(m_logEachMeasurement || m_logSummary) || !Log::isAccepted(m_level, m_category.c_str()))
			return Scope();
		// A negative interval becomes 0, which makes a summary due after every measurement.
		return Scope(this, std::chrono::milliseconds(std::max(0, reportIntervalMs)));
	}

	LoggingTimer::Statistics LoggingTimer::statistics() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_statistics;
	}

	std::uint64_t LoggingTimer::totalCount() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_totalCount;
	}

	void LoggingTimer::record(std::chrono::steady_clock::duration elapsed, std::chrono::milliseconds reportInterval)
	{
		const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
		const auto now = std::chrono::steady_clock::now();
		std::string summary;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			++m_totalCount;
			Statistics& s = m_statistics;
			// The first measurement of a window sets both bounds; compared with the initial 0, the
			// minimum would stay 0.
			s.minMs = s.count == 0 ? ms : std::min(s.minMs, ms);
			s.maxMs = s.count == 0 ? ms : std::max(s.maxMs, ms);
			s.totalMs += ms;
			++s.count;
			// The first window opens when the first measurement ends, not when the timer is built.
			if (!m_windowStarted)
			{
				m_windowStarted = true;
				m_windowStart = now;
			}
			// The interval comes from the scope that just ended. With 1000 ms and measurements of
			// 2, 4 and 6 ms ending at 0, 400 and 1000 ms, the third reports 3 calls with mean 4,
			// and a new window starts there.
			if (m_logSummary && now - m_windowStart >= reportInterval)
			{
				summary = fmt::format("{}: {} calls in {:.1f} s, mean {:.3f} ms, min {:.3f} ms, max {:.3f} ms", m_name, s.count,
					std::chrono::duration<double>(now - m_windowStart).count(), s.totalMs / static_cast<double>(s.count), s.minMs, s.maxMs);
				s = Statistics();
				m_windowStart = now;
			}
		}
		// Logging happens outside the lock, so a slow sink does not hold up other measurements and
		// a sink may read statistics(). The level is tested again because it may have changed
		// while the scope ran.
		if (m_logEachMeasurement && Log::isAccepted(m_level, m_category.c_str()))
			Log::log(m_level, m_category.c_str(), fmt::format("{}: {:.3f} ms", m_name, ms), "", -1);
		if (!summary.empty() && Log::isAccepted(m_level, m_category.c_str()))
			Log::log(m_level, m_category.c_str(), summary, "", -1);
	}
}
