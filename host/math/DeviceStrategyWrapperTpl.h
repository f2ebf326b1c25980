#pragma once

#include "host/math/DeviceStrategyWrapperGl.h"
#include "host/math/ExprBaseTpl.h"
#include "host/math/UnaryWrapperBase.h"

namespace Quellmar::ImageMath::internal
{
	/// Root of a tree that carries a requested device strategy: reports the smaller of it and the
	/// operand's; values and descriptor are the operand's.
	template <class E>
	class DeviceStrategyWrapperTpl : public ExprBaseTpl<DeviceStrategyWrapperTpl<E>>, public UnaryWrapperBase, public DeviceStrategyWrapperGl
	{
	public:
		using ElementType = typename E::ElementType;

		QLM_IMAGEMATH_OUTLINE DeviceStrategyWrapperTpl(const E& operand, DeviceStrategy requested)
			: operandExpr(operand)
			, strategy(requested)
		{
		}
		QLM_IMAGEMATH_OUTLINE DeviceStrategyWrapperTpl(const DeviceStrategyWrapperTpl&);
		DeviceStrategyWrapperTpl& operator=(const DeviceStrategyWrapperTpl&) = delete;
		QLM_IMAGEMATH_OUTLINE ~DeviceStrategyWrapperTpl() override;

		QLM_IMAGEMATH_OUTLINE ImageDescriptor imgDesc() const override { return operandExpr.imgDesc(); }
		QLM_IMAGEMATH_OUTLINE int numImgs() const override { return operandExpr.numImgs(); }
		QLM_IMAGEMATH_OUTLINE DeviceStrategy deviceStrategy() const override { return minStrategy(strategy, operandExpr.deviceStrategy()); }

		const GlExprInterface& operand() const override { return operandExpr; }
		GlExprInterface& operand() override { return operandExpr; }

		template <class T>
		QLM_IMAGEMATH_OUTLINE auto convertToMemImgExpr() const
		{
			auto converted = operandExpr.template convertToMemImgExpr<T>();
			return DeviceStrategyWrapperTpl<decltype(converted)>(converted, strategy);
		}

		E operandExpr;
		DeviceStrategy strategy;
	};

	// Out of line (not inline), so that the explicit instantiation declarations of the tree
	// types keep includers from instantiating them.
	template <class E>
	DeviceStrategyWrapperTpl<E>::~DeviceStrategyWrapperTpl() = default;

	template <class E>
	DeviceStrategyWrapperTpl<E>::DeviceStrategyWrapperTpl(const DeviceStrategyWrapperTpl<E>&) = default;
}
