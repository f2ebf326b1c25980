#pragma once

#include <type_traits>

namespace Quellmar
{
	/// A typed set of bit flags over the enumeration `E`, held as one int of bits.
	///
	/// Flags are combined with `|`, tested with `test` (every bit of the flag set) or
	/// `testAny` (some bit set). A plain int converts implicitly, so callers may pass
	/// raw masks such as 0xffff; bits without an enumerator are kept as they are.
	template <typename E>
	class Flags
	{
		static_assert(std::is_enum_v<E>, "Flags needs an enumeration");

	public:
		using Enum = E;

		constexpr Flags() noexcept = default;
		constexpr Flags(E flag) noexcept
			: m_bits(static_cast<int>(flag))
		{
		}
		constexpr Flags(int bits) noexcept
			: m_bits(bits)
		{
		}

		/// The raw bits.
		constexpr int bits() const noexcept { return m_bits; }
		constexpr int toInt() const noexcept { return m_bits; }

		/// True when every bit of `flag` is set. A flag of value 0 is set only when no bit is set.
		constexpr bool test(E flag) const noexcept
		{
			const int f = static_cast<int>(flag);
			return f == 0 ? m_bits == 0 : (m_bits & f) == f;
		}
		constexpr bool testFlag(E flag) const noexcept { return test(flag); }

		/// True when at least one bit of `flags` is set.
		constexpr bool testAny(Flags flags) const noexcept { return (m_bits & flags.m_bits) != 0; }

		constexpr bool none() const noexcept { return m_bits == 0; }
		constexpr bool any() const noexcept { return m_bits != 0; }
		constexpr explicit operator bool() const noexcept { return m_bits != 0; }

		/// Sets or clears the bits of `flag`.
		constexpr Flags& set(E flag, bool on = true) noexcept
		{
			if (on)
				m_bits |= static_cast<int>(flag);
			else
				m_bits &= ~static_cast<int>(flag);
			return *this;
		}
		constexpr Flags& reset(E flag) noexcept { return set(flag, false); }

		constexpr Flags operator|(Flags other) const noexcept { return Flags(m_bits | other.m_bits); }
		constexpr Flags operator&(Flags other) const noexcept { return Flags(m_bits & other.m_bits); }
		constexpr Flags operator^(Flags other) const noexcept { return Flags(m_bits ^ other.m_bits); }
		constexpr Flags operator~() const noexcept { return Flags(~m_bits); }
		constexpr Flags& operator|=(Flags other) noexcept
		{
			m_bits |= other.m_bits;
			return *this;
		}
		constexpr Flags& operator&=(Flags other) noexcept
		{
			m_bits &= other.m_bits;
			return *this;
		}
		constexpr Flags& operator^=(Flags other) noexcept
		{
			m_bits ^= other.m_bits;
			return *this;
		}

		constexpr bool operator==(Flags other) const noexcept { return m_bits == other.m_bits; }
		constexpr bool operator!=(Flags other) const noexcept { return m_bits != other.m_bits; }

		friend constexpr Flags operator|(E a, Flags b) noexcept { return Flags(a) | b; }
		friend constexpr Flags operator&(E a, Flags b) noexcept { return Flags(a) & b; }
		friend constexpr bool operator==(E a, Flags b) noexcept { return Flags(a) == b; }
		friend constexpr bool operator!=(E a, Flags b) noexcept { return Flags(a) != b; }

	private:
		int m_bits = 0;
	};
}

/// Declares `E | E -> Flags<E>` for an enumeration (needed for scoped enumerations,
/// optional for plain ones, whose `|` gives an int that converts implicitly).
#define QLM_DECLARE_FLAG_OPERATORS(E)                                                              \
	constexpr ::Quellmar::Flags<E> operator|(E a, E b) noexcept                                    \
	{                                                                                              \
		return ::Quellmar::Flags<E>(a) | ::Quellmar::Flags<E>(b);                                  \
	}
