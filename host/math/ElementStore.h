#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

/// Conversions between the double values of the CPU evaluation and image elements.
namespace Quellmar::ImageMath::internal::ElementStore
{
	/// Nearest integer with halves away from zero, as a 64-bit integer; 0 for NaN and for values
	/// outside the 64-bit range.
	inline std::int64_t roundToInt64(double v)
	{
		if (v > -2147483648.0 && v < 2147483648.0)
		{
			// Exact: the fraction v - trunc(v) of such a value is representable.
			std::int64_t i = static_cast<std::int64_t>(v);
			const double fraction = v - static_cast<double>(i);
			if (fraction >= 0.5)
				++i;
			else if (fraction <= -0.5)
				--i;
			return i;
		}
		const double r = std::round(v);
		if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0))
			return 0;
		return static_cast<std::int64_t>(r);
	}

	/// The low 32 bits of a 64-bit integer as a signed 32-bit integer (two's complement wrap).
	inline std::int32_t low32(std::int64_t v)
	{
		const std::uint32_t bits = static_cast<std::uint32_t>(static_cast<std::uint64_t>(v));
		return static_cast<std::int32_t>(bits);
	}

	/// Truncation toward zero to a 32-bit signed integer (the int cast); beyond the 32-bit range the
	/// value wraps, NaN and values beyond the 64-bit range give 0.
	inline std::int32_t truncateToInt32(double v)
	{
		if (v > -2147483649.0 && v < 2147483648.0)
			return static_cast<std::int32_t>(v);
		const double t = std::trunc(v);
		if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0))
			return 0;
		return low32(static_cast<std::int64_t>(t));
	}

	/// Nearest float (ties to even); beyond the float range an infinity of the value's sign.
	inline float toFloat(double v)
	{
		// Halfway between the largest float and 2^128: from there on IEEE rounding gives infinity.
		constexpr double overflow = 340282356779733661637539395458142568448.0;
		if (v >= overflow)
			return std::numeric_limits<float>::infinity();
		if (v <= -overflow)
			return -std::numeric_limits<float>::infinity();
		return static_cast<float>(v);
	}

	/// Widening of an element to double (integers exactly, float widened).
	template <class T>
	inline double toDouble(T v)
	{
		return static_cast<double>(v);
	}

	/// Conversion of a value to element type T:
	/// - double unchanged, float the nearest float;
	/// - 8-, 16- and 32-bit integers: `round` (halves away from zero) as a 32-bit signed integer,
	///   its low bits stored, so values wrap (256 stores 0 in an unsigned byte, -1 stores 255);
	/// - unsigned 32-bit: `round` as a 64-bit signed integer, its low 32 bits stored.
	template <class T>
	inline T toElement(double v)
	{
		if constexpr (std::is_same_v<T, double>)
			return v;
		else if constexpr (std::is_same_v<T, float>)
			return toFloat(v);
		else if constexpr (std::is_same_v<T, std::uint32_t>)
			return static_cast<std::uint32_t>(static_cast<std::uint64_t>(roundToInt64(v)));
		else
		{
			static_assert(std::is_integral_v<T> && sizeof(T) <= 4, "unsupported element type");
			const std::uint32_t bits = static_cast<std::uint32_t>(low32(roundToInt64(v)));
			if constexpr (std::is_signed_v<T>)
				return static_cast<T>(static_cast<std::make_unsigned_t<T>>(bits));
			else
				return static_cast<T>(bits);
		}
	}

	/// The stored value of v: (v + shift) * scale unless shift and scale are ignored, then converted.
	template <class T>
	inline T store(double v, double shift, double scale, bool ignoreShiftAndScale)
	{
		if (!ignoreShiftAndScale)
			v = (v + shift) * scale;
		return toElement<T>(v);
	}
}
