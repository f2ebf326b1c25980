#pragma once

#include "host/math/ChannelReductionBase.h"
#include "host/math/ChannelReductionGl.h"
#include "host/math/ExprBaseTpl.h"
#include "host/math/ExprTraits.h"

namespace Quellmar::ImageMath::internal
{
	/// Reduction of the operand's channels with `Op` (`ImgOps::add`): one channel whose element type
	/// is the operand's (the sum is formed in that type).
	template <class Op, class E>
	class ChannelReductionTpl : public ExprBaseTpl<ChannelReductionTpl<Op, E>>, public ChannelReductionBase, public ChannelReductionGl
	{
	public:
		using ElementType = typename E::ElementType;

		QLM_IMAGEMATH_OUTLINE ChannelReductionTpl(const E& operand, const Op& op)
			: operandExpr(operand)
			, opFunctor(op)
		{
		}
		QLM_IMAGEMATH_OUTLINE ChannelReductionTpl(const ChannelReductionTpl&);
		ChannelReductionTpl& operator=(const ChannelReductionTpl&) = delete;
		QLM_IMAGEMATH_OUTLINE ~ChannelReductionTpl() override;

		/// The operand's descriptor with one channel of the reduction's element type.
		QLM_IMAGEMATH_OUTLINE ImageDescriptor imgDesc() const override
		{
			ImageDescriptor result = operandExpr.imgDesc();
			result.channels = 1;
			result.pixelType = static_cast<int>(resultPixelType<ElementType>(operandExpr));
			return result;
		}
		QLM_IMAGEMATH_OUTLINE int numImgs() const override { return operandExpr.numImgs(); }
		QLM_IMAGEMATH_OUTLINE DeviceStrategy deviceStrategy() const override { return operandExpr.deviceStrategy(); }

		const ImgOps::BinaryImgOpGl& op() const override { return opFunctor; }
		/// The operand itself, with its full type (also reachable as its GL face through the base).
		E& operand() override { return operandExpr; }
		const E& operand() const override { return operandExpr; }

		template <class T>
		QLM_IMAGEMATH_OUTLINE auto convertToMemImgExpr() const
		{
			auto converted = operandExpr.template convertToMemImgExpr<T>();
			return ChannelReductionTpl<Op, decltype(converted)>(converted, opFunctor);
		}

		E operandExpr;
		Op opFunctor;
	};

	// Out of line (not inline), so that the explicit instantiation declarations of the tree
	// types keep includers from instantiating them.
	template <class Op, class E>
	ChannelReductionTpl<Op, E>::~ChannelReductionTpl() = default;

	template <class Op, class E>
	ChannelReductionTpl<Op, E>::ChannelReductionTpl(const ChannelReductionTpl<Op, E>&) = default;
}
