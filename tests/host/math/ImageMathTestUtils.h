#pragma once

#include "host/image/SharedImage.h"
#include "host/image/TypedImage.h"

#include <memory>

namespace Quellmar::Test
{
	/// A shared image with a zeroed memory copy of the given shape.
	inline std::unique_ptr<SharedImage> memoryImage(int pixelType, int width, int height, int slices = 1, int channels = 1)
	{
		return std::make_unique<SharedImage>(ImageDescriptor(pixelType, width, height, slices, channels));
	}

	/// The memory copy of a shared image as a typed image (null when it is of another type).
	template <class T>
	TypedImage<T>* typedMemory(SharedImage& image)
	{
		return dynamic_cast<TypedImage<T>*>(image.mem());
	}
}
