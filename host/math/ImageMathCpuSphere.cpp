// The CPU loops of the sphere expression for the eight element types.
#include "host/math/CpuEvaluation.h"
#include "host/math/TestPatternExpressions.h"

#define QUELLMAR_INSTANTIATE(unused, T)                                                                                      \
	template bool internal::assignToMemImage<T, MemSphereExpression<T>>(MemImageArray<T>&, const MemSphereExpression<T>&) noexcept; \
	template bool internal::assignToMemImageWithin<T, MemSphereExpression<T>>(MemImageArray<T>&, const MemSphereExpression<T>&, PixelBox) noexcept; \
	template MemImageArray<T>& MemImageArray<T>::operator=(const ExprBaseTpl<MemSphereExpression<T>>&);

namespace Quellmar::ImageMath
{
	// Once per element type of the memory-image trees (the list of TestPatternExpressions.h).
	QLM_IMAGEMATH_FOR_ELEMENT_TYPES(QUELLMAR_INSTANTIATE, )
#undef QUELLMAR_INSTANTIATE
}
