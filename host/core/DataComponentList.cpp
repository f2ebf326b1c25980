/*
 * Owns a data object's components in order and rebuilds them from stored configurations, through
 * the factory where a component is not yet present. Assigning, taking, clearing and appending
 * change the vector under `m_changeLock` and emit `signalComponentsChanged` only after releasing
 * it, so slots may use the list. Components that implement `DataComponentWithParentInterface` are
 * told the list's parent when they enter by assignment or appending, and again when the parent
 * changes.
 */
#include "host/core/DataComponentList.h"

#include "host/core/DataComponentFactory.h"
#include "host/core/DataComponentWithParentInterface.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace Quellmar
{
	namespace
	{
		const char* const kDataComponentListCategory = "DataComponentList";
	}

	// Spins, yielding the processor, until the flag was found clear. It is not recursive: a thread
	// locking twice would wait forever.
	void DataComponentList::ChangeLock::lock() noexcept
	{
		while (m_held.test_and_set(std::memory_order_acquire))
			std::this_thread::yield();
	}

	DataComponentList::DataComponentList() = default;

	DataComponentList::DataComponentList(Data* parent)
		: m_parent(parent)
	{
	}

	// Null entries and failed clones are left out, so the copy can be shorter than its source but
	// holds no nulls.
	DataComponentList::DataComponentList(const DataComponentList& other)
	{
		m_components.reserve(other.m_components.size());
		for (const auto& component : other.m_components)
			if (component)
				if (auto copy = component->clone())
					m_components.push_back(std::move(copy));
	}

	// The parent pointer moves along, so the components need not be told anew.
	DataComponentList::DataComponentList(DataComponentList&& other) noexcept
		: m_components(std::move(other.m_components))
		, m_parent(other.m_parent)
	{
		other.m_components.clear();
	}

	DataComponentList& DataComponentList::operator=(const DataComponentList& other)
	{
		assign(other);
		return *this;
	}

	DataComponentList& DataComponentList::operator=(DataComponentList&& other)
	{
		if (this == &other)
			return *this;
		const bool changed = !m_components.empty() || !other.m_components.empty();
		std::vector<std::unique_ptr<DataComponentBase>> old;
		{
			// Locks both lists with deadlock avoidance, so crosswise moves on two threads cannot
			// block each other.
			std::scoped_lock lock(m_changeLock, other.m_changeLock);
			old = std::move(m_components);
			m_components = std::move(other.m_components);
			other.m_components.clear();
		}
		// This list keeps its own parent; components coming from a list with the same parent
		// already know it.
		if (other.m_parent != m_parent)
			for (const auto& component : m_components)
				if (component)
					handParentTo(*component);
		// The former components are destroyed outside the lock and before the signal, so slots
		// meet only the new content.
		old.clear();
		if (changed)
			signalComponentsChanged.emitSignal();
		return *this;
	}

	DataComponentList::~DataComponentList() = default;

	void DataComponentList::assign(const DataComponentList& other)
	{
		if (this == &other)
			return;
		const bool changed = !m_components.empty() || !other.m_components.empty();
		DataComponentList copy(other);    // clone first, so a failing clone leaves this list as it was
		// Done before the swap, so no component enters the list without knowing its parent. The
		// copy holds no nulls, hence no test.
		for (const auto& component : copy.m_components)
			handParentTo(*component);
		{
			std::lock_guard<ChangeLock> lock(m_changeLock);
			m_components.swap(copy.m_components);
		}
		copy.m_components.clear();
		if (changed)
			signalComponentsChanged.emitSignal();
	}

	DataComponentBase* DataComponentList::getById(const std::string& id) const
	{
		for (const auto& component : m_components)
			if (component && component->id() == id)
				return component.get();
		return nullptr;
	}

	// The returned pointer dies at the end of this statement, so the component still exists while
	// slots of `signalComponentsChanged` run. With `clear` it is already gone by then.
	bool DataComponentList::remove(const DataComponentBase* component) { return take(component) != nullptr; }

	std::unique_ptr<DataComponentBase> DataComponentList::take(const DataComponentBase* component)
	{
		if (!component)
			return nullptr;
		// Compares addresses only; an unknown pointer is not dereferenced.
		auto it = std::find_if(m_components.begin(), m_components.end(), [component](const auto& c) { return c.get() == component; });
		if (it == m_components.end())
			return nullptr;
		std::unique_ptr<DataComponentBase> taken;
		{
			std::lock_guard<ChangeLock> lock(m_changeLock);
			taken = std::move(*it);
			m_components.erase(it);
		}
		signalComponentsChanged.emitSignal();
		return taken;
	}

	void DataComponentList::clear()
	{
		if (m_components.empty())
			return;
		std::vector<std::unique_ptr<DataComponentBase>> old;
		{
			std::lock_guard<ChangeLock> lock(m_changeLock);
			old = std::move(m_components);
			m_components.clear();
		}
		old.clear();
		signalComponentsChanged.emitSignal();
	}

	// Order counts: the same two components in swapped places make the lists unequal.
	bool DataComponentList::equals(const DataComponentList& other) const
	{
		if (m_components.size() != other.m_components.size())
			return false;
		for (std::size_t i = 0; i < m_components.size(); ++i)
		{
			const DataComponentBase* a = m_components[i].get();
			const DataComponentBase* b = other.m_components[i].get();
			if (!a || !b)
			{
				// Two nulls at the same index are equal, one null is not.
				if (a != b)
					return false;
				continue;
			}
			// The exact type test comes first because `equals` in `DataComponent<T>` also accepts
			// classes derived from `T`.
			if (typeid(*a) != typeid(*b) || !a->equals(*b))
				return false;
		}
		return true;
	}

	void DataComponentList::setParent(Data* parent)
	{
		m_parent = parent;
		for (const auto& component : m_components)
			if (component)
				handParentTo(*component);
	}

	void DataComponentList::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		for (const auto& component : m_components)
		{
			if (!component)
				continue;
			const std::string id = component->id();
			if (id.empty())
				continue;
			if (Properties* block = properties->addSubProperties(id))
				component->configuration(block);
		}
	}

	// Merges rather than replaces: components without a block in `properties` stay as they are.
	void DataComponentList::configure(const Properties* properties)
	{
		if (!properties)
			return;
		for (const Properties* block : properties->subProperties())
		{
			if (!block || block->name().empty())
				continue;
			if (DataComponentBase* present = getById(block->name()))
			{
				present->configure(block);
				continue;
			}
			std::unique_ptr<DataComponentBase> created = DataComponentFactory::get().createComponent(block->name());
			if (!created)
			{
				if (Log::isAccepted(Log::Warning, kDataComponentListCategory))
					Log::log(Log::Warning, kDataComponentListCategory, "Unknown data component \"" + block->name() + "\" skipped.", "", -1);
				continue;
			}
			// Configured before it is added, so it enters the list with its stored values.
			created->configure(block);
			add(std::move(created));
		}
	}

	// Searches the implementation-defined name of the dynamic type, so a mangling prefix or
	// namespace around the text does not matter.
	bool DataComponentList::matchesById(const DataComponentBase& component)
	{
		const char* name = typeid(component).name();
		// GCC can mark a type name with a leading asterisk that is not part of the name.
		if (name && *name == '*')
			++name;
		return name && std::strstr(name, "PyDataComponent") != nullptr;
	}

	void DataComponentList::handParentTo(DataComponentBase& component) const
	{
		if (auto* wantsParent = dynamic_cast<DataComponentWithParentInterface*>(&component))
			wantsParent->setParentData(m_parent);
	}

	// The component must not be null, as it is dereferenced at once.
	void DataComponentList::appendNew(std::unique_ptr<DataComponentBase> component)
	{
		handParentTo(*component);
		{
			std::lock_guard<ChangeLock> lock(m_changeLock);
			m_components.push_back(std::move(component));    // on failure the component is destroyed with the argument
		}
		signalComponentsChanged.emitSignal();
	}
}
