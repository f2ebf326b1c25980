/*
 * Defines the destructor of the image leaves' expression-face base out of line.
 */
#include "host/math/ArrayBase.h"

namespace Quellmar::ImageMath::internal
{
	ArrayBase::~ArrayBase() = default;
}
