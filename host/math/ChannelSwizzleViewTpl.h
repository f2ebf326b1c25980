#pragma once

#include "host/math/ChannelSwizzleViewBase.h"
#include "host/math/ChannelSwizzleViewGl.h"
#include "host/math/ExprBaseTpl.h"

#include <vector>

namespace Quellmar::ImageMath::internal
{
	/// View that reorders, repeats or selects the operand's channels: output channel c is operand
	/// channel `channelIndices[c]`. More than four indices cannot run on the GPU.
	template <class E>
	class ChannelSwizzleViewTpl : public ExprBaseTpl<ChannelSwizzleViewTpl<E>>, public ChannelSwizzleViewBase, public ChannelSwizzleViewGl
	{
	public:
		using ElementType = typename E::ElementType;

		QLM_IMAGEMATH_OUTLINE ChannelSwizzleViewTpl(const E& operand, const std::vector<unsigned long>& indices)
			: ChannelSwizzleViewBase(indices)
			, operandExpr(operand)
		{
		}
		QLM_IMAGEMATH_OUTLINE ChannelSwizzleViewTpl(const ChannelSwizzleViewTpl&);
		ChannelSwizzleViewTpl& operator=(const ChannelSwizzleViewTpl&) = delete;
		QLM_IMAGEMATH_OUTLINE ~ChannelSwizzleViewTpl() override;

		QLM_IMAGEMATH_OUTLINE int numImgs() const override { return operandExpr.numImgs(); }
		QLM_IMAGEMATH_OUTLINE DeviceStrategy deviceStrategy() const override
		{
			return minStrategy(operandExpr.deviceStrategy(), channelIndices.size() <= 4 ? DeviceStrategy::Any : DeviceStrategy::Cpu);
		}

		GlExprInterface& operand() override { return operandExpr; }
		const GlExprInterface& operand() const override { return operandExpr; }

		template <class T>
		QLM_IMAGEMATH_OUTLINE auto convertToMemImgExpr() const
		{
			auto converted = operandExpr.template convertToMemImgExpr<T>();
			return ChannelSwizzleViewTpl<decltype(converted)>(converted, channelIndices);
		}

		E operandExpr;
	};

	// Out of line (not inline), so that the explicit instantiation declarations of the tree
	// types keep includers from instantiating them.
	template <class E>
	ChannelSwizzleViewTpl<E>::~ChannelSwizzleViewTpl() = default;

	template <class E>
	ChannelSwizzleViewTpl<E>::ChannelSwizzleViewTpl(const ChannelSwizzleViewTpl<E>&) = default;
}
