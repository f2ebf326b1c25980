#pragma once

#include "host/math/ExprInterface.h"

namespace Quellmar::ImageMath::internal
{
	class GlExprInterface;

	/// Expression-face base of the cast and the device-strategy wrapper.
	class UnaryWrapperBase : public ExprInterface
	{
	public:
		~UnaryWrapperBase() override;

		virtual const GlExprInterface& operand() const = 0;
		virtual GlExprInterface& operand() = 0;
	};
}
