#pragma once

#include "host/core/Container.h"
#include "host/core/Data.h"
#include "host/core/DataList.h"

#include <memory>
#include <type_traits>
#include <vector>

namespace Quellmar
{
	/// An ordered list that owns its data objects; algorithms hand their results over in one.
	/// Move-only. Destroying the list destroys the objects it still holds.
	class OwningDataList
	{
	public:
		OwningDataList() = default;
		/// A list holding one object (none for a null pointer).
		explicit OwningDataList(std::unique_ptr<Data> data);

		/// A list holding the given objects in order; `items` is left with empty pointers only.
		/// Null entries are not kept.
		template <typename T>
		OwningDataList(std::vector<std::unique_ptr<T>> items)
		{
			static_assert(std::is_base_of_v<Data, T>, "An owning data list holds data objects");
			for (auto& item : items)
				add(std::unique_ptr<Data>(std::move(item)));
			items.clear();
		}

		OwningDataList(OwningDataList&&) noexcept = default;
		OwningDataList& operator=(OwningDataList&&) noexcept = default;
		OwningDataList(const OwningDataList&) = delete;
		OwningDataList& operator=(const OwningDataList&) = delete;
		~OwningDataList();

		/// Appends `data`. Refuses (returns false) a null pointer, and an object the list already
		/// holds, which is then neither added twice nor destroyed; the refusal is logged.
		bool add(std::unique_ptr<Data> data);
		/// Same, taking ownership of a raw pointer.
		bool add(Data* data) { return add(std::unique_ptr<Data>(data)); }

		std::size_t size() const { return m_items.size(); }
		bool empty() const { return m_items.empty(); }
		/// The object at `index`, or null when the index is out of range.
		Data* get(int index) const;
		const std::vector<std::unique_ptr<Data>>& items() const { return m_items; }

		/// A non-owning list of the objects, in order.
		DataList dataListView() const;

		/// Removes and returns the objects that are a `T` (subclasses included) and, unless
		/// `kind` is `Data::Kind::Any`, of that kind; both the result and the rest keep their order.
		template <typename T>
		std::vector<std::unique_ptr<T>> extractAll(Data::Kind kind = Data::Kind::Any)
		{
			auto extracted = Container::extractIf(m_items, [kind](const std::unique_ptr<Data>& data) {
				return data && dynamic_cast<T*>(data.get()) && (kind == Data::Kind::Any || data->kind() == kind);
			});
			std::vector<std::unique_ptr<T>> result;
			result.reserve(extracted.size());
			for (auto& data : extracted)
				result.emplace_back(dynamic_cast<T*>(data.release()));
			return result;
		}

		/// Removes and returns the first object of that kind (any kind for `Data::Kind::Any`), or null.
		std::unique_ptr<Data> extractFirst(Data::Kind kind = Data::Kind::Any);
		/// Removes and returns every object, in order.
		std::vector<std::unique_ptr<Data>> takeAll();
		/// Destroys every object.
		void clear() { m_items.clear(); }

	private:
		std::vector<std::unique_ptr<Data>> m_items;
	};
}
