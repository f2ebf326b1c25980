/*
 * Derives a swizzle view's descriptor from its operand's, replacing just the channel count.
 */
#include "host/math/ChannelSwizzleViewBase.h"

#include "host/math/GlExprInterface.h"

#include <limits>

namespace Quellmar::ImageMath::internal
{
	ChannelSwizzleViewBase::~ChannelSwizzleViewBase() = default;

	ImageDescriptor ChannelSwizzleViewBase::imgDesc() const
	{
		ImageDescriptor result = operand().exprInterface().imgDesc();
		const std::size_t count = channelIndices.size();
		// Clamps before narrowing, since a larger size would not fit the descriptor's int; an
		// empty list gives 0 channels.
		result.channels = count > static_cast<std::size_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max() : static_cast<int>(count);
		return result;
	}
}
