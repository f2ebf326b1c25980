#pragma once

#include <cstdint>

namespace Quellmar
{
	/// Element types of images. The codes are OpenGL's data-type constants.
	enum class PixelType : int
	{
		Byte = 5120,    ///< signed 8-bit
		UByte = 5121,   ///< unsigned 8-bit
		Short = 5122,   ///< signed 16-bit
		UShort = 5123,  ///< unsigned 16-bit
		Int = 5124,     ///< signed 32-bit
		UInt = 5125,    ///< unsigned 32-bit
		Float = 5126,   ///< 32-bit float
		Double = 5130,  ///< 64-bit float
		HFloat = 5131   ///< 16-bit float (IEEE half), kept as raw 16-bit values in memory
	};

	namespace PixelTypes
	{
		constexpr int Byte = static_cast<int>(PixelType::Byte);
		constexpr int UByte = static_cast<int>(PixelType::UByte);
		constexpr int Short = static_cast<int>(PixelType::Short);
		constexpr int UShort = static_cast<int>(PixelType::UShort);
		constexpr int Int = static_cast<int>(PixelType::Int);
		constexpr int UInt = static_cast<int>(PixelType::UInt);
		constexpr int Float = static_cast<int>(PixelType::Float);
		constexpr int Double = static_cast<int>(PixelType::Double);
		constexpr int HFloat = static_cast<int>(PixelType::HFloat);

		/// Bytes of one value of the pixel type; 0 for an unknown code.
		constexpr int typeSize(int pixelType)
		{
			switch (pixelType)
			{
			case Byte:
			case UByte:
				return 1;
			case Short:
			case UShort:
			case HFloat:
				return 2;
			case Int:
			case UInt:
			case Float:
				return 4;
			case Double:
				return 8;
			default:
				return 0;
			}
		}

		constexpr bool isKnown(int pixelType) { return typeSize(pixelType) > 0; }
		constexpr bool isFloatingPoint(int pixelType) { return pixelType == Float || pixelType == Double || pixelType == HFloat; }
		constexpr bool isSigned(int pixelType) { return pixelType == Byte || pixelType == Short || pixelType == Int || isFloatingPoint(pixelType); }
		constexpr bool isInteger(int pixelType) { return isKnown(pixelType) && !isFloatingPoint(pixelType); }

		/// Readable name of the element type ("uint8", "float", ...); "unknown" for other codes.
		const char* name(int pixelType);
	}

	/// The pixel-type code of an element type (`pixelTypeOf<float>()` is 5126).
	template <typename T>
	constexpr int pixelTypeOf();
	template <>
	constexpr int pixelTypeOf<std::int8_t>() { return PixelTypes::Byte; }
	template <>
	constexpr int pixelTypeOf<std::uint8_t>() { return PixelTypes::UByte; }
	template <>
	constexpr int pixelTypeOf<std::int16_t>() { return PixelTypes::Short; }
	template <>
	constexpr int pixelTypeOf<std::uint16_t>() { return PixelTypes::UShort; }
	template <>
	constexpr int pixelTypeOf<std::int32_t>() { return PixelTypes::Int; }
	template <>
	constexpr int pixelTypeOf<std::uint32_t>() { return PixelTypes::UInt; }
	template <>
	constexpr int pixelTypeOf<float>() { return PixelTypes::Float; }
	template <>
	constexpr int pixelTypeOf<double>() { return PixelTypes::Double; }
	template <>
	constexpr int pixelTypeOf<char>() { return PixelTypes::Byte; }
}
