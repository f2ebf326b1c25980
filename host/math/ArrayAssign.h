#pragma once

#include "host/math/Array.h"

/// The assignment of an expression to an image leaf. Include it only where assignments are
/// instantiated: the CPU loops are heavy templates (see ImageMathCpuGrid.cpp and friends).
namespace Quellmar::ImageMath
{
	namespace internal
	{
		/// GPU first, then the CPU branch over the image's memory copy (SharedImageAssignment.h).
		template <class E>
		void assignToSharedImage(SharedImageArray& target, const E& expr);

		/// The CPU loops over a typed memory image (CpuEvaluation.h); false when refused (logged).
		template <class T, class E>
		bool assignToMemImage(MemImageArray<T>& target, const E& expr) noexcept;
	}

	template <class ImageT, class ElemT, bool Flag>
	template <class E>
	Array<ImageT, ElemT, Flag>& Array<ImageT, ElemT, Flag>::operator=(const ExprBaseTpl<E>& expr)
	{
		if constexpr (overSharedImage)
			internal::assignToSharedImage(*this, expr.derived());
		else
			internal::assignToMemImage<ElemT>(*this, expr.derived());
		return *this;
	}
}
