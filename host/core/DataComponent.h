#pragma once

#include "host/core/DataComponentBase.h"

#include <memory>

namespace Quellmar
{
	/// Implements the copying members of a component class `T` (which derives from
	/// `DataComponent<T>`) from its copy constructor, copy assignment and `operator==`.
	///
	/// `assign` and `equals` test the other component's class: handed a component that is
	/// not a `T`, `assign` changes nothing and returns false, and `equals` returns false.
	template <typename T>
	class DataComponent : public DataComponentBase
	{
	public:
		std::unique_ptr<DataComponentBase> clone() const override { return std::make_unique<T>(static_cast<const T&>(*this)); }

		bool assign(const DataComponentBase& other) override
		{
			const T* source = dynamic_cast<const T*>(&other);
			if (!source)
				return false;
			static_cast<T&>(*this) = *source;
			return true;
		}

		bool equals(const DataComponentBase& other) const override
		{
			const T* source = dynamic_cast<const T*>(&other);
			return source && static_cast<const T&>(*this) == *source;
		}
	};
}
