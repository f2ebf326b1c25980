/*
 * Defines the wrapper base's virtual destructor out of line, in one translation unit.
 */
#include "host/math/UnaryWrapperBase.h"

namespace Quellmar::ImageMath::internal
{
	UnaryWrapperBase::~UnaryWrapperBase() = default;
}
