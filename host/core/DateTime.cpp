/*
 * Turns a stored system clock moment into local-time text. Each formatter breaks the moment down
 * through localTime, so the result follows the process's time zone, and the date and time texts
 * then go through strftime. Fractions and the zone offset are computed separately.
 */
#include "host/core/DateTime.h"

#include <cstdio>
#include <ctime>

namespace Quellmar::DateTime
{
	namespace
	{
		std::tm localTime(std::chrono::system_clock::time_point time)
		{
			const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
			std::tm parts{};
			// The reentrant form fills the caller's structure instead of a static one shared
			// between threads.
			localtime_r(&seconds, &parts);
			return parts;
		}

		std::string format(const std::tm& parts, const char* pattern)
		{
			char text[64];
			const std::size_t n = std::strftime(text, sizeof text, pattern, &parts);
			return std::string(text, n);
		}
	}

	TimePoint::TimePoint() : m_time(std::chrono::system_clock::now()) {}

	TimePoint::TimePoint(std::chrono::system_clock::time_point time) : m_time(time) {}

	std::string TimePoint::formatDateDicom() const { return format(localTime(m_time), "%Y%m%d"); }

	std::string TimePoint::formatTimeDicom() const
	{
		// to_time_t truncates towards zero on some libraries: take the whole seconds by floor.
		const auto sinceEpoch = m_time.time_since_epoch();
		// For a moment 0.25 s before the epoch, floor gives -1 s and a remainder of 750000
		// microseconds; truncation would leave a negative fraction.
		const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
		const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch - seconds).count();
		const std::tm parts = localTime(std::chrono::system_clock::time_point(seconds));
		char fraction[32];
		std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micros));
		return format(parts, "%H%M%S") + fraction;
	}

	std::string TimePoint::timezone() const
	{
		const std::tm parts = localTime(m_time);
		// An offset of -12600 s becomes -210 minutes; with the sign split off, 210 prints as
		// -0330.
		long offset = (parts.tm_gmtoff / 60) % (24 * 60);   // minutes east of UTC, less than a day
		const char sign = offset < 0 ? '-' : '+';
		if (offset < 0)
			offset = -offset;
		char text[40];
		std::snprintf(text, sizeof text, "%c%02ld%02ld", sign, offset / 60, offset % 60);
		return text;
	}

	std::string TimePoint::formatFileStamp() const { return format(localTime(m_time), "%Y%m%d_%H%M%S"); }
}
