/*
 * Joins the expression face and the GL face of a one-operand operator in one node that stores its
 * operand and operator by value. Both faces reach these members through the virtual accessors,
 * while image count and device strategy come straight from the operand. Conversion rebuilds the
 * node over the operand's memory-image form.
 */
#pragma once

#include "host/math/ExprBaseTpl.h"
#include "host/math/ExprTraits.h"
#include "host/math/UnaryOpBase.h"
#include "host/math/UnaryOpGl.h"

namespace Quellmar::ImageMath::internal
{
	/// One-operand operator node (`ImgOps::pow2`): its values have the operand's element type.
	template <class Op, class E>
	class UnaryOpTpl : public ExprBaseTpl<UnaryOpTpl<Op, E>>, public UnaryOpBase, public UnaryOpGl
	{
	public:
		using ElementType = typename E::ElementType;

		// The pixel type is taken from the parameter, not from operandExpr, because the base is
		// constructed before the members.
		QLM_IMAGEMATH_OUTLINE UnaryOpTpl(const E& operand, const Op& op)
			: UnaryOpBase(resultPixelType<ElementType>(operand))
			, operandExpr(operand)
			, opFunctor(op)
		{
		}
		QLM_IMAGEMATH_OUTLINE UnaryOpTpl(const UnaryOpTpl&);
		UnaryOpTpl& operator=(const UnaryOpTpl&) = delete;
		QLM_IMAGEMATH_OUTLINE ~UnaryOpTpl() override;

		QLM_IMAGEMATH_OUTLINE int numImgs() const override { return operandExpr.numImgs(); }
		QLM_IMAGEMATH_OUTLINE DeviceStrategy deviceStrategy() const override { return operandExpr.deviceStrategy(); }

		const GlExprInterface& operand() const override { return operandExpr; }
		GlExprInterface& operand() override { return operandExpr; }
		const ImgOps::UnaryImgOpGl& op() const override { return opFunctor; }

		template <class T>
		QLM_IMAGEMATH_OUTLINE auto convertToMemImgExpr() const
		{
			// The operand converts first since its new type determines the type of the returned
			// node; this node stays unchanged.
			auto converted = operandExpr.template convertToMemImgExpr<T>();
			return UnaryOpTpl<Op, decltype(converted)>(converted, opFunctor);
		}

		E operandExpr;
		Op opFunctor;
	};

	// Out of line (not inline), so that the explicit instantiation declarations of the tree
	// types keep includers from instantiating them.
	template <class Op, class E>
	UnaryOpTpl<Op, E>::~UnaryOpTpl() = default;

	template <class Op, class E>
	UnaryOpTpl<Op, E>::UnaryOpTpl(const UnaryOpTpl<Op, E>&) = default;
}
