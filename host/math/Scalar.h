#pragma once

#include "host/math/ExprBaseTpl.h"
#include "host/math/ExprInterface.h"
#include "host/math/PixelTypeId.h"
#include "host/math/ConstantGl.h"

namespace Quellmar::ImageMath
{
	/// Constant leaf: one value for every element and channel.
	template <class V>
	class Scalar : public ExprBaseTpl<Scalar<V>>, public ExprInterface, public internal::ConstantGl<Scalar<V>>
	{
	public:
		using ValueType = V;
		using ElementType = V;
		/// Scalars of one value type share the numbering of their uniforms.
		using Family = Scalar<V>;
		static constexpr const char* glKind = "scalar";

		QLM_IMAGEMATH_OUTLINE explicit Scalar(V v)
			: value(v)
		{
		}
		QLM_IMAGEMATH_OUTLINE Scalar(const Scalar&);
		Scalar& operator=(const Scalar&) = delete;
		QLM_IMAGEMATH_OUTLINE ~Scalar() override;

		/// 1 x 1 x 1 with one channel of the value's pixel type, spacing 1, shift 0, scale 1.
		ImageDescriptor imgDesc() const override
		{
			return ImageDescriptor(static_cast<int>(Utils::pixelTypeId<V>()), 1, 1, 1, 1);
		}
		int numImgs() const override { return 0; }
		DeviceStrategy deviceStrategy() const override { return DeviceStrategy::Any; }

		/// A constant is the same over memory images: a copy with its naming state.
		template <class T>
		QLM_IMAGEMATH_OUTLINE Scalar convertToMemImgExpr() const
		{
			return *this;
		}

		/// The value, as the GL face reads it.
		const V& constant() const { return value; }

		V value;
	};

	// Out of line (not inline), so that the explicit instantiation declarations of the tree
	// types keep includers from instantiating them.
	template <class V>
	Scalar<V>::~Scalar() = default;

	template <class V>
	Scalar<V>::Scalar(const Scalar<V>&) = default;
}
