#pragma once

#include "host/core/DataComponentBase.h"
#include "host/core/SignalImpl.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace Quellmar
{
	class Data;
	class Properties;

	/// The ordered, owning list of data components of a data object, a frame or one image.
	///
	/// Components are attached with `add<T>` or `getOrCreate<T>`: a present component of the
	/// same class is updated in place, otherwise the component is appended and the list
	/// announces the change on `signalComponentsChanged`. The list hands its parent (the data
	/// object it belongs to, null for a free list) to components implementing
	/// `DataComponentWithParentInterface`.
	///
	/// Threads: a list belongs to one thread at a time, its owner's (for a data object of the data
	/// model, a stream shown or recorded: the GUI thread). Only that thread looks components up,
	/// adds, changes or removes them. Another thread (a stream's producer) reads from the list
	/// only a component that guards its own content (e.g. `InstrumentCalibrationDataComponent`),
	/// and only through `copyOf`, which the list's changes exclude; anything else it needs its
	/// owner hands it (a copy made on the owner's thread).
	class DataComponentList
	{
	public:
		DataComponentList();
		explicit DataComponentList(Data* parent);
		/// Clones every component of `other`; the copy has no parent and no connections.
		DataComponentList(const DataComponentList& other);
		/// Takes the components of `other` (which is left empty) and its parent.
		DataComponentList(DataComponentList&& other) noexcept;
		/// Same as `assign`; the parent stays.
		DataComponentList& operator=(const DataComponentList& other);
		/// Takes the components of `other`, which is left empty; the parent stays.
		/// Announces the change when either list held components.
		DataComponentList& operator=(DataComponentList&& other);
		~DataComponentList();

		/// Makes this list hold clones of the components of `other`, in order. Announces the
		/// change when either list held components. Assigning a list to itself does nothing.
		void assign(const DataComponentList& other);

		/// Adds `component` or merges it into a present one and returns the component that is in
		/// the list afterwards; null (and nothing changes) when `component` is null.
		///
		/// Components are matched by class: a present component whose dynamic class is exactly
		/// the new one's takes the new content through `assign` and is returned; the list keeps
		/// its size and announces nothing. Components whose class name contains
		/// "PyDataComponent" are matched by `id()` instead. Either way a present component is
		/// only matched when it is a `T`, so the result is always a real `T`. Without a match the
		/// component receives the list's parent (when it wants it), is appended, and
		/// `signalComponentsChanged` is emitted on the calling thread.
		template <typename T>
		T* add(std::unique_ptr<T> component);

		/// The first component whose dynamic class is exactly `T`, default-constructing and
		/// adding one when there is none.
		template <typename T>
		T& getOrCreate();

		/// The first component whose dynamic class is exactly `T`, or null.
		template <typename T>
		T* get() const;

		/// A copy of the first component whose dynamic class is exactly `T`, or none; the one read
		/// allowed from another thread than the list's owner (see the class), for a `T` that guards
		/// its own content: the list's changes wait for the copy.
		template <typename T>
		std::optional<T> copyOf() const;

		/// Every component that is a `T` (subclasses included), in list order.
		template <typename T>
		std::vector<T*> getAll() const;

		/// The first component with that id, or null.
		DataComponentBase* getById(const std::string& id) const;

		/// Removes and destroys a component of this list; false when it is not in the list.
		bool remove(const DataComponentBase* component);
		/// Removes a component of this list and hands it to the caller; null when it is not in the list.
		std::unique_ptr<DataComponentBase> take(const DataComponentBase* component);
		/// Removes every component; announces the change when there were any.
		void clear();

		std::size_t size() const { return m_components.size(); }
		bool empty() const { return m_components.empty(); }
		const std::vector<std::unique_ptr<DataComponentBase>>& components() const { return m_components; }

		/// True when both lists hold components of the same classes in the same order and each
		/// pair is `equals`.
		bool equals(const DataComponentList& other) const;

		Data* parent() const { return m_parent; }
		/// Sets the parent and hands it to every component that wants it.
		void setParent(Data* parent);

		/// Writes each component with a non-empty id into a sub-block named after its id.
		void configuration(Properties* properties) const;
		/// Reads every sub-block: the present component with the block's name as id reads it;
		/// otherwise a component is created through `DataComponentFactory` by that id, reads the
		/// block and is added. Blocks of unknown ids are skipped with a warning
		/// (category "DataComponentList").
		void configure(const Properties* properties);

		/// Emitted after a component was appended or removed, or the list was replaced.
		SignalImpl<false> signalComponentsChanged;

	private:
		/// True when components of the class of `component` are matched by id.
		static bool matchesById(const DataComponentBase& component);
		/// Hands the parent to the component when it wants it.
		void handParentTo(DataComponentBase& component) const;
		/// Appends a component that matched none and announces it.
		void appendNew(std::unique_ptr<DataComponentBase> component);

		std::vector<std::unique_ptr<DataComponentBase>> m_components;
		Data* m_parent = nullptr;
		/// Held by every change of `m_components` (its vector) and by `copyOf`: a flag, so that
		/// the many lists of the records a stream emits grow by no more than a word. Both hold it
		/// only for a moment (an append, a removal, one component's copy).
		class ChangeLock
		{
		public:
			void lock() noexcept;
			bool try_lock() noexcept { return !m_held.test_and_set(std::memory_order_acquire); }
			void unlock() noexcept { m_held.clear(std::memory_order_release); }

		private:
			std::atomic_flag m_held = ATOMIC_FLAG_INIT;
		};
		mutable ChangeLock m_changeLock;
	};

	template <typename T>
	T* DataComponentList::add(std::unique_ptr<T> component)
	{
		static_assert(std::is_base_of_v<DataComponentBase, T>, "Components derive from DataComponentBase");
		if (!component)
			return nullptr;
		const DataComponentBase& added = *component;
		const bool byId = matchesById(added);
		const std::string addedId = byId ? added.id() : std::string();
		for (const auto& existing : m_components)
		{
			if (!existing)
				continue;
			const DataComponentBase& present = *existing;
			if (byId ? present.id() != addedId : typeid(present) != typeid(added))
				continue;
			// An id shared with a component of another class is no match: the caller must get a real T.
			T* typed = dynamic_cast<T*>(existing.get());
			if (!typed)
				continue;
			existing->assign(added);
			return typed;
		}
		T* result = component.get();
		appendNew(std::move(component));
		return result;
	}

	template <typename T>
	T& DataComponentList::getOrCreate()
	{
		if (T* present = get<T>())
			return *present;
		return *add<T>(std::make_unique<T>());
	}

	template <typename T>
	T* DataComponentList::get() const
	{
		for (const auto& component : m_components)
		{
			if (!component)
				continue;
			const DataComponentBase& present = *component;
			if (typeid(present) == typeid(T))
				return dynamic_cast<T*>(component.get());
		}
		return nullptr;
	}

	template <typename T>
	std::optional<T> DataComponentList::copyOf() const
	{
		std::lock_guard<ChangeLock> lock(m_changeLock);
		if (const T* present = get<T>())
			return std::optional<T>(*present);
		return std::nullopt;
	}

	template <typename T>
	std::vector<T*> DataComponentList::getAll() const
	{
		std::vector<T*> result;
		for (const auto& component : m_components)
			if (T* typed = dynamic_cast<T*>(component.get()))
				result.push_back(typed);
		return result;
	}
}
