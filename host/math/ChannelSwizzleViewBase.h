#pragma once

#include "host/math/ExprInterface.h"

#include <vector>

namespace Quellmar::ImageMath::internal
{
	class GlExprInterface;

	/// Expression-face base of channel swizzles: output channel c shows operand channel
	/// `channelIndices[c]`; the view has as many channels as the list has entries.
	class ChannelSwizzleViewBase : public ExprInterface
	{
	public:
		explicit ChannelSwizzleViewBase(const std::vector<unsigned long>& indices)
			: channelIndices(indices)
		{
		}
		~ChannelSwizzleViewBase() override;

		ImageDescriptor imgDesc() const override;

		virtual GlExprInterface& operand() = 0;
		virtual const GlExprInterface& operand() const = 0;

		std::vector<unsigned long> channelIndices;
	};
}
