/*
 * Gates the GPU path of an assignment: a leaf without image or with the `Cpu` strategy declines
 * before the evaluator is reached.
 */
#include "host/math/Array.h"

#include "host/math/GpuEvaluator.h"

namespace Quellmar::ImageMath::internal
{
	template <>
	bool ArrayGl<SharedImageArray>::assignGl(const GlExprInterface& root)
	{
		SharedImageArray& target = node();
		if (!target.image || target.strategy == DeviceStrategy::Cpu)
			return false;
		return GpuEvaluator::evaluate(*target.image, target.ignoreShiftAndScale, root);
	}
}
