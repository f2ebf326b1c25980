#pragma once

#include "host/core/DataGroup.h"
#include "host/core/DataList.h"
#include "host/core/OwningDataList.h"
#include "host/core/SignalImpl.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace Quellmar
{
	/// The host's data model: owns every data object of the application and keeps their grouping.
	///
	/// Objects enter with `add`, which takes them over, and leave with `remove`, which announces the
	/// removal on `signalDataAboutToBeRemoved` first and then deletes the object (whose destructor
	/// emits its own `signalDeleted`). Used on the GUI thread only; slots may add and remove data.
	class DataModel
	{
	public:
		DataModel();
		/// Removes every object, as `clear` does.
		~DataModel();
		DataModel(const DataModel&) = delete;
		DataModel& operator=(const DataModel&) = delete;

		/// Takes every object of `data` (the list is left empty) and returns them in order.
		/// With a `name`, a new group of that name is created first and the objects go into it;
		/// the group itself goes where the objects would have gone. With a `group` that is in the
		/// model, the objects (or the new group) become its children; a group that is not in the
		/// model is ignored with a warning. An object that is already in the model is refused with
		/// an error and stays with its owner.
		DataList add(OwningDataList&& data, const std::string& name = std::string(), DataGroup* group = nullptr);
		/// Takes one object; returns it, or null when it was refused (it is then deleted, unless it
		/// already was in the model).
		Data* add(std::unique_ptr<Data> data, DataGroup* group = nullptr);

		/// Removes the object from the model and deletes it. For a group, its children in the model
		/// are removed first, last child first. `signalDataAboutToBeRemoved` is emitted before each
		/// object leaves the model. False when the object is not in the model.
		bool remove(Data* data);
		/// Removes every object of the list that is in the model; returns how many were removed.
		int remove(const DataList& data);
		/// Removes every object, last added first.
		void clear();

		/// Takes the object out of the model without deleting it (announced like a removal);
		/// its children stay in the model at top level. Null when it is not in the model.
		std::unique_ptr<Data> take(Data* data);

		bool contains(const Data* data) const;
		std::size_t size() const { return m_items.size(); }
		/// Every object, in the order they were added.
		DataList dataList() const;
		/// The objects that are in no group of the model.
		DataList topLevelData() const;
		/// The group of the model that holds the object, or null.
		DataGroup* parentGroup(const Data* data) const;

		/// Emitted after an object entered the model.
		SignalImpl<false, Data*> signalDataAdded;
		/// Emitted before an object leaves the model (it is still whole and still in the model).
		SignalImpl<false, Data*> signalDataAboutToBeRemoved;
		/// Emitted once for every `signalDataAboutToBeRemoved`, after the object left the model
		/// (and, for `remove`, was deleted): the pointer only identifies it and must not be used.
		SignalImpl<false, const Data*> signalDataRemoved;

	private:
		bool place(std::unique_ptr<Data> data, DataGroup* group, DataList& added);
		std::unique_ptr<Data> detach(Data* data);
		std::ptrdiff_t indexOf(const Data* data) const;

		std::vector<std::unique_ptr<Data>> m_items;
		std::unordered_map<const Data*, DataGroup*> m_parents;
	};
}
