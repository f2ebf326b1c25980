#pragma once

/// Node constructors, destructors and conversions are kept out of line: a tree's type nests every
/// subtree, and inlining them level into level makes the generated code grow with the square of
/// the tree's depth (and the compile time with it).
#define QLM_IMAGEMATH_OUTLINE [[gnu::noinline]]

namespace Quellmar::ImageMath
{
	/// Static base of every image-math node, instantiated for the node class itself: functions
	/// that accept any expression take it as `ExprBaseTpl<E>` and cast it back to `E`.
	template <class Derived>
	class ExprBaseTpl
	{
	public:
		const Derived& derived() const { return static_cast<const Derived&>(*this); }
		Derived& derived() { return static_cast<Derived&>(*this); }
	};
}
