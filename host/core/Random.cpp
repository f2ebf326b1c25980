/*
 * Turns raw 64-bit engine draws into reals and integers, and holds one lazily built shared
 * generator. The engine advances under the mutex, so threads sharing a generator split one
 * sequence between them in whatever order they take the lock.
 */
#include "host/core/Random.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <random>

namespace Quellmar::Random
{
	Generator::Generator(std::uint64_t seed)
		: m_engine(seed)
	{
	}

	void Generator::seed(std::uint64_t seed)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_engine.seed(seed);
	}

	std::uint64_t Generator::next()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_engine();
	}

	double Generator::uniformReal(double low, double high)
	{
		// Negated so that a NaN bound also returns here, before a draw is used up.
		if (!(high > low) || !std::isfinite(low) || !std::isfinite(high))
			return low;
		std::uint64_t bits = 0;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			bits = m_engine();
		}
		// 53 random bits: a multiple of 2^-53 in [0, 1).
		const double unit = static_cast<double>(bits >> 11) * 0x1.0p-53;
		const double value = low + unit * (high - low);
		// Rounding may reach `high`; keep the range half-open.
		return value < high ? value : std::nextafter(high, low);
	}

	std::int64_t Generator::getUniformInt(std::int64_t low, std::int64_t high)
	{
		if (high <= low)
			return low;
		// Unsigned subtraction cannot overflow: -3 to 2 gives 5, and the full int64 range gives
		// 2^64-1, where adding 1 would wrap to 0 and break the modulo.
		const std::uint64_t span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
		std::lock_guard<std::mutex> lock(m_mutex);
		if (span == std::numeric_limits<std::uint64_t>::max())
			return static_cast<std::int64_t>(m_engine());
		// Rejection keeps every value equally likely.
		const std::uint64_t range = span + 1;
		// Largest usable multiple of `range`: for 6 it is 2^64-4, so the top four outputs are
		// redrawn.
		const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % range;
		std::uint64_t bits = m_engine();
		while (bits >= limit)
			bits = m_engine();
		return static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + bits % range);
	}

	Generator& globalGenerator()
	{
		// Initialisation of a local static runs once, even when several threads arrive together.
		static Generator generator([] {
			std::uint64_t entropy = 0;
			try
			{
				std::random_device device;
				entropy = (static_cast<std::uint64_t>(device()) << 32) ^ device();
			}
			catch (const std::exception&)
			{
				// no random device: the clock alone seeds the generator
			}
			const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
			return entropy ^ (now * 0x9E3779B97F4A7C15ULL);
		}());
		return generator;
	}
}
