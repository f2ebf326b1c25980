#pragma once

#include <memory>

namespace Quellmar
{
	class MemImage;

	/// Image operations of the host on memory images.
	namespace ImageProcessing
	{
		/// A rotated copy of a 2D image, rotating in the image plane about the image centre.
		///
		/// - `axis` is the axis the rotation turns about; only 2 (the axis normal to a 2D image)
		///   is supported.
		/// - `degrees`: a positive angle turns the image from its x axis (columns) towards its
		///   y axis (rows): with rows drawn downwards, a clockwise turn on screen. Angles are
		///   taken modulo 360.
		/// - `reserved`: not used; callers pass -1.
		///
		/// Multiples of 90 degrees are exact re-orderings of the pixels: width and height (and
		/// the x and y spacing) swap for 90 and 270 degrees. Other angles sample the source by
		/// nearest neighbour, in physical coordinates (the spacing is honoured), into the
		/// rotated image's bounding extent; pixels that fall outside the source are zero. Their
		/// output spacing is the finer of the source's x and y spacing on both axes.
		/// Every pixel type and channel count is supported; the descriptor's other fields
		/// (metric flag, shift, scale) are kept.
		///
		/// Gives null for an axis other than 2, a volume (more than one slice), an empty or
		/// invalid image, or an angle that is not finite.
		std::unique_ptr<MemImage> createRotated(const MemImage& image, int axis, double degrees, int reserved = -1);
	}
}
