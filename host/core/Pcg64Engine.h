#pragma once

#include <cstdint>
#include <limits>

namespace Quellmar::Random
{
	/// The PCG-XSL-RR 128/64 generator: 128 bits of state, 64-bit outputs, period 2^128.
	/// Deterministic for a seed on every platform; satisfies UniformRandomBitGenerator.
	class Pcg64Engine
	{
	public:
		using result_type = std::uint64_t;

		explicit Pcg64Engine(std::uint64_t seed = 0) { this->seed(seed); }

		/// Restarts the sequence of `seed` (the reference seeding with the default stream).
		void seed(std::uint64_t seed)
		{
			m_state = 0;
			step();
			m_state += static_cast<State>(seed);
			step();
		}

		result_type operator()()
		{
			step();
			const std::uint64_t high = static_cast<std::uint64_t>(m_state >> 64);
			const std::uint64_t low = static_cast<std::uint64_t>(m_state);
			const unsigned rotation = static_cast<unsigned>(m_state >> 122);
			const std::uint64_t folded = high ^ low;
			return rotation == 0 ? folded : (folded >> rotation) | (folded << (64u - rotation));
		}

		static constexpr result_type min() { return 0; }
		static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }

	private:
		using State = unsigned __int128;

		void step() { m_state = m_state * multiplier() + increment(); }
		static constexpr State multiplier() { return (static_cast<State>(0x2360ED051FC65DA4ULL) << 64) | 0x4385DF649FCCF645ULL; }
		static constexpr State increment() { return (static_cast<State>(0x5851F42D4C957F2DULL) << 64) | 0x14057B7EF767814FULL; }

		State m_state = 0;
	};
}
