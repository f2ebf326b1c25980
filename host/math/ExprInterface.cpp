/*
 * Defines the virtual destructor out of line, in one place.
 */
#include "host/math/ExprInterface.h"

namespace Quellmar::ImageMath
{
	ExprInterface::~ExprInterface() = default;
}
