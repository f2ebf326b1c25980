#pragma once

#include "host/image/PixelType.h"
#include "host/math/ExprInterface.h"
#include "host/math/ImgOps.h"

namespace Quellmar::ImageMath::internal
{
	class GlExprInterface;

	/// Expression-face base of one-operand operator nodes: the operand's descriptor with the
	/// node's own pixel type.
	class UnaryOpBase : public ExprInterface
	{
	public:
		explicit UnaryOpBase(PixelType type)
			: pixelType(type)
		{
		}
		~UnaryOpBase() override;

		ImageDescriptor imgDesc() const override;

		virtual const GlExprInterface& operand() const = 0;
		virtual GlExprInterface& operand() = 0;
		virtual const ImgOps::UnaryImgOpGl& op() const = 0;

		PixelType pixelType;
	};
}
