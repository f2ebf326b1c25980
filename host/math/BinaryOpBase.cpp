/*
 * Works out a two-operand node's descriptor from its operands' descriptors, asked anew at every
 * call.
 */
#include "host/math/BinaryOpBase.h"

#include "host/math/CombineImageDescriptors.h"
#include "host/math/GlExprInterface.h"

namespace Quellmar::ImageMath::internal
{
	BinaryOpBase::~BinaryOpBase() = default;

	ImageDescriptor BinaryOpBase::imgDesc() const
	{
		ImageDescriptor result;
		{
			const std::vector<ImageDescriptor> operands{lhs().exprInterface().imgDesc(), rhs().exprInterface().imgDesc()};
			result = combineImageDescriptors(operands, false, std::nullopt);
		}
		// Replaces whatever type the combination gave: a comparison of two float images still
		// reports `UByte`.
		result.pixelType = static_cast<int>(pixelType);
		return result;
	}
}
