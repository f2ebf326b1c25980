#pragma once

#include "host/image/PixelType.h"

namespace Quellmar::Utils
{
	/// The pixel-type code of an element type, as written into image-math node descriptors
	/// (`pixelTypeId<double>()` is 5130, `pixelTypeId<float>()` 5126).
	template <typename T>
	constexpr PixelType pixelTypeId()
	{
		return static_cast<PixelType>(pixelTypeOf<T>());
	}
}
