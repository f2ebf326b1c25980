/*
 * Reads image elements as doubles and reports unusable input as a test failure. Both readers check
 * the image through `readable` first, and hand back 0.0 or an empty vector when it fails.
 */
#include "PixelRead.h"

#include "host/image/PixelType.h"

#include <gtest/gtest.h>

namespace Quellmar::Test
{
	namespace
	{
		bool readable(const MemImage& image)
		{
			const int pixelType = image.descriptor().pixelType;
			if (PixelTypes::isKnown(pixelType) && image.data())
				return true;
			// ADD_FAILURE marks the test as failed but lets it run on, so the callers still have
			// to return a value.
			ADD_FAILURE() << "the image (pixel type " << pixelType << ") has no readable elements";
			return false;
		}
	}

	double elementAt(const MemImage& image, std::size_t i)
	{
		if (!readable(image))
			return 0.0;
		const ImageDescriptor descriptor = image.descriptor();
		if (i >= descriptor.elementCount())
		{
			ADD_FAILURE() << "element " << i << " of an image of " << descriptor.elementCount() << " elements";
			return 0.0;
		}
		return PixelTypes::elementAsDouble(image.data(), descriptor.pixelType, i);
	}

	std::vector<double> elements(const MemImage& image)
	{
		if (!readable(image))
			return {};
		const ImageDescriptor descriptor = image.descriptor();
		std::vector<double> out(descriptor.elementCount());
		for (std::size_t i = 0; i < out.size(); ++i)
			out[i] = PixelTypes::elementAsDouble(image.data(), descriptor.pixelType, i);
		return out;
	}
}
