#pragma once

#include "host/image/SharedImage.h"
#include "host/image/TypedImage.h"
#include "host/math/CoordinatesGl.h"
#include "host/math/CoordinatesImpl.h"
#include "host/math/ExprBaseTpl.h"
#include "host/math/ExprInterface.h"

namespace Quellmar::ImageMath
{
	/// Coordinate leaf: the coordinates (of a chosen type) of each pixel of an image; three double
	/// channels x, y, z (channel 3 and up read 1). `ImageT` is `SharedImage` for terms over shared
	/// images, `const TypedImage<T>` for their memory-image form, which refers to no image.
	template <class ImageT>
	class Coordinates : public ExprBaseTpl<Coordinates<ImageT>>, public internal::CoordinatesImpl, public ExprInterface, public internal::CoordinatesGl
	{
	public:
		using ElementType = double;

		/// The coordinates of the pixels of `image` (the memory-image form refers to no image either way).
		QLM_IMAGEMATH_OUTLINE Coordinates(const SharedImage& image, CoordinateType type)
			: internal::CoordinatesImpl(image, type)
		{
		}
		QLM_IMAGEMATH_OUTLINE explicit Coordinates(const internal::CoordinatesImpl& impl)
			: internal::CoordinatesImpl(impl)
		{
		}
		QLM_IMAGEMATH_OUTLINE Coordinates(const Coordinates&);
		Coordinates& operator=(const Coordinates&) = delete;
		QLM_IMAGEMATH_OUTLINE ~Coordinates() override;

		/// The first descriptor of the coordinate state (a default descriptor when there is none).
		ImageDescriptor imgDesc() const override { return descriptors().empty() ? ImageDescriptor() : descriptors().front(); }
		int numImgs() const override { return static_cast<int>(descriptors().size()); }
		DeviceStrategy deviceStrategy() const override { return DeviceStrategy::Any; }

		/// The term over typed memory images: a new coordinate state built from this one's stored inputs.
		template <class T>
		QLM_IMAGEMATH_OUTLINE Coordinates<const TypedImage<T>> convertToMemImgExpr() const
		{
			return Coordinates<const TypedImage<T>>(internal::CoordinatesImpl(descriptors(), imageToWorldMatrices(),
				worldToImageMatrices(), projectionVector(), isProjection(), coordinateType()));
		}
	};

	// Out of line (not inline), so that the explicit instantiation declarations of the tree
	// types keep includers from instantiating them.
	template <class ImageT>
	Coordinates<ImageT>::~Coordinates() = default;

	template <class ImageT>
	Coordinates<ImageT>::Coordinates(const Coordinates<ImageT>&) = default;
}
