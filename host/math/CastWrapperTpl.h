#pragma once

#include "host/math/CastWrapperGl.h"
#include "host/math/ExprBaseTpl.h"
#include "host/math/UnaryWrapperBase.h"

namespace Quellmar::ImageMath::internal
{
	/// Conversion of the operand's values to the element type `U` (an int cast truncates toward
	/// zero). The descriptor stays the operand's.
	template <class E, class U>
	class CastWrapperTpl : public ExprBaseTpl<CastWrapperTpl<E, U>>, public UnaryWrapperBase, public CastWrapperGl
	{
	public:
		using ElementType = U;
		using TargetType = U;

		QLM_IMAGEMATH_OUTLINE explicit CastWrapperTpl(const E& operand)
			: CastWrapperGl(CastWrapperGl::castType<U>())
			, operandExpr(operand)
		{
		}
		QLM_IMAGEMATH_OUTLINE CastWrapperTpl(const CastWrapperTpl&);
		CastWrapperTpl& operator=(const CastWrapperTpl&) = delete;
		QLM_IMAGEMATH_OUTLINE ~CastWrapperTpl() override;

		QLM_IMAGEMATH_OUTLINE ImageDescriptor imgDesc() const override { return operandExpr.imgDesc(); }
		QLM_IMAGEMATH_OUTLINE int numImgs() const override { return operandExpr.numImgs(); }
		QLM_IMAGEMATH_OUTLINE DeviceStrategy deviceStrategy() const override { return operandExpr.deviceStrategy(); }

		const GlExprInterface& operand() const override { return operandExpr; }
		GlExprInterface& operand() override { return operandExpr; }

		template <class T>
		QLM_IMAGEMATH_OUTLINE auto convertToMemImgExpr() const
		{
			auto converted = operandExpr.template convertToMemImgExpr<T>();
			return CastWrapperTpl<decltype(converted), U>(converted);
		}

		E operandExpr;
	};

	// Out of line (not inline), so that the explicit instantiation declarations of the tree
	// types keep includers from instantiating them.
	template <class E, class U>
	CastWrapperTpl<E, U>::~CastWrapperTpl() = default;

	template <class E, class U>
	CastWrapperTpl<E, U>::CastWrapperTpl(const CastWrapperTpl<E, U>&) = default;
}
