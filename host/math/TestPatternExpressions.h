#pragma once

#include "host/math/Operators.h"

#include <Eigen/Core>

#include <cstdint>
#include <vector>

/// The two expressions that draw the simulated image stream's test frames: the grid of cells and
/// one filled sphere added to what the image holds. Every node type is spelled over a coordinate
/// term type `C` (and an image leaf type `A`), so that the memory-image forms made by conversion
/// have names too. All node types of both trees, over shared images and over memory images of the
/// eight element types, are instantiated once in the engine's library (ImageMathNodes*.cpp); the
/// declarations at the end of this header keep includers from instantiating them again.
namespace Quellmar::ImageMath
{
	namespace TestPattern
	{
		using S = Scalar<double>;
		using Centre = ChannelWiseScalar<double, 3>;
		using Colour = ChannelWiseScalar<double, 4>;
		template <class Op, class L, class R>
		using Bin = internal::BinaryOpTpl<Op, L, R>;

		// Grid, root G0 first (see makeGridExpression).
		template <class C>
		using G8 = Bin<ImgOps::divide, C, S>;    ///< Q = X / cell
		template <class C>
		using G10 = internal::CastWrapperTpl<G8<C>, int>;
		template <class C>
		using G9 = internal::CastWrapperTpl<G10<C>, float>;
		template <class C>
		using G7 = Bin<ImgOps::minus, G8<C>, G9<C>>;    ///< F = Q - float(int(Q))
		template <class C>
		using G6 = Bin<ImgOps::greater, G7<C>, S>;
		template <class C>
		using G5 = internal::CastWrapperTpl<G6<C>, float>;
		template <class C>
		using G4 = internal::ChannelReductionTpl<ImgOps::add, G5<C>>;    ///< S: the count of axes
		template <class C>
		using G3 = Bin<ImgOps::mult, G4<C>, S>;
		template <class C>
		using G2 = internal::ChannelSwizzleViewTpl<G3<C>>;
		template <class C>
		using G1 = Bin<ImgOps::mult, S, G2<C>>;
		template <class C>
		using G0 = internal::DeviceStrategyWrapperTpl<G1<C>>;

		// Sphere, root P0 first (see makeSphereExpression).
		template <class C>
		using P7 = Bin<ImgOps::minus, C, Centre>;
		template <class C>
		using P6 = internal::UnaryOpTpl<ImgOps::pow2, P7<C>>;
		template <class C>
		using P5 = internal::ChannelReductionTpl<ImgOps::add, P6<C>>;    ///< D: the squared distance
		template <class C>
		using P4 = Bin<ImgOps::less, P5<C>, S>;
		template <class C>
		using P11 = Bin<ImgOps::divide, P5<C>, S>;
		template <class C>
		using P10 = Bin<ImgOps::mult, P11<C>, S>;
		template <class C>
		using P9 = internal::ChannelSwizzleViewTpl<P10<C>>;
		using P12 = internal::ChannelSwizzleViewTpl<Colour>;
		template <class C>
		using P8 = Bin<ImgOps::add, P9<C>, P12>;
		template <class C>
		using P3 = internal::SelectTpl<P4<C>, P8<C>, S>;
		template <class C>
		using P2 = Bin<ImgOps::mult, S, P3<C>>;
		template <class C, class A>
		using P1 = Bin<ImgOps::add, A, P2<C>>;
		template <class C, class A>
		using P0 = internal::DeviceStrategyWrapperTpl<P1<C, A>>;
	}

	/// The grid expression over a shared image, and its memory-image form for element type T.
	using GridExpression = TestPattern::G0<Coordinates<SharedImage>>;
	template <class T>
	using MemGridExpression = TestPattern::G0<Coordinates<const TypedImage<T>>>;

	/// The sphere expression over a shared image, and its memory-image form for element type T.
	using SphereExpression = TestPattern::P0<Coordinates<SharedImage>, SharedImageArray>;
	template <class T>
	using MemSphereExpression = TestPattern::P0<Coordinates<const TypedImage<T>>, MemImageArray<T>>;

	/// The memory-image forms of the two expressions for element type T (`convertToMemImgExpr<T>`
	/// of their roots), instantiated in the library for the eight element types.
	template <class T>
	MemGridExpression<T> convertGridExpression(const GridExpression& grid);
	template <class T>
	MemSphereExpression<T> convertSphereExpression(const SphereExpression& sphere);

	/// The pixel-index term of an image (`CoordinateType::Pixel`): x, y and z of every pixel.
	Coordinates<SharedImage> makePixelCoordinates(const SharedImage& image);

	/// The grid: every channel gets ((b_x + b_y + b_z) * 100) * (1 - 0.7), where b_p is 1 when the
	/// fractional part of p / cell exceeds 0.5. `channels` is the length of the zero index list.
	GridExpression makeGridExpression(const Coordinates<SharedImage>& pixel, double cell, int channels);

