/*
 * Holds one component list per element in a vector and bounds the caller's int indices before they
 * reach it. Lookups outside the range give null, insertion clamps its position, removal trims its
 * range, and a negative size counts as zero.
 */
#include "host/core/ElementwiseDataComponentList.h"

#include <algorithm>

namespace Quellmar
{
	ElementwiseDataComponentList::ElementwiseDataComponentList(int count) { resize(count); }

	DataComponentList* ElementwiseDataComponentList::get(int index)
	{
		return index >= 0 && index < size() ? &m_lists[static_cast<std::size_t>(index)] : nullptr;
	}

	const DataComponentList* ElementwiseDataComponentList::get(int index) const
	{
		return index >= 0 && index < size() ? &m_lists[static_cast<std::size_t>(index)] : nullptr;
	}

	void ElementwiseDataComponentList::add(const DataComponentList& components) { m_lists.emplace_back(components); }

	void ElementwiseDataComponentList::add(DataComponentList&& components) { m_lists.emplace_back(std::move(components)); }

	void ElementwiseDataComponentList::insert(int index, const DataComponentList& components)
	{
		const int at = std::clamp(index, 0, size());
		m_lists.insert(m_lists.begin() + at, DataComponentList(components));
	}

	void ElementwiseDataComponentList::remove(int first, int count)
	{
		const long long begin = std::max<long long>(first, 0);
		// The sum is taken in 64 bits, so a huge count cannot overflow int. With five lists, first
		// = -1 and count = 3 give begin 0 and end 2: two lists go, not three.
		const long long end = std::min<long long>(static_cast<long long>(first) + count, size());
		if (end <= begin)
			return;
		m_lists.erase(m_lists.begin() + begin, m_lists.begin() + end);
	}

	void ElementwiseDataComponentList::resize(int count) { m_lists.resize(static_cast<std::size_t>(std::max(count, 0))); }
}
