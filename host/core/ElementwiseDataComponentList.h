#pragma once

#include "host/core/DataComponentList.h"

#include <vector>

namespace Quellmar
{
	/// One component list per element (image or frame) of a data object, in element order.
	class ElementwiseDataComponentList
	{
	public:
		ElementwiseDataComponentList() = default;
		explicit ElementwiseDataComponentList(int count);
		ElementwiseDataComponentList(const ElementwiseDataComponentList&) = default;
		ElementwiseDataComponentList(ElementwiseDataComponentList&&) noexcept = default;
		ElementwiseDataComponentList& operator=(const ElementwiseDataComponentList&) = default;
		ElementwiseDataComponentList& operator=(ElementwiseDataComponentList&&) = default;

		int size() const { return static_cast<int>(m_lists.size()); }
		bool empty() const { return m_lists.empty(); }

		/// The list of element `index`, which must be valid (0 <= index < size()).
		DataComponentList& element(int index) { return m_lists[static_cast<std::size_t>(index)]; }
		const DataComponentList& element(int index) const { return m_lists[static_cast<std::size_t>(index)]; }
		/// The list of element `index`, or null when the index is out of range.
		DataComponentList* get(int index);
		const DataComponentList* get(int index) const;

		/// Appends a copy of `components` (its components cloned) for a new last element.
		void add(const DataComponentList& components);
		/// Appends `components` for a new last element.
		void add(DataComponentList&& components);
		/// Inserts a copy of `components` before `index` (clamped to 0..size()).
		void insert(int index, const DataComponentList& components);
		/// Removes `count` lists from `first` on; the range is clamped to the existing elements.
		void remove(int first, int count);
		/// Grows with empty lists or shrinks from the end to `count` elements.
		void resize(int count);
		void clear() { m_lists.clear(); }

		std::vector<DataComponentList>::iterator begin() { return m_lists.begin(); }
		std::vector<DataComponentList>::iterator end() { return m_lists.end(); }
		std::vector<DataComponentList>::const_iterator begin() const { return m_lists.begin(); }
		std::vector<DataComponentList>::const_iterator end() const { return m_lists.end(); }

	private:
		std::vector<DataComponentList> m_lists;
	};
}
