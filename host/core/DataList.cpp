/*
 * Searches and removes entries by comparing pointers, so a null entry can be found or removed like
 * any other; just the search by kind looks into the objects.
 */
#include "host/core/DataList.h"

#include <algorithm>

namespace Quellmar
{
	DataList::DataList(std::vector<Data*> items)
		: m_items(std::move(items))
	{
	}

	DataList::DataList(std::initializer_list<Data*> items)
		: m_items(items)
	{
	}

	int DataList::remove(const Data* data)
	{
		const auto before = m_items.size();
		// Kept entries shift forward in order before the tail is cut: removing a from {a, b, a}
		// leaves {b} and returns 2.
		m_items.erase(std::remove(m_items.begin(), m_items.end(), data), m_items.end());
		return static_cast<int>(before - m_items.size());
	}

	Data* DataList::get(int index) const
	{
		return index >= 0 && static_cast<std::size_t>(index) < m_items.size() ? m_items[static_cast<std::size_t>(index)] : nullptr;
	}

	bool DataList::contains(const Data* data) const { return std::find(m_items.begin(), m_items.end(), data) != m_items.end(); }

	Data* DataList::getFirst(Data::Kind kind) const
	{
		for (Data* data : m_items)
			if (data && (kind == Data::Kind::Any || data->kind() == kind))
				return data;
		return nullptr;
	}
}
