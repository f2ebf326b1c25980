#pragma once

#include "host/core/Configurable.h"

#include <memory>
#include <string>

namespace Quellmar
{
	/// Base of every data component: typed metadata attached to a data object, a frame or one
	/// image of a frame (display options, calibrations, time stamps, image information).
	///
	/// A component has an id (its registration name with `DataComponentFactory` and the name of
	/// its block in stored configurations), can be cloned, assigned from and compared with a
	/// component of its own class, and reads and writes its configuration as a `Configurable`.
	/// Components derive from `DataComponent<T>`, which implements `clone`, `assign` and `equals`.
	class DataComponentBase : public Configurable
	{
	public:
		DataComponentBase() = default;
		DataComponentBase(const DataComponentBase&) = default;
		DataComponentBase& operator=(const DataComponentBase&) = default;
		~DataComponentBase() override;

		/// The component's id; an empty id marks a component that is never stored.
		virtual std::string id() const = 0;
		/// A new, independent copy owned by the caller (no signal connections are copied).
		virtual std::unique_ptr<DataComponentBase> clone() const = 0;
		/// Takes over the content of `other`; false when `other` is not of this component's class.
		virtual bool assign(const DataComponentBase& other) = 0;
		/// True when `other` is of this component's class and equal to it.
		virtual bool equals(const DataComponentBase& other) const = 0;
	};
}
