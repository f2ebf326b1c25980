/*
 * Merges operand descriptors in two passes: the first finds the descriptor that supplies the
 * shape, the second widens the channel count and reports differing extents.
 */
#include "host/math/CombineImageDescriptors.h"

#include "host/core/Log.h"

namespace Quellmar::ImageMath::internal
{
	namespace
	{
		bool isUnitExtent(const ImageDescriptor& d) { return d.width == 1 && d.height == 1 && d.slices == 1; }
	}

	ImageDescriptor combineImageDescriptors(const std::vector<ImageDescriptor>& descriptors, bool warnOnMismatch, std::optional<PixelType> pixelType)
	{
		if (descriptors.empty())
		{
			ImageDescriptor result;
			if (pixelType)
				result.pixelType = static_cast<int>(*pixelType);
			return result;
		}

		const ImageDescriptor* shape = &descriptors.front();
		for (const ImageDescriptor& d : descriptors)
			if (!isUnitExtent(d))
			{
				shape = &d;
				break;
			}

		ImageDescriptor result = *shape;
		for (const ImageDescriptor& d : descriptors)
		{
			// A 1 x 1 x 1 constant with 3 channels and a 640 x 480 x 1 image with 1 channel
			// combine to 640 x 480 x 1 with 3 channels.
			if (d.channels > result.channels)
				result.channels = d.channels;
			if (warnOnMismatch && !isUnitExtent(d) && d.dimensions() != shape->dimensions())
				QLM_LOG_WARN("ImageMath", "Combining operands of different extents: " + shape->toString() + " and " + d.toString());
		}
		if (pixelType)
			result.pixelType = static_cast<int>(*pixelType);
		return result;
	}
}
