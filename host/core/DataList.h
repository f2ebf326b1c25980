#pragma once

#include "host/core/Data.h"

#include <cstddef>
#include <initializer_list>
#include <vector>

namespace Quellmar
{
	/// A non-owning, ordered list of data objects; entries may be null.
	class DataList
	{
	public:
		DataList() = default;
		DataList(std::vector<Data*> items);
		DataList(std::initializer_list<Data*> items);

		/// Appends `data` (null included).
		void add(Data* data) { m_items.push_back(data); }
		/// Removes every entry pointing to `data`; returns how many there were.
		int remove(const Data* data);
		void clear() { m_items.clear(); }

		std::size_t size() const { return m_items.size(); }
		bool empty() const { return m_items.empty(); }
		Data* operator[](std::size_t index) const { return m_items[index]; }
		/// The entry at `index`, or null when the index is out of range.
		Data* get(int index) const;
		bool contains(const Data* data) const;
		const std::vector<Data*>& items() const { return m_items; }

		std::vector<Data*>::const_iterator begin() const { return m_items.begin(); }
		std::vector<Data*>::const_iterator end() const { return m_items.end(); }

		/// The first non-null entry of that kind (of any kind for `Data::Kind::Any`), or null.
		Data* getFirst(Data::Kind kind = Data::Kind::Any) const;

		/// Every non-null entry that is a `T` (subclasses included), in list order; with a kind
		/// other than `Data::Kind::Any` only entries of that kind.
		template <typename T>
		std::vector<T*> getAll(Data::Kind kind = Data::Kind::Any) const
		{
			std::vector<T*> result;
			for (Data* data : m_items)
				if (T* typed = dynamic_cast<T*>(data))
					if (kind == Data::Kind::Any || data->kind() == kind)
						result.push_back(typed);
			return result;
		}

		/// The first non-null entry that is a `T`, or null.
		template <typename T>
		T* getFirstOf() const
		{
			for (Data* data : m_items)
				if (T* typed = dynamic_cast<T*>(data))
					return typed;
			return nullptr;
		}

		bool operator==(const DataList& other) const { return m_items == other.m_items; }
		bool operator!=(const DataList& other) const { return m_items != other.m_items; }

	private:
		std::vector<Data*> m_items;
	};
}
