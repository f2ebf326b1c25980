#pragma once

#include "host/core/Pcg64Engine.h"

#include <cstdint>
#include <mutex>
#include <type_traits>

namespace Quellmar::Random
{
	/// Random numbers over a `Pcg64Engine`. A generator built from a seed yields the same sequence
	/// on every run; the calls are thread-safe (each takes the generator's own lock).
	class Generator
	{
	public:
		explicit Generator(std::uint64_t seed = 0);
		Generator(const Generator&) = delete;
		Generator& operator=(const Generator&) = delete;

		/// Restarts the sequence of `seed`.
		void seed(std::uint64_t seed);

		/// A uniform value in [low, high); `low` itself when the range is empty (high <= low) or
		/// not finite.
		template <typename T>
		T getUniformReal(T low, T high)
		{
			static_assert(std::is_floating_point_v<T>, "getUniformReal takes a floating-point type");
			return static_cast<T>(uniformReal(static_cast<double>(low), static_cast<double>(high)));
		}

		/// A uniform integer in [low, high] (both included); `low` when high < low.
		std::int64_t getUniformInt(std::int64_t low, std::int64_t high);

		/// The next raw 64-bit output.
		std::uint64_t next();

	private:
		double uniformReal(double low, double high);

		std::mutex m_mutex;
		Pcg64Engine m_engine;
	};

	/// The process-wide generator, seeded from the clock and the random device at first use.
	Generator& globalGenerator();
}
