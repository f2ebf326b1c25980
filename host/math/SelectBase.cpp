/*
 * Derives the image descriptor of a selection from those of its three operands.
 */
#include "host/math/SelectBase.h"

#include "host/math/CombineImageDescriptors.h"
#include "host/math/GlExprInterface.h"

#include <algorithm>

namespace Quellmar::ImageMath::internal
{
	SelectBase::~SelectBase() = default;

	ImageDescriptor SelectBase::selectDescriptor() const
	{
		ImageDescriptor conditionDesc = condition().exprInterface().imgDesc();
		const ImageDescriptor first = lhs().exprInterface().imgDesc();
		const ImageDescriptor second = rhs().exprInterface().imgDesc();
		// A one-channel condition over values with 1 and 3 channels counts as 3 channels here, so
		// its own channel count has no influence.
		conditionDesc.channels = std::max({first.channels, second.channels, 1});
		const std::vector<ImageDescriptor> operands{first, second, conditionDesc};
		return combineImageDescriptors(operands, false, std::nullopt);
	}
}