	/// One sphere added to `image`: channel c gets v + 0.7 * (d^2 < r^2 ? (d^2 / r^2) * 100 + K[c] : 0)
	/// with K = (155, 80, 50, 100); `ascending` is the colour index list, `channels` the length of
	/// the zero index list.
	SphereExpression makeSphereExpression(const Coordinates<SharedImage>& pixel, SharedImage& image, const Eigen::Vector3d& centre,
		double radiusSquared, const std::vector<unsigned long>& ascending, int channels);
}

// The node types of both trees over the coordinate type C (and image leaf type A), for explicit
// instantiation: X is applied to each class template specialization.
#define QLM_IMAGEMATH_GRID_NODES(X, C)                                                                                     \
	X(::Quellmar::ImageMath::internal::BinaryOpTpl<::Quellmar::ImageMath::ImgOps::divide, C, ::Quellmar::ImageMath::TestPattern::S>) \
	X(::Quellmar::ImageMath::internal::CastWrapperTpl<::Quellmar::ImageMath::TestPattern::G8<C>, int>)                    \
	X(::Quellmar::ImageMath::internal::CastWrapperTpl<::Quellmar::ImageMath::TestPattern::G10<C>, float>)                 \
	X(::Quellmar::ImageMath::internal::BinaryOpTpl<::Quellmar::ImageMath::ImgOps::minus, ::Quellmar::ImageMath::TestPattern::G8<C>, ::Quellmar::ImageMath::TestPattern::G9<C>>) \
	X(::Quellmar::ImageMath::internal::BinaryOpTpl<::Quellmar::ImageMath::ImgOps::greater, ::Quellmar::ImageMath::TestPattern::G7<C>, ::Quellmar::ImageMath::TestPattern::S>) \
	X(::Quellmar::ImageMath::internal::CastWrapperTpl<::Quellmar::ImageMath::TestPattern::G6<C>, float>)                  \
	X(::Quellmar::ImageMath::internal::ChannelReductionTpl<::Quellmar::ImageMath::ImgOps::add, ::Quellmar::ImageMath::TestPattern::G5<C>>) \
	X(::Quellmar::ImageMath::internal::BinaryOpTpl<::Quellmar::ImageMath::ImgOps::mult, ::Quellmar::ImageMath::TestPattern::G4<C>, ::Quellmar::ImageMath::TestPattern::S>) \
	X(::Quellmar::ImageMath::internal::ChannelSwizzleViewTpl<::Quellmar::ImageMath::TestPattern::G3<C>>)                  \
	X(::Quellmar::ImageMath::internal::BinaryOpTpl<::Quellmar::ImageMath::ImgOps::mult, ::Quellmar::ImageMath::TestPattern::S, ::Quellmar::ImageMath::TestPattern::G2<C>>) \
	X(::Quellmar::ImageMath::internal::DeviceStrategyWrapperTpl<::Quellmar::ImageMath::TestPattern::G1<C>>)

#define QLM_IMAGEMATH_SPHERE_NODES(X, C, A)                                                                                \
	X(::Quellmar::ImageMath::internal::BinaryOpTpl<::Quellmar::ImageMath::ImgOps::minus, C, ::Quellmar::ImageMath::TestPattern::Centre>) \
	X(::Quellmar::ImageMath::internal::UnaryOpTpl<::Quellmar::ImageMath::ImgOps::pow2, ::Quellmar::ImageMath::TestPattern::P7<C>>) \
	X(::Quellmar::ImageMath::internal::ChannelReductionTpl<::Quellmar::ImageMath::ImgOps::add, ::Quellmar::ImageMath::TestPattern::P6<C>>) \
	X(::Quellmar::ImageMath::internal::BinaryOpTpl<::Quellmar::ImageMath::ImgOps::less, ::Quellmar::ImageMath::TestPattern::P5<C>, ::Quellmar::ImageMath::TestPattern::S>) \
	X(::Quellmar::ImageMath::internal::BinaryOpTpl<::Quellmar::ImageMath::ImgOps::divide, ::Quellmar::ImageMath::TestPattern::P5<C>, ::Quellmar::ImageMath::TestPattern::S>) \
	X(::Quellmar::ImageMath::internal::BinaryOpTpl<::Quellmar::ImageMath::ImgOps::mult, ::Quellmar::ImageMath::TestPattern::P11<C>, ::Quellmar::ImageMath::TestPattern::S>) \
	X(::Quellmar::ImageMath::internal::ChannelSwizzleViewTpl<::Quellmar::ImageMath::TestPattern::P10<C>>)                 \
	X(::Quellmar::ImageMath::internal::BinaryOpTpl<::Quellmar::ImageMath::ImgOps::add, ::Quellmar::ImageMath::TestPattern::P9<C>, ::Quellmar::ImageMath::TestPattern::P12>) \
	X(::Quellmar::ImageMath::internal::SelectTpl<::Quellmar::ImageMath::TestPattern::P4<C>, ::Quellmar::ImageMath::TestPattern::P8<C>, ::Quellmar::ImageMath::TestPattern::S>) \
	X(::Quellmar::ImageMath::internal::BinaryOpTpl<::Quellmar::ImageMath::ImgOps::mult, ::Quellmar::ImageMath::TestPattern::S, ::Quellmar::ImageMath::TestPattern::P3<C>>) \
	X(::Quellmar::ImageMath::internal::BinaryOpTpl<::Quellmar::ImageMath::ImgOps::add, A, ::Quellmar::ImageMath::TestPattern::P2<C>>) \
	X(::Quellmar::ImageMath::internal::DeviceStrategyWrapperTpl<::Quellmar::ImageMath::TestPattern::P1<C, A>>)

