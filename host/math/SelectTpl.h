#pragma once

#include "host/math/ExprBaseTpl.h"
#include "host/math/ExprTraits.h"
#include "host/math/SelectBase.h"
#include "host/math/SelectGl.h"

#include <algorithm>

namespace Quellmar::ImageMath::internal
{
	/// Per element the first value `A` where the condition `C` holds (is nonzero), else the second `B`.
	template <class C, class A, class B>
	class SelectTpl : public ExprBaseTpl<SelectTpl<C, A, B>>, public SelectBase, public SelectGl
	{
	public:
		using ElementType = ArithmeticElement<typename A::ElementType, typename B::ElementType>;

		QLM_IMAGEMATH_OUTLINE SelectTpl(const C& condition, const A& whereTrue, const B& elsewhere)
			: conditionExpr(condition)
			, lhsExpr(whereTrue)
			, rhsExpr(elsewhere)
		{
		}
		QLM_IMAGEMATH_OUTLINE SelectTpl(const SelectTpl&);
		SelectTpl& operator=(const SelectTpl&) = delete;
		QLM_IMAGEMATH_OUTLINE ~SelectTpl() override;

		QLM_IMAGEMATH_OUTLINE ImageDescriptor imgDesc() const override { return selectDescriptor(); }
		QLM_IMAGEMATH_OUTLINE int numImgs() const override { return std::max({conditionExpr.numImgs(), lhsExpr.numImgs(), rhsExpr.numImgs()}); }
		QLM_IMAGEMATH_OUTLINE DeviceStrategy deviceStrategy() const override
		{
			return minStrategy(conditionExpr.deviceStrategy(), minStrategy(lhsExpr.deviceStrategy(), rhsExpr.deviceStrategy()));
		}

		GlExprInterface& lhs() override { return lhsExpr; }
		const GlExprInterface& lhs() const override { return lhsExpr; }
		GlExprInterface& rhs() override { return rhsExpr; }
		const GlExprInterface& rhs() const override { return rhsExpr; }
		GlExprInterface& condition() override { return conditionExpr; }
		const GlExprInterface& condition() const override { return conditionExpr; }

		/// Converted right to left: the second value, the first value, then the condition.
		template <class T>
		QLM_IMAGEMATH_OUTLINE auto convertToMemImgExpr() const
		{
			auto elsewhere = rhsExpr.template convertToMemImgExpr<T>();
			auto whereTrue = lhsExpr.template convertToMemImgExpr<T>();
			auto condition = conditionExpr.template convertToMemImgExpr<T>();
			return SelectTpl<decltype(condition), decltype(whereTrue), decltype(elsewhere)>(condition, whereTrue, elsewhere);
		}

		C conditionExpr;
		A lhsExpr;
		B rhsExpr;
	};

	// Out of line (not inline), so that the explicit instantiation declarations of the tree
	// types keep includers from instantiating them.
	template <class C, class A, class B>
	SelectTpl<C, A, B>::~SelectTpl() = default;

	template <class C, class A, class B>
	SelectTpl<C, A, B>::SelectTpl(const SelectTpl<C, A, B>&) = default;
}
