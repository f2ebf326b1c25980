#include "host/math/Array.h"

#include "host/core/Log.h"

namespace Quellmar::ImageMath::internal
{
	template <>
	bool ArrayGl<SharedImageArray>::assignGl(const GlExprInterface& /*root*/)
	{
		// This host has no shader evaluator for image-math expressions yet: decline, so that the
		// caller evaluates on the CPU.
		QLM_LOG_DEBUG("ImageMath", "No GPU evaluation of image-math expressions; evaluating on the CPU");
		return false;
	}
}