// Leaves and the image-independent nodes (once).
#define QLM_IMAGEMATH_CONSTANT_NODES(X)                                                                                    \
	X(::Quellmar::ImageMath::internal::ConstantGl<::Quellmar::ImageMath::Scalar<double>>)                                   \
	X(::Quellmar::ImageMath::Scalar<double>)                                                                               \
	X(::Quellmar::ImageMath::internal::ConstantGl<::Quellmar::ImageMath::ChannelWiseScalar<double, 3>>)          \
	X(::Quellmar::ImageMath::ChannelWiseScalar<double, 3>)                                                                 \
	X(::Quellmar::ImageMath::internal::ConstantGl<::Quellmar::ImageMath::ChannelWiseScalar<double, 4>>)          \
	X(::Quellmar::ImageMath::ChannelWiseScalar<double, 4>)                                                                 \
	X(::Quellmar::ImageMath::internal::ChannelSwizzleViewTpl<::Quellmar::ImageMath::ChannelWiseScalar<double, 4>>)

// Leaves over an image type: the coordinate term C and the image leaf (spelled out, not an alias).
#define QLM_IMAGEMATH_LEAF_NODES(X, C, ...)                                                                                \
	X(C)                                                                                                                   \
	X(::Quellmar::ImageMath::internal::ArrayGl<__VA_ARGS__>)                                                               \
	X(__VA_ARGS__)

// Every node type over shared images, and over memory images of element type T.
#define QLM_IMAGEMATH_SHARED_NODES(X)                                                                                      \
	QLM_IMAGEMATH_LEAF_NODES(X, ::Quellmar::ImageMath::Coordinates<::Quellmar::SharedImage>, ::Quellmar::ImageMath::Array<::Quellmar::SharedImage, void, false>) \
	QLM_IMAGEMATH_GRID_NODES(X, ::Quellmar::ImageMath::Coordinates<::Quellmar::SharedImage>)                               \
	QLM_IMAGEMATH_SPHERE_NODES(X, ::Quellmar::ImageMath::Coordinates<::Quellmar::SharedImage>, ::Quellmar::ImageMath::SharedImageArray)
#define QLM_IMAGEMATH_MEMORY_NODES(X, T)                                                                                   \
	QLM_IMAGEMATH_LEAF_NODES(X, ::Quellmar::ImageMath::Coordinates<const ::Quellmar::TypedImage<T>>, ::Quellmar::ImageMath::Array<::Quellmar::TypedImage<T>, T, false>) \
	QLM_IMAGEMATH_GRID_NODES(X, ::Quellmar::ImageMath::Coordinates<const ::Quellmar::TypedImage<T>>)                       \
	QLM_IMAGEMATH_SPHERE_NODES(X, ::Quellmar::ImageMath::Coordinates<const ::Quellmar::TypedImage<T>>, ::Quellmar::ImageMath::MemImageArray<T>)
#define QLM_IMAGEMATH_FOR_ELEMENT_TYPES(M, X)                                                                              \
	M(X, std::int8_t)                                                                                                      \
	M(X, std::uint8_t)                                                                                                     \
	M(X, std::int16_t)                                                                                                     \
	M(X, std::uint16_t)                                                                                                    \
	M(X, std::int32_t)                                                                                                     \
	M(X, std::uint32_t)                                                                                                    \
	M(X, float)                                                                                                            \
	M(X, double)

#define QLM_IMAGEMATH_EXTERN_NODE(...) extern template class __VA_ARGS__;
#define QLM_IMAGEMATH_DEFINE_NODE(...) template class __VA_ARGS__;
QLM_IMAGEMATH_CONSTANT_NODES(QLM_IMAGEMATH_EXTERN_NODE)
QLM_IMAGEMATH_SHARED_NODES(QLM_IMAGEMATH_EXTERN_NODE)
QLM_IMAGEMATH_FOR_ELEMENT_TYPES(QLM_IMAGEMATH_MEMORY_NODES, QLM_IMAGEMATH_EXTERN_NODE)
