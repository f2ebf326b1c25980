/*
 * Maps ids to creators in a vector searched linearly under one mutex, which keeps registration
 * order. Creation looks up the creator under the lock but runs it afterwards.
 */
#include "host/core/DataComponentFactory.h"

#include <algorithm>

namespace Quellmar
{
	DataComponentFactory& DataComponentFactory::get()
	{
		// Being never deleted, the factory stays usable from destructors of static objects at
		// process exit. The language makes this first initialisation thread-safe.
		static DataComponentFactory* factory = new DataComponentFactory;    // lives until the process ends
		return *factory;
	}

	bool DataComponentFactory::registerComponent(const std::string& id, Creator creator)
	{
		if (id.empty() || !creator)
			return false;
		std::lock_guard<std::mutex> lock(m_mutex);
		auto it = std::find_if(m_creators.begin(), m_creators.end(), [&id](const auto& entry) { return entry.first == id; });
		// Replacing in place keeps the entry's position: registering A, B and then A again still
		// lists A, B.
		if (it != m_creators.end())
			it->second = std::move(creator);
		else
			m_creators.emplace_back(id, std::move(creator));
		return true;
	}

	bool DataComponentFactory::unregisterComponent(const std::string& id)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		auto it = std::find_if(m_creators.begin(), m_creators.end(), [&id](const auto& entry) { return entry.first == id; });
		if (it == m_creators.end())
			return false;
		m_creators.erase(it);
		return true;
	}

	bool DataComponentFactory::isRegistered(const std::string& id) const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return std::any_of(m_creators.begin(), m_creators.end(), [&id](const auto& entry) { return entry.first == id; });
	}

	std::vector<std::string> DataComponentFactory::registeredIds() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		std::vector<std::string> ids;
		for (const auto& entry : m_creators)
			ids.push_back(entry.first);
		return ids;
	}

	std::unique_ptr<DataComponentBase> DataComponentFactory::createComponent(const std::string& id) const
	{
		Creator creator;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			auto it = std::find_if(m_creators.begin(), m_creators.end(), [&id](const auto& entry) { return entry.first == id; });
			if (it == m_creators.end())
				return nullptr;
			// The copy keeps the creator valid if another thread replaces or unregisters it before
			// the call below.
			creator = it->second;
		}
		return creator();    // called without the lock: a creator may use the factory itself
	}
}
