/*
 * Copies the operand's image descriptor and replaces only its pixel type with the one stored in
 * the node.
 */
#include "host/math/UnaryOpBase.h"

#include "host/math/GlExprInterface.h"

namespace Quellmar::ImageMath::internal
{
	UnaryOpBase::~UnaryOpBase() = default;

	ImageDescriptor UnaryOpBase::imgDesc() const
	{
		ImageDescriptor result = operand().exprInterface().imgDesc();
		result.pixelType = static_cast<int>(pixelType);
		return result;
	}
}
