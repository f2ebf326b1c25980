#pragma once

#include "host/math/BinaryOpBase.h"
#include "host/math/BinaryOpGl.h"
#include "host/math/ExprBaseTpl.h"
#include "host/math/ExprTraits.h"

#include <algorithm>

namespace Quellmar::ImageMath::internal
{
	/// Two-operand node: `Op` applied to `L` and `R`, both held by value.
	///
	/// Its pixel type is worked out at every construction (copies included): 5121 for the
	/// comparisons, the image's for a left operand of run-time element type, else the code of the
	/// common arithmetic type of both operands.
	template <class Op, class L, class R>
	class BinaryOpTpl : public ExprBaseTpl<BinaryOpTpl<Op, L, R>>, public BinaryOpBase, public BinaryOpGl
	{
	public:
		using ElementType = std::conditional_t<ImgOps::isComparison<Op>, unsigned char, ArithmeticElement<typename L::ElementType, typename R::ElementType>>;

		QLM_IMAGEMATH_OUTLINE BinaryOpTpl(const L& lhs, const R& rhs, const Op& op)
			: BinaryOpBase(pixelTypeFor(lhs))
			, lhsExpr(lhs)
			, rhsExpr(rhs)
			, opFunctor(op)
		{
		}
		/// Runs the constructor again: both operands copied by their own rules, the pixel type anew.
		QLM_IMAGEMATH_OUTLINE BinaryOpTpl(const BinaryOpTpl& other);
		BinaryOpTpl& operator=(const BinaryOpTpl&) = delete;
		QLM_IMAGEMATH_OUTLINE ~BinaryOpTpl() override;

		QLM_IMAGEMATH_OUTLINE int numImgs() const override { return std::max(lhsExpr.numImgs(), rhsExpr.numImgs()); }
		QLM_IMAGEMATH_OUTLINE DeviceStrategy deviceStrategy() const override { return minStrategy(lhsExpr.deviceStrategy(), rhsExpr.deviceStrategy()); }

		GlExprInterface& lhs() override { return lhsExpr; }
		const GlExprInterface& lhs() const override { return lhsExpr; }
		GlExprInterface& rhs() override { return rhsExpr; }
		const GlExprInterface& rhs() const override { return rhsExpr; }
		const ImgOps::BinaryImgOpGl& op() const override { return opFunctor; }

		/// The node over memory images of element type T (right operand converted first).
		template <class T>
		QLM_IMAGEMATH_OUTLINE auto convertToMemImgExpr() const
		{
			auto rhsConverted = rhsExpr.template convertToMemImgExpr<T>();
			auto lhsConverted = lhsExpr.template convertToMemImgExpr<T>();
			return BinaryOpTpl<Op, decltype(lhsConverted), decltype(rhsConverted)>(lhsConverted, rhsConverted, opFunctor);
		}

		L lhsExpr;
		R rhsExpr;
		Op opFunctor;

	private:
		static PixelType pixelTypeFor(const L& lhs)
		{
			if constexpr (ImgOps::isComparison<Op>)
				return PixelType::UByte;
			else
				return resultPixelType<ElementType>(lhs);
		}
	};

	// Out of line (not inline), so that the explicit instantiation declarations of the tree
	// types keep includers from instantiating them.
	template <class Op, class L, class R>
	BinaryOpTpl<Op, L, R>::BinaryOpTpl(const BinaryOpTpl& other)
		: BinaryOpTpl(other.lhsExpr, other.rhsExpr, other.opFunctor)
	{
	}

	template <class Op, class L, class R>
	BinaryOpTpl<Op, L, R>::~BinaryOpTpl() = default;
}
