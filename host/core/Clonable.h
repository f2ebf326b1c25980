#pragma once

namespace Quellmar
{
	/// An object that can make a copy of itself of its own dynamic type.
	class Clonable
	{
	public:
		/// A new copy of the same dynamic type, owned by the caller.
		virtual Clonable* clone() const = 0;
		virtual ~Clonable() = default;

	protected:
		Clonable() = default;
		Clonable(const Clonable&) = default;
		Clonable& operator=(const Clonable&) = default;
	};
}
