#pragma once

#include "host/math/Array.h"
#include "host/math/BinaryOpTpl.h"
#include "host/math/CastWrapperTpl.h"
#include "host/math/ChannelReductionTpl.h"
#include "host/math/ChannelSwizzleViewTpl.h"
#include "host/math/ChannelWiseScalar.h"
#include "host/math/Coordinates.h"
#include "host/math/DeviceStrategyWrapperTpl.h"
#include "host/math/ImgOps.h"
#include "host/math/Scalar.h"
#include "host/math/SelectTpl.h"
#include "host/math/UnaryOpTpl.h"

#include <cstddef>
#include <vector>

/// Building operations of image-math expressions. Every operation returns a new node holding full
/// copies of its operands, in the order the formula writes them; a number enters as a
/// `Scalar<double>` leaf.
namespace Quellmar::ImageMath
{
#define QUELLMAR_IMAGEMATH_BINARY_OPERATOR(symbol, Op)                                                                      \
	template <class A, class B>                                                                                              \
	internal::BinaryOpTpl<ImgOps::Op, A, B> operator symbol(const ExprBaseTpl<A>& a, const ExprBaseTpl<B>& b)               \
	{                                                                                                                        \
		return internal::BinaryOpTpl<ImgOps::Op, A, B>(a.derived(), b.derived(), ImgOps::Op());                              \
	}                                                                                                                        \
	template <class A>                                                                                                       \
	internal::BinaryOpTpl<ImgOps::Op, A, Scalar<double>> operator symbol(const ExprBaseTpl<A>& a, double b)                 \
	{                                                                                                                        \
		return internal::BinaryOpTpl<ImgOps::Op, A, Scalar<double>>(a.derived(), Scalar<double>(b), ImgOps::Op());           \
	}                                                                                                                        \
	template <class B>                                                                                                       \
	internal::BinaryOpTpl<ImgOps::Op, Scalar<double>, B> operator symbol(double a, const ExprBaseTpl<B>& b)                 \
	{                                                                                                                        \
		return internal::BinaryOpTpl<ImgOps::Op, Scalar<double>, B>(Scalar<double>(a), b.derived(), ImgOps::Op());           \
	}

	QUELLMAR_IMAGEMATH_BINARY_OPERATOR(+, add)
	QUELLMAR_IMAGEMATH_BINARY_OPERATOR(-, minus)
	QUELLMAR_IMAGEMATH_BINARY_OPERATOR(*, mult)
	QUELLMAR_IMAGEMATH_BINARY_OPERATOR(/, divide)
	QUELLMAR_IMAGEMATH_BINARY_OPERATOR(>, greater)
	QUELLMAR_IMAGEMATH_BINARY_OPERATOR(<, less)

#undef QUELLMAR_IMAGEMATH_BINARY_OPERATOR

	/// The square of every value.
	template <class E>
	internal::UnaryOpTpl<ImgOps::pow2, E> pow2(const ExprBaseTpl<E>& e)
	{
		return internal::UnaryOpTpl<ImgOps::pow2, E>(e.derived(), ImgOps::pow2());
	}

	/// The values converted to element type T (int truncates toward zero).
	template <class T, class E>
	internal::CastWrapperTpl<E, T> cast(const ExprBaseTpl<E>& e)
	{
		return internal::CastWrapperTpl<E, T>(e.derived());
	}

	/// The sum over the channels (a one-channel value of the operand's element type).
	template <class E>
	internal::ChannelReductionTpl<ImgOps::add, E> channelSum(const ExprBaseTpl<E>& e)
	{
		return internal::ChannelReductionTpl<ImgOps::add, E>(e.derived(), ImgOps::add());
	}

	/// The channels chosen by the list: output channel k is channel `indices[k]` of e.
	template <class E>
	internal::ChannelSwizzleViewTpl<E> swizzle(const ExprBaseTpl<E>& e, const std::vector<unsigned long>& indices)
	{
		return internal::ChannelSwizzleViewTpl<E>(e.derived(), indices);
	}

	/// Per element `whereTrue` where `condition` is nonzero, else `elsewhere`.
	template <class C, class A, class B>
	internal::SelectTpl<C, A, B> select(const ExprBaseTpl<C>& condition, const ExprBaseTpl<A>& whereTrue, const ExprBaseTpl<B>& elsewhere)
	{
		return internal::SelectTpl<C, A, B>(condition.derived(), whereTrue.derived(), elsewhere.derived());
	}
	template <class C, class A>
	internal::SelectTpl<C, A, Scalar<double>> select(const ExprBaseTpl<C>& condition, const ExprBaseTpl<A>& whereTrue, double elsewhere)
	{
		return internal::SelectTpl<C, A, Scalar<double>>(condition.derived(), whereTrue.derived(), Scalar<double>(elsewhere));
	}

	/// The expression marked with the device it is to be evaluated on.
	template <class E>
	internal::DeviceStrategyWrapperTpl<E> withDeviceStrategy(const ExprBaseTpl<E>& e, DeviceStrategy strategy)
	{
		return internal::DeviceStrategyWrapperTpl<E>(e.derived(), strategy);
	}

	/// `count` zeros: repeats channel 0 in every output channel. A negative count fails with the
	/// standard length error.
	inline std::vector<unsigned long> zeroIndices(int count)
	{
		return std::vector<unsigned long>(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(count)), 0UL);
	}

	/// 0, 1, ..., count - 1. A negative count fails with the standard length error.
	inline std::vector<unsigned long> ascendingIndices(int count)
	{
		std::vector<unsigned long> indices(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(count)));
		for (std::size_t i = 0; i < indices.size(); ++i)
			indices[i] = static_cast<unsigned long>(i);
		return indices;
	}
}
