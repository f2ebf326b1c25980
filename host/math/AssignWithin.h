#pragma once

#include "host/math/PixelBox.h"
#include "host/math/TestPatternExpressions.h"

namespace Quellmar::ImageMath
{
	/// Assigns the sphere expression to `target` within `box` only, as the assignment operator
	/// does (on the GPU where it can, the draw clipped to the box, else on the CPU); the elements
	/// outside the box keep their values.
	void assignWithin(SharedImageArray& target, const SphereExpression& sphere, const PixelBox& box);
}
