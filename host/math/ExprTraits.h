#pragma once

#include "host/image/PixelType.h"
#include "host/math/PixelTypeId.h"

#include <type_traits>
#include <utility>

namespace Quellmar::ImageMath::internal
{
	/// Element type of a value whose type is only known at run time (`void`: an image leaf over a
	/// shared image) taken as double where a static type is needed.
	template <class T>
	using StaticElement = std::conditional_t<std::is_void_v<T>, double, T>;

	/// Common arithmetic type of two element types (float with double gives double, any integer
	/// type with double gives double).
	template <class A, class B>
	using ArithmeticElement = decltype(std::declval<StaticElement<A>>() + std::declval<StaticElement<B>>());

	/// True for an image leaf whose element type is only known at run time.
	template <class Node>
	constexpr bool hasRuntimeElement = std::is_void_v<typename Node::ElementType>;

	/// Pixel type of a node's result: the element type's code, or, for an operand of run-time
	/// element type, that of its image.
	template <class Element, class Operand>
	PixelType resultPixelType(const Operand& operand)
	{
		if constexpr (hasRuntimeElement<Operand>)
			return static_cast<PixelType>(operand.imgDesc().pixelType);
		else
			return Utils::pixelTypeId<StaticElement<Element>>();
	}
}
