#pragma once

#include "host/math/ExprInterface.h"

namespace Quellmar::ImageMath::internal
{
	class GlExprInterface;

	/// Expression-face base of per-element selections: `lhs` where `condition` holds, else `rhs`.
	class SelectBase : public ExprInterface
	{
	public:
		~SelectBase() override;

		virtual GlExprInterface& lhs() = 0;
		virtual const GlExprInterface& lhs() const = 0;
		virtual GlExprInterface& rhs() = 0;
		virtual const GlExprInterface& rhs() const = 0;
		virtual GlExprInterface& condition() = 0;
		virtual const GlExprInterface& condition() const = 0;

	protected:
		/// The condition's descriptor with the larger channel count of the two values (at least 1),
		/// combined after the two values' descriptors.
		ImageDescriptor selectDescriptor() const;
	};
}
