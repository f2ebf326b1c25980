// The CPU loops of the sphere expression for the eight element types.
#include "host/math/CpuEvaluation.h"
#include "host/math/TestPatternExpressions.h"

#define QUELLMAR_INSTANTIATE(T)                                                                                              \
	template bool internal::assignToMemImage<T, MemSphereExpression<T>>(MemImageArray<T>&, const MemSphereExpression<T>&) noexcept; \
	template bool internal::assignToMemImageWithin<T, MemSphereExpression<T>>(MemImageArray<T>&, const MemSphereExpression<T>&, PixelBox) noexcept; \
	template MemImageArray<T>& MemImageArray<T>::operator=(const ExprBaseTpl<MemSphereExpression<T>>&);

namespace Quellmar::ImageMath
{
	QUELLMAR_INSTANTIATE(std::int8_t)
	QUELLMAR_INSTANTIATE(std::uint8_t)
	QUELLMAR_INSTANTIATE(std::int16_t)
	QUELLMAR_INSTANTIATE(std::uint16_t)
	QUELLMAR_INSTANTIATE(std::int32_t)
	QUELLMAR_INSTANTIATE(std::uint32_t)
	QUELLMAR_INSTANTIATE(float)
	QUELLMAR_INSTANTIATE(double)
#undef QUELLMAR_INSTANTIATE
}
