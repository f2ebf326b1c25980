// The assignment entries of the two test-pattern expressions over shared images: GPU first,
// then the conversion to memory-image form and the CPU loops (instantiated elsewhere).
#include "host/math/AssignWithin.h"
#include "host/math/SharedImageAssignment.h"
#include "host/math/TestPatternExpressions.h"

namespace Quellmar::ImageMath
{
	template <class T>
	MemGridExpression<T> convertGridExpression(const GridExpression& grid)
	{
		return grid.template convertToMemImgExpr<T>();
	}

	template <class T>
	MemSphereExpression<T> convertSphereExpression(const SphereExpression& sphere)
	{
		return sphere.template convertToMemImgExpr<T>();
	}

#define QUELLMAR_INSTANTIATE(unused, T)                                                                                      \
	template MemGridExpression<T> convertGridExpression<T>(const GridExpression&);                                         \
	template MemSphereExpression<T> convertSphereExpression<T>(const SphereExpression&);

	// Once per element type of the memory-image trees (the list of TestPatternExpressions.h).
	QLM_IMAGEMATH_FOR_ELEMENT_TYPES(QUELLMAR_INSTANTIATE, )
#undef QUELLMAR_INSTANTIATE

	template SharedImageArray& SharedImageArray::operator=(const ExprBaseTpl<GridExpression>&);
	template SharedImageArray& SharedImageArray::operator=(const ExprBaseTpl<SphereExpression>&);
	// Emitted on their own too: optimised builds inline them into the operators above, while
	// callers elsewhere instantiate the operators and reach these by name.
	template void internal::assignToSharedImage<GridExpression>(SharedImageArray&, const GridExpression&);
	template void internal::assignToSharedImage<SphereExpression>(SharedImageArray&, const SphereExpression&);

	void assignWithin(SharedImageArray& target, const SphereExpression& sphere, const PixelBox& box)
	{
		internal::assignToSharedImageWithin(target, sphere, box);
	}
}
