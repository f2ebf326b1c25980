/*
 * Lets code that holds a channel reduction without its template arguments reach the operand, as a
 * GL face, and the reducing operator.
 */
#pragma once

#include "host/math/ExprInterface.h"
#include "host/math/ImgOps.h"

namespace Quellmar::ImageMath::internal
{
	class GlExprInterface;

	/// Expression-face base of channel reductions.
	class ChannelReductionBase : public ExprInterface
	{
	public:
		~ChannelReductionBase() override;

		virtual const GlExprInterface& operand() const = 0;
		virtual GlExprInterface& operand() = 0;
		virtual const ImgOps::BinaryImgOpGl& op() const = 0;
	};
}
