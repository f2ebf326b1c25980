/*
 * Reports total and available memory from /proc/meminfo, narrowed to the cgroup v2 limit when that
 * is below the machine's total. memoryInfo hands out a mutex-guarded cached measurement and
 * repeats it once it is 50 ms old. usageRatio turns the figures into a fraction from 0 to 1,
 * unless a process-wide override is set, which is returned as given for every MemoryInfo object.
 */
#include "host/core/Platform.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

namespace Quellmar::Platform
{
	namespace
	{
		constexpr auto kRefreshInterval = std::chrono::milliseconds(50);

		std::string readFile(const char* path)
		{
			std::ifstream in(path);
			if (!in)
				return {};
			std::ostringstream text;
			text << in.rdbuf();
			return text.str();
		}

		// A cgroup v2 figure: a number, or "max" / missing for none (0).
		std::uint64_t readCgroupNumber(const char* path)
		{
			const std::string text = readFile(path);
			// Comparing only three characters accepts "max" followed by a newline.
			if (text.empty() || text.compare(0, 3, "max") == 0)
				return 0;
			try
			{
				return std::stoull(text);
			}
			catch (...)
			{
				return 0;
			}
		}

		// "file <bytes>" of memory.stat (inactive_file is reclaimable, like the page cache
		// counted into MemAvailable).
		std::uint64_t readStatField(const std::string& stat, const std::string& key)
		{
			std::istringstream lines(stat);
			std::string name;
			std::uint64_t value = 0;
			while (lines >> name >> value)
				if (name == key)
					return value;
			return 0;
		}

		MemoryInfo measure()
		{
			std::uint64_t total = 0, available = 0;
			if (!parseMeminfo(readFile("/proc/meminfo"), total, available))
				return {};
			const std::uint64_t limit = readCgroupNumber("/sys/fs/cgroup/memory.max");
			// Zero means no limit was read; a limit at or above the physical total restricts
			// nothing.
			if (limit > 0 && limit < total)
			{
				const std::uint64_t current = readCgroupNumber("/sys/fs/cgroup/memory.current");
				const std::uint64_t reclaimable = readStatField(readFile("/sys/fs/cgroup/memory.stat"), "inactive_file");
				// The figures come from separate reads and are unsigned, so both subtractions are
				// guarded against wrapping. With limit 1000, current 700 and reclaimable 200, used
				// is 500 and the group has 500 left; if the machine has only 300 available, 300 is
				// reported.
				const std::uint64_t used = current > reclaimable ? current - reclaimable : 0;
				const std::uint64_t groupAvailable = used < limit ? limit - used : 0;
				return MemoryInfo(limit, std::min(groupAvailable, available));
			}
			return MemoryInfo(total, available);
		}

		struct Cache
		{
			std::mutex mutex;
			std::chrono::steady_clock::time_point readAt{};
			bool valid = false;
			MemoryInfo info;
		};

		Cache& cache()
		{
			static Cache instance;
			return instance;
		}

		std::mutex g_overrideMutex;
		std::optional<double> g_override;
		std::atomic<bool> g_hasOverride{false};
	}

	bool parseMeminfo(const std::string& text, std::uint64_t& total, std::uint64_t& available)
	{
		bool haveTotal = false, haveAvailable = false;
		std::istringstream lines(text);
		std::string line;
		while (std::getline(lines, line))
		{
			std::istringstream fields(line);
			std::string key, unit;
			std::uint64_t value = 0;
			if (!(fields >> key >> value))
				continue;
			fields >> unit;
			// A "kB" here is 1024 bytes, so 16 kB becomes 16384; without a unit the number is
			// taken as bytes.
			const std::uint64_t factor = unit == "kB" ? 1024 : 1;
			if (key == "MemTotal:")
			{
				total = value * factor;
				haveTotal = true;
			}
			else if (key == "MemAvailable:")
			{
				available = value * factor;
				haveAvailable = true;
			}
		}
		return haveTotal && haveAvailable && total > 0;
	}

	double MemoryInfo::usageRatio() const
	{
		// The flag spares readers the mutex while no override is set. The value is tested again
		// under the lock, since it may have been cleared in between.
		if (g_hasOverride.load(std::memory_order_acquire))
		{
			std::lock_guard<std::mutex> lock(g_overrideMutex);
			if (g_override)
				return *g_override;
		}
		if (m_total == 0)
			return 0.0;
		const double ratio = 1.0 - static_cast<double>(m_available) / static_cast<double>(m_total);
		return ratio < 0.0 ? 0.0 : (ratio > 1.0 ? 1.0 : ratio);
	}

	MemoryInfo memoryInfo()
	{
		Cache& c = cache();
		// Taken before the lock, so a thread that waited may hold a time earlier than readAt; the
		// difference is then negative and the cached figures are used.
		const auto now = std::chrono::steady_clock::now();
		std::lock_guard<std::mutex> lock(c.mutex);
		if (!c.valid || now - c.readAt >= kRefreshInterval)
		{
			c.info = measure();
			c.readAt = now;
			c.valid = true;
		}
		return c.info;
	}

	void setUsageRatioOverride(std::optional<double> ratio)
	{
		std::lock_guard<std::mutex> lock(g_overrideMutex);
		g_override = ratio;
		g_hasOverride.store(ratio.has_value(), std::memory_order_release);
	}
}
