#pragma once

#include "host/core/DataComponentList.h"
#include "host/core/ElementwiseDataComponentList.h"

namespace Quellmar
{
	/// Base of objects that carry one data-component list per element (image or frame).
	///
	/// Not polymorphic. A class deriving from it and from `Data` (whose `components()` is the
	/// object's own list) brings both names into scope with using-declarations.
	class ElementwiseDataComponentData
	{
	public:
		ElementwiseDataComponentData() = default;
		ElementwiseDataComponentData(const ElementwiseDataComponentData&) = default;
		ElementwiseDataComponentData(ElementwiseDataComponentData&&) noexcept = default;
		ElementwiseDataComponentData& operator=(const ElementwiseDataComponentData&) = default;
		ElementwiseDataComponentData& operator=(ElementwiseDataComponentData&&) = default;

		ElementwiseDataComponentList& elementwiseComponents() { return m_elementwiseComponents; }
		const ElementwiseDataComponentList& elementwiseComponents() const { return m_elementwiseComponents; }

		/// The component list of element `index`; the element lists grow (with empty lists) to
		/// reach a non-negative index. A negative index gives a list that is not kept.
		DataComponentList& components(int index);
		/// The component list of element `index`; an empty list when there is none.
		const DataComponentList& components(int index) const;

	protected:
		~ElementwiseDataComponentData() = default;

	private:
		ElementwiseDataComponentList m_elementwiseComponents;
		DataComponentList m_scratch;   ///< handed out for negative indices
	};
}
