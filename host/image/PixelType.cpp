#include "host/image/PixelType.h"

namespace Quellmar::PixelTypes
{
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
