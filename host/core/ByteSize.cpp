/*
 * Formats a byte count by scaling it to a unit and rounding to whole tenths before printing.
 */
#include "host/core/ByteSize.h"

#include <cmath>
#include <cstdio>

namespace Quellmar
{
	std::string ByteSize::toString(std::uint64_t bytes)
	{
		if (bytes < 1024)
			return std::to_string(bytes) + " B";

		static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
		constexpr int unitCount = sizeof(units) / sizeof(units[0]);
		int unit = 0;
		double value = static_cast<double>(bytes) / 1024.0;
		while (unit + 1 < unitCount && value >= 1024.0)
		{
			value /= 1024.0;
			++unit;
		}
		// Tenths, rounded half up; 1023.95 and above would print as "1024.0" in this unit.
		double tenths = std::floor(value * 10.0 + 0.5);
		// 1048575 is 1023.999 KiB, which rounds to 10240 tenths; one unit up it gives 10 tenths,
		// "1.0 MiB".
		if (tenths >= 10240.0 && unit + 1 < unitCount)
		{
			++unit;
			tenths = std::floor(value / 1024.0 * 10.0 + 0.5);
		}
		char text[48];
		std::snprintf(text, sizeof(text), "%.1f %s", tenths / 10.0, units[unit]);
		return text;
	}
}
