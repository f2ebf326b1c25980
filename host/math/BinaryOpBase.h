#pragma once

#include "host/image/PixelType.h"
#include "host/math/ExprInterface.h"
#include "host/math/ImgOps.h"

namespace Quellmar::ImageMath::internal
{
	class GlExprInterface;

	/// Expression-face base of two-operand nodes: operand accessors (as GL faces) and the
	/// descriptor, which combines both operands' and carries the node's own pixel type.
	class BinaryOpBase : public ExprInterface
	{
	public:
		explicit BinaryOpBase(PixelType type)
			: pixelType(type)
		{
		}
		~BinaryOpBase() override;

		ImageDescriptor imgDesc() const override;

		virtual GlExprInterface& lhs() = 0;
		virtual const GlExprInterface& lhs() const = 0;
		virtual GlExprInterface& rhs() = 0;
		virtual const GlExprInterface& rhs() const = 0;
		virtual const ImgOps::BinaryImgOpGl& op() const = 0;

		PixelType pixelType;
	};
}
