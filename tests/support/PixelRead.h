#pragma once

#include "host/image/MemImage.h"

#include <cstddef>
#include <vector>

namespace Quellmar::Test
{
	/// Element `i` of a memory image (channels innermost, then x, y and slices) as a double.
	double elementAt(const MemImage& image, std::size_t i);
	/// Every element of a memory image as doubles, in memory order.
	std::vector<double> elements(const MemImage& image);
}
