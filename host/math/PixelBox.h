#pragma once

#include <limits>

namespace Quellmar::ImageMath
{
	/// The pixels [x0, x1) x [y0, y1) x [z0, z1) of an image; an assignment restricted to a box
	/// writes only the elements of those pixels (the box is clamped to the image).
	struct PixelBox
	{
		int x0 = 0;
		int y0 = 0;
		int z0 = 0;
		int x1 = std::numeric_limits<int>::max();
		int y1 = std::numeric_limits<int>::max();
		int z1 = std::numeric_limits<int>::max();

		/// Every pixel of any image.
		static PixelBox all() { return PixelBox(); }
	};
}
