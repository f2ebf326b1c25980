#pragma once

#include "host/math/ConstantGl.h"
#include "host/math/ExprBaseTpl.h"
#include "host/math/ExprInterface.h"
#include "host/math/PixelTypeId.h"

#include <Eigen/Core>

namespace Quellmar::ImageMath
{
	/// Constant leaf with one value per channel (N channels; N = -1 is the dynamic-size form,
	/// whose type also names the one numbering all per-channel constants share).
	template <class V, int N>
	class ChannelWiseScalar : public ExprBaseTpl<ChannelWiseScalar<V, N>>, public ExprInterface, public internal::ConstantGl<ChannelWiseScalar<V, N>>
	{
	public:
		using ValueType = V;
		using ElementType = V;
		using VectorType = Eigen::Matrix<V, N, 1>;
		using Family = ChannelWiseScalar<V, -1>;
		static constexpr const char* glKind = "channelWiseScalar";

		QLM_IMAGEMATH_OUTLINE explicit ChannelWiseScalar(const VectorType& v)
			: values(v)
		{
		}
		QLM_IMAGEMATH_OUTLINE ChannelWiseScalar(const ChannelWiseScalar&);
		ChannelWiseScalar& operator=(const ChannelWiseScalar&) = delete;
		QLM_IMAGEMATH_OUTLINE ~ChannelWiseScalar() override;

		/// 1 x 1 x 1 with one channel per value, of the values' pixel type.
		ImageDescriptor imgDesc() const override
		{
			return ImageDescriptor(static_cast<int>(Utils::pixelTypeId<V>()), 1, 1, 1, static_cast<int>(values.size()));
		}
		int numImgs() const override { return 0; }
		DeviceStrategy deviceStrategy() const override { return DeviceStrategy::Any; }

		template <class T>
		QLM_IMAGEMATH_OUTLINE ChannelWiseScalar convertToMemImgExpr() const
		{
			return *this;
		}

		/// The values, as the GL face reads them.
		const VectorType& constant() const { return values; }

		VectorType values;
	};

	// Out of line (not inline), so that the explicit instantiation declarations of the tree
	// types keep includers from instantiating them.
	template <class V, int N>
	ChannelWiseScalar<V, N>::~ChannelWiseScalar() = default;

	template <class V, int N>
	ChannelWiseScalar<V, N>::ChannelWiseScalar(const ChannelWiseScalar<V, N>&) = default;
}
