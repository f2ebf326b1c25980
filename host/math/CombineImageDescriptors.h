#pragma once

#include "host/image/ImageDescriptor.h"
#include "host/image/PixelType.h"

#include <optional>
#include <vector>

namespace Quellmar::ImageMath::internal
{
	/// One descriptor for the values of several operands.
	///
	/// The extent, spacing, metric flag, shift and scale come from the first descriptor whose
	/// extent is not 1 x 1 x 1 (the first descriptor when all are 1 x 1 x 1, so constants do not
	/// shrink an image); the channel count is the largest of all; the pixel type is `pixelType`
	/// when given, else that of the descriptor the extent came from. With `warnOnMismatch`, two
	/// operands of different non-1 x 1 x 1 extents are logged as a warning. An empty list gives
	/// a default descriptor.
	ImageDescriptor combineImageDescriptors(const std::vector<ImageDescriptor>& descriptors, bool warnOnMismatch, std::optional<PixelType> pixelType);
}
