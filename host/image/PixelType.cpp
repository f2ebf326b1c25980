/*
 * Decodes half-precision floats arithmetically and maps pixel-type codes to fixed text.
 */
#include "host/image/PixelType.h"

#include <cmath>
#include <limits>

namespace Quellmar::PixelTypes
{
	double halfToDouble(std::uint16_t h)
	{
		const int sign = (h >> 15) & 1;
		const int exponent = (h >> 10) & 0x1f;
		const int mantissa = h & 0x3ff;
		double v = 0;
		// Exponent 0 has no implicit leading bit, so its value is mantissa * 2^-24; otherwise
		// adding 1024 restores that bit: 0x3c00 has exponent 15 and gives 1024 * 2^-10 = 1.
		if (exponent == 0)
			v = std::ldexp(mantissa, -24);
		else if (exponent == 31)
			v = mantissa ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
		else
			v = std::ldexp(mantissa + 1024, exponent - 25);
		return sign ? -v : v;
	}

	const char* name(int pixelType)
	{
		switch (pixelType)
		{
		case Byte:
			return "int8";
		case UByte:
			return "uint8";
		case Short:
			return "int16";
		case UShort:
			return "uint16";
		case Int:
			return "int32";
		case UInt:
			return "uint32";
		case Float:
			return "float";
		case Double:
			return "double";
		case HFloat:
			return "half";
		default:
			return "unknown";
		}
	}
}
