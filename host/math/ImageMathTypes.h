#pragma once

#include <cstdint>

namespace Quellmar::ImageMath
{
	/// Where an image-math node may be evaluated. Ordered: wherever answers meet, the smallest wins.
	enum class DeviceStrategy : std::int32_t
	{
		Cpu = 0,	///< some node cannot run on the GPU
		Gpu = 1,	///< evaluation on the GPU is requested
		Any = 2		///< no restriction
	};

	/// The smaller (more restrictive) of two strategies.
	constexpr DeviceStrategy minStrategy(DeviceStrategy a, DeviceStrategy b)
	{
		return static_cast<std::int32_t>(a) < static_cast<std::int32_t>(b) ? a : b;
	}

	/// Which coordinates a coordinate term yields.
	enum class CoordinateType : std::int32_t
	{
		World = 0,		///< image coordinates mapped through the image-to-world matrix
		Image = 1,		///< millimetre-like coordinates with the origin at the image centre
		Texture = 2,	///< normalised texture coordinates of the pixel centres
		Pixel = 3		///< the raw pixel index (column, row, slice)
	};

	/// Magnification filter of an image leaf (OpenGL enum values).
	enum class MagFilter : std::uint32_t
	{
		Nearest = 0x2600,	///< GL_NEAREST (9728)
		Linear = 0x2601		///< GL_LINEAR (9729)
	};

	/// Wrap mode of an image leaf (OpenGL enum values).
	enum class Wrap : std::uint32_t
	{
		Repeat = 0x2901,			///< GL_REPEAT (10497)
		ClampToBorder = 0x812D,		///< GL_CLAMP_TO_BORDER (33069)
		ClampToEdge = 0x812F,		///< GL_CLAMP_TO_EDGE (33071)
		MirroredRepeat = 0x8370		///< GL_MIRRORED_REPEAT (33648)
	};
}
