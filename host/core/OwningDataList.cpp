/*
 * Keeps data objects in insertion order under one owner. Pointers enter through add, which admits
 * neither null nor an object already held; extractFirst and takeAll pass ownership on to the
 * caller. dataListView only lends raw pointers, which dangle once the objects are destroyed.
 */
#include "host/core/OwningDataList.h"

#include "host/core/Log.h"

#include <algorithm>

namespace Quellmar
{
	namespace
	{
		const char* const kOwningDataListCategory = "OwningDataList";
	}

	OwningDataList::OwningDataList(std::unique_ptr<Data> data) { add(std::move(data)); }

	OwningDataList::~OwningDataList() = default;

	bool OwningDataList::add(std::unique_ptr<Data> data)
	{
		if (!data)
			return false;
		// Linear search by address, so filling a list with n objects costs on the order of n²
		// comparisons.
		const bool held = std::any_of(m_items.begin(), m_items.end(), [&data](const auto& item) { return item.get() == data.get(); });
		if (held)
		{
			data.release();    // already owned here: destroying it would leave a dangling entry
			if (Log::isAccepted(Log::Error, kOwningDataListCategory))
				Log::log(Log::Error, kOwningDataListCategory, "Data object is already in the list; not added again.", "", -1);
			return false;
		}
		m_items.push_back(std::move(data));
		return true;
	}

	Data* OwningDataList::get(int index) const
	{
		return index >= 0 && static_cast<std::size_t>(index) < m_items.size() ? m_items[static_cast<std::size_t>(index)].get() : nullptr;
	}

	DataList OwningDataList::dataListView() const
	{
		std::vector<Data*> items;
		items.reserve(m_items.size());
		for (const auto& item : m_items)
			items.push_back(item.get());
		return DataList(std::move(items));
	}

	std::unique_ptr<Data> OwningDataList::extractFirst(Data::Kind kind)
	{
		auto it = std::find_if(m_items.begin(), m_items.end(),
							   [kind](const auto& item) { return item && (kind == Data::Kind::Any || item->kind() == kind); });
		if (it == m_items.end())
			return nullptr;
		// The move leaves a null entry behind, so the erase destroys no object and merely closes
		// the gap, keeping the order of the rest.
		std::unique_ptr<Data> data = std::move(*it);
		m_items.erase(it);
		return data;
	}

	std::vector<std::unique_ptr<Data>> OwningDataList::takeAll()
	{
		std::vector<std::unique_ptr<Data>> items = std::move(m_items);
		m_items.clear();
		return items;
	}
}
