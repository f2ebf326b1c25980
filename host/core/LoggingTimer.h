#pragma once

#include "host/core/Log.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace Quellmar
{
	/// Times a recurring piece of work and reports it to the log.
	///
	/// Each `startScopedTimer` returns a scope that measures the time until it is destroyed. With
	/// `logEachMeasurement` every measurement is logged; with `logSummary` the timer collects the
	/// measurements and, once the report interval given to `startScopedTimer` has passed since
	/// the last report, logs one summary line (count, mean, minimum, maximum) and starts over.
	/// Messages go out at the timer's level under its category.
	///
	/// While the log does not accept the timer's level and category, `startScopedTimer` returns an
	/// inactive scope: no clock is read and nothing is recorded. Thread-safe.
	class LoggingTimer
	{
	public:
		/// The measuring scope; movable, not copyable. Recording happens in the destructor.
		class Scope
		{
		public:
			Scope() = default;
			Scope(Scope&& other) noexcept;
			Scope& operator=(Scope&& other) noexcept;
			Scope(const Scope&) = delete;
			Scope& operator=(const Scope&) = delete;
			~Scope();

			/// True when the scope measures (the timer's level was accepted at its start).
			bool active() const { return m_timer != nullptr; }

		private:
			friend class LoggingTimer;
			Scope(LoggingTimer* timer, std::chrono::milliseconds reportInterval);
			void finish();

			LoggingTimer* m_timer = nullptr;
			std::chrono::steady_clock::time_point m_start;
			std::chrono::milliseconds m_reportInterval{0};
		};

		/// Summary of the measurements since the last report.
		struct Statistics
		{
			std::uint64_t count = 0;
			double totalMs = 0.0;
			double minMs = 0.0;
			double maxMs = 0.0;
		};

		/// `name` labels the timed work ("encodeFrame"), `category` is the log category
		/// ("VideoEncoder").
		LoggingTimer(std::string name, std::string category, bool logEachMeasurement = false, Log::Level level = Log::Info,
			bool logSummary = true);
		LoggingTimer(const LoggingTimer&) = delete;
		LoggingTimer& operator=(const LoggingTimer&) = delete;

		/// Starts a measurement; a summary is due once `reportIntervalMs` milliseconds have passed
		/// since the previous report (or since the first measurement).
		Scope startScopedTimer(int reportIntervalMs);

		/// The measurements collected since the last report.
		Statistics statistics() const;
		/// Measurements recorded in total (reports do not reset it).
		std::uint64_t totalCount() const;

		const std::string& name() const { return m_name; }
		const std::string& category() const { return m_category; }
		Log::Level level() const { return m_level; }

	private:
		void record(std::chrono::steady_clock::duration elapsed, std::chrono::milliseconds reportInterval);

		const std::string m_name;
		const std::string m_category;
		const bool m_logEachMeasurement;
		const Log::Level m_level;
		const bool m_logSummary;

		mutable std::mutex m_mutex;
		Statistics m_statistics;
		std::uint64_t m_totalCount = 0;
		bool m_windowStarted = false;
		std::chrono::steady_clock::time_point m_windowStart;
	};
}
