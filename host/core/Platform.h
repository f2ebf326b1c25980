#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Quellmar
{
	/// Facts about the machine the host runs on.
	namespace Platform
	{
		/// The memory figures of the system, or of the control group the process runs in when
		/// that group's limit is smaller than the machine's memory.
		class MemoryInfo
		{
		public:
			MemoryInfo() = default;
			MemoryInfo(std::uint64_t total, std::uint64_t available) : m_total(total), m_available(available) {}

			/// Bytes of memory usable by the process.
			std::uint64_t total() const { return m_total; }
			/// Bytes that can still be had without swapping.
			std::uint64_t available() const { return m_available; }
			/// Fraction of the memory in use, 0 to 1: 1 - available / total (0 when unknown).
			/// A test override (`setUsageRatioOverride`) replaces the figure.
			double usageRatio() const;

		private:
			std::uint64_t m_total = 0;
			std::uint64_t m_available = 0;
		};

		/// The current figures. The kernel's files are read at most every 50 ms; calls in
		/// between get the figures of the last read, so the call is cheap on per-frame paths.
		/// Thread-safe.
		MemoryInfo memoryInfo();

		/// Makes every `usageRatio()` return `ratio` (tests of memory limits); an empty value
		/// restores the measured figure.
		void setUsageRatioOverride(std::optional<double> ratio);

		/// Parses the text of /proc/meminfo: MemTotal and MemAvailable in bytes. False when
		/// either is missing.
		bool parseMeminfo(const std::string& text, std::uint64_t& total, std::uint64_t& available);
	}
}
