#pragma once

#include "host/image/SharedImage.h"
#include "host/image/TypedImage.h"
#include "host/math/ArrayBase.h"
#include "host/math/ArrayGl.h"
#include "host/math/ExprBaseTpl.h"

#include <Eigen/Core>

#include <memory>
#include <type_traits>

namespace Quellmar::ImageMath
{
	namespace internal
	{
		/// Strategy of a leaf over a shared image: `Any` for at most four channels of a pixel type
		/// other than int, unsigned int and double, else `Cpu`.
		inline DeviceStrategy sharedImageStrategy(const ImageDescriptor& descriptor)
		{
			const bool gpuType = descriptor.pixelType != PixelTypes::Int && descriptor.pixelType != PixelTypes::UInt && descriptor.pixelType != PixelTypes::Double;
			return descriptor.channels <= 4 && gpuType ? DeviceStrategy::Any : DeviceStrategy::Cpu;
		}
	}

	/// Image leaf, and the target of an assignment. It points at its image without owning it.
	///
	/// `ImageT` is `SharedImage` (element type `void`: known at run time) for expressions built by
	/// the drawing code, or `TypedImage<T>` with element type `T` for their memory-image form.
	/// Copies start unnamed; a copy of a shared-image leaf works out its strategy again from the
	/// image, a copy of a memory-image leaf has `DeviceStrategy::Cpu`.
	template <class ImageT, class ElemT, bool Flag>
	class Array : public ExprBaseTpl<Array<ImageT, ElemT, Flag>>, public internal::ArrayBase, public internal::ArrayGl<Array<ImageT, ElemT, Flag>>
	{
	public:
		using ImageType = ImageT;
		using ElementType = ElemT;
		static constexpr bool overSharedImage = std::is_same_v<ImageT, SharedImage>;

		QLM_IMAGEMATH_OUTLINE explicit Array(ImageT& leafImage, bool ignoreShiftScale = false, MagFilter filter = MagFilter::Nearest, Wrap wrapMode = Wrap::ClampToEdge,
			const Eigen::Matrix<float, 4, 1>& border = Eigen::Matrix<float, 4, 1>::Zero())
			: image(&leafImage)
			, ignoreShiftAndScale(ignoreShiftScale)
			, magFilter(filter)
			, wrap(wrapMode)
			, borderColor(border)
			, strategy(DeviceStrategy::Cpu)
		{
			if constexpr (overSharedImage)
				strategy = internal::sharedImageStrategy(image->descriptor());
		}

		/// A leaf with every setting given, over an image that may be missing (conversion).
		QLM_IMAGEMATH_OUTLINE Array(ImageT* leafImage, bool ignoreShiftScale, MagFilter filter, Wrap wrapMode, const Eigen::Matrix<float, 4, 1>& border, DeviceStrategy leafStrategy)
			: image(leafImage)
			, ignoreShiftAndScale(ignoreShiftScale)
			, magFilter(filter)
			, wrap(wrapMode)
			, borderColor(border)
			, strategy(leafStrategy)
		{
		}

		QLM_IMAGEMATH_OUTLINE Array(const Array& other);
		QLM_IMAGEMATH_OUTLINE ~Array() override;

		/// Evaluates the expression into the leaf's image. Over a shared image the GPU is tried
		/// first and the CPU loops run when it declines; over a memory image the CPU loops run.
		/// Defined in ArrayAssign.h and instantiated for the expressions in use.
		template <class E>
		Array& operator=(const ExprBaseTpl<E>& expr);
		Array& operator=(const Array&) = delete;

		/// The image's descriptor, read at every call (a default descriptor without image).
		ImageDescriptor imgDesc() const override { return image ? ImageDescriptor(image->descriptor()) : ImageDescriptor(); }
		int numImgs() const override { return 1; }
		DeviceStrategy deviceStrategy() const override { return strategy; }

		/// The leaf over the image's memory copy seen as a `TypedImage<T>`, with this leaf's settings
		/// and strategy. No memory copy, or one of another element type, gives a leaf without image.
		template <class T>
		QLM_IMAGEMATH_OUTLINE Array<TypedImage<T>, T, false> convertToMemImgExpr() const
		{
			static_assert(overSharedImage, "only leaves over shared images convert to memory images");
			TypedImage<T>* typed = nullptr;
			{
				const std::shared_ptr<MemImage> memory = image ? image->sharedMem() : std::shared_ptr<MemImage>();
				if (memory && memory->pixelType() == pixelTypeOf<T>())
					typed = dynamic_cast<TypedImage<T>*>(memory.get());
			}
			return Array<TypedImage<T>, T, false>(typed, ignoreShiftAndScale, magFilter, wrap, borderColor, strategy);
		}

		ImageT* image;
		bool ignoreShiftAndScale;
		MagFilter magFilter;
		Wrap wrap;
		Eigen::Matrix<float, 4, 1> borderColor;
		DeviceStrategy strategy;
	};

	// Out of line (not inline), so that the explicit instantiation declarations of the tree types
	// keep includers from instantiating them.
	template <class ImageT, class ElemT, bool Flag>
	Array<ImageT, ElemT, Flag>::Array(const Array& other)
		: ExprBaseTpl<Array>()
		, internal::ArrayBase()
		, internal::ArrayGl<Array>(other)
		, image(other.image)
		, ignoreShiftAndScale(other.ignoreShiftAndScale)
		, magFilter(other.magFilter)
		, wrap(other.wrap)
		, borderColor(other.borderColor)
		, strategy(DeviceStrategy::Cpu)
	{
		if constexpr (overSharedImage)
			strategy = internal::sharedImageStrategy(image->descriptor());
	}

	template <class ImageT, class ElemT, bool Flag>
	Array<ImageT, ElemT, Flag>::~Array() = default;

	/// The image leaf over a shared image.
	using SharedImageArray = Array<SharedImage, void, false>;
	/// The image leaf over a typed memory image.
	template <class T>
	using MemImageArray = Array<TypedImage<T>, T, false>;

	namespace internal
	{
		template <>
		bool ArrayGl<SharedImageArray>::assignGl(const GlExprInterface& root);
	}
}
