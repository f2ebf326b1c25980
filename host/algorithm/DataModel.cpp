/*
 * Owns the data objects in `m_items`, in order of addition, and records their grouping in
 * `m_parents`, which maps a child to its group and has no entry for top-level objects. Objects
 * enter through `place` and leave through `detach`, which keep both containers in step and emit no
 * model signals themselves; the public methods emit them around these calls. Slots may change the
 * model, so objects are looked up again after a signal.
 */
#include "host/algorithm/DataModel.h"

#include "host/core/Log.h"

#include <algorithm>

namespace Quellmar
{
	DataModel::DataModel() = default;

	DataModel::~DataModel() { clear(); }

	std::ptrdiff_t DataModel::indexOf(const Data* data) const
	{
		// Null is never found, so `contains`, `take` and `remove` treat it like an unknown object.
		if (!data)
			return -1;
		for (std::size_t i = 0; i < m_items.size(); ++i)
			if (m_items[i].get() == data)
				return static_cast<std::ptrdiff_t>(i);
		return -1;
	}

	bool DataModel::contains(const Data* data) const { return indexOf(data) >= 0; }

	bool DataModel::place(std::unique_ptr<Data> data, DataGroup* group, DataList& added)
	{
		if (!data)
			return false;
		Data* raw = data.get();
		if (contains(raw))
		{
			QLM_LOG_ERROR("DataModel", "Data object '" + raw->name() + "' is already in the data model");
			// It belongs to the model already: the caller's pointer must not delete it.
			data.release();
			return false;
		}
		m_items.push_back(std::move(data));
		if (group)
		{
			group->add(raw);
			m_parents[raw] = group;
		}
		added.add(raw);
		return true;
	}

	DataList DataModel::add(OwningDataList&& data, const std::string& name, DataGroup* group)
	{
		std::vector<std::unique_ptr<Data>> items = data.takeAll();
		DataList added;
		if (group && !contains(group))
		{
			QLM_LOG_WARN("DataModel", "The group '" + group->name() + "' is not in the data model; data is added at top level");
			group = nullptr;
		}
		DataGroup* target = group;
		// `announced` starts with the new group, ahead of its members, while the returned `added`
		// holds only the objects handed in.
		DataList announced;
		if (!name.empty())
		{
			auto newGroup = std::make_unique<DataGroup>(name);
			target = newGroup.get();
			place(std::move(newGroup), group, announced);
		}
		for (auto& item : items)
			place(std::move(item), target, added);
		for (Data* d : added)
			announced.add(d);
		// Signals wait until everything is placed, so slots see the complete grouping. A slot may
		// have removed a later object already, hence the lookup before each signal.
		for (Data* d : announced)
			if (contains(d))
				signalDataAdded.emitSignal(d);
		return added;
	}

	Data* DataModel::add(std::unique_ptr<Data> data, DataGroup* group)
	{
		OwningDataList list;
		Data* raw = data.get();
		// Checked before the list takes ownership: `m_items` already owns this object, and a
		// second owner would delete it again.
		if (raw && contains(raw))
		{
			QLM_LOG_ERROR("DataModel", "Data object '" + raw->name() + "' is already in the data model");
			data.release();
			return nullptr;
		}
		if (!list.add(std::move(data)))
			return nullptr;
		const DataList added = add(std::move(list), std::string(), group);
		return added.empty() ? nullptr : added[0];
	}

	std::unique_ptr<Data> DataModel::detach(Data* data)
	{
		const std::ptrdiff_t index = indexOf(data);
		if (index < 0)
			return nullptr;
		std::unique_ptr<Data> owned = std::move(m_items[static_cast<std::size_t>(index)]);
		m_items.erase(m_items.begin() + index);
		const auto parent = m_parents.find(data);
		if (parent != m_parents.end())
		{
			// Read before the erase, which invalidates the iterator.
			DataGroup* group = parent->second;
			m_parents.erase(parent);
			if (group)
				group->remove(data);
		}
		// Children of a detached group stay in the model at top level.
		for (auto it = m_parents.begin(); it != m_parents.end();)
		{
			if (it->second == data)
				it = m_parents.erase(it);
			else
				++it;
		}
		return owned;
	}

	std::unique_ptr<Data> DataModel::take(Data* data)
	{
		if (!contains(data))
			return nullptr;
		signalDataAboutToBeRemoved.emitSignal(data);
		// A slot may have removed it meanwhile.
		std::unique_ptr<Data> owned = detach(data);
		signalDataRemoved.emitSignal(data);
		return owned;
	}

	bool DataModel::remove(Data* data)
	{
		if (!contains(data))
			return false;
		if (auto* group = dynamic_cast<DataGroup*>(data))
		{
			// Collected first because each recursive removal erases from `m_parents` and would
			// disturb the loop over it. That map has no order, so the sort takes it from the
			// positions in `m_items`.
			std::vector<Data*> children;
			for (const auto& entry : m_parents)
				if (entry.second == group)
					children.push_back(const_cast<Data*>(entry.first));
			// Remove in the order the children were added, last first.
			std::sort(children.begin(), children.end(), [this](Data* a, Data* b) { return indexOf(a) > indexOf(b); });
			for (Data* child : children)
				remove(child);
		}
		// A slot that ran while the children were removed may have removed the group too; that
		// still counts as success.
		if (!contains(data))
			return true;
		signalDataAboutToBeRemoved.emitSignal(data);
		std::unique_ptr<Data> owned = detach(data);
		// Deleted outside the model's bookkeeping: its deletion handlers may use the model.
		owned.reset();
		signalDataRemoved.emitSignal(data);
		return true;
	}

	int DataModel::remove(const DataList& data)
	{
		int removed = 0;
		// A child listed after its group has already gone with it and is not counted: group then
		// child gives 1, child then group gives 2.
		for (Data* d : data)
			if (remove(d))
				++removed;
		return removed;
	}

	void DataModel::clear()
	{
		// Removing a group takes its children along and slots may add data, so the end is looked
		// up afresh on every round.
		while (!m_items.empty())
			remove(m_items.back().get());
	}

	DataList DataModel::dataList() const
	{
		DataList list;
		for (const auto& item : m_items)
			list.add(item.get());
		return list;
	}

	DataList DataModel::topLevelData() const
	{
		DataList list;
		for (const auto& item : m_items)
			if (!m_parents.count(item.get()))
				list.add(item.get());
		return list;
	}

	DataGroup* DataModel::parentGroup(const Data* data) const
	{
		const auto it = m_parents.find(data);
		return it == m_parents.end() ? nullptr : it->second;
	}
}
