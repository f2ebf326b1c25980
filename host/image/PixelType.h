#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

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

		/// The value of an IEEE half-precision float given by its bits.
		double halfToDouble(std::uint16_t bits);

		/// Element `index` of a buffer of elements of the pixel type, as a double (half floats
		/// decoded); 0 for an unknown code. The buffer needs no particular alignment.
		inline double elementAsDouble(const void* data, int pixelType, std::size_t index)
		{
			const auto* bytes = static_cast<const unsigned char*>(data);
			const auto load = [bytes, index](auto value) {
				std::memcpy(&value, bytes + sizeof(value) * index, sizeof(value));
				return value;
			};
			switch (pixelType)
			{
			case Byte: return load(std::int8_t());
			case UByte: return load(std::uint8_t());
			case Short: return load(std::int16_t());
			case UShort: return load(std::uint16_t());
			case Int: return load(std::int32_t());
			case UInt: return load(std::uint32_t());
			case Float: return load(float());
			case Double: return load(double());
			case HFloat: return halfToDouble(load(std::uint16_t()));
			default: return 0.0;
			}
		}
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
