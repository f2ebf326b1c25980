/*
 * Takes a plug-in from library path to running object: load, duplicate check, creation, dependency
 * check, init, and only then entry in the list. The mutex guards just that list, so plug-in code
 * runs without it and may query the manager from init or a destructor. Teardown goes through
 * unloadAll, which the destructor calls as well.
 */
#include "host/algorithm/PluginManager.h"

#include "host/algorithm/PluginLoader.h"
#include "host/core/Log.h"

#include <exception>

namespace Quellmar
{
	// Members are destroyed in reverse order, so the plug-in object goes before the loader it came
	// from.
	struct PluginManager::Entry
	{
		std::string id;
		std::unique_ptr<PluginLoader> loader;
		std::unique_ptr<PluginBase> plugin;
	};

	PluginManager& PluginManager::get()
	{
		static PluginManager manager;
		return manager;
	}

	PluginManager::PluginManager() = default;

	PluginManager::~PluginManager() { unloadAll(); }

	PluginBase* PluginManager::loadPlugin(const std::string& path, std::string* error)
	{
		auto refuse = [&](const std::string& message) -> PluginBase* {
			if (error)
				*error = message;
			QLM_LOG_ERROR("PluginManager", message);
			return nullptr;
		};

		auto loader = std::make_unique<PluginLoader>();
		if (!loader->load(path))
			return refuse(loader->errorString());
		// The id is known only after loading, so duplicates are detected by id rather than path:
		// the same plug-in under a second path is refused too.
		const std::string id = loader->id();
		if (isPluginLoaded(id))
			return refuse("Plug-in '" + id + "' is already loaded; '" + path + "' is refused (a plug-in is loaded once)");

		std::unique_ptr<PluginBase> plugin;
		try
		{
			plugin = loader->createPlugin();
		}
		catch (const std::exception& e)
		{
			return refuse("Plug-in '" + id + "' could not be created: " + e.what());
		}
		if (!plugin)
			return refuse("Plug-in '" + id + "' could not be created: quellmarCreatePlugin returned null");

		// Dependencies are asked of the object itself, so it must exist first, but init must not
		// run until they are all present. Load order is therefore up to the caller.
		for (const auto& dependency : plugin->dependencies())
			if (!isPluginLoaded(dependency))
				return refuse("Plug-in '" + id + "' needs the plug-in '" + dependency + "', which is not loaded");

		int result = 0;
		try
		{
			result = plugin->init();
		}
		catch (const std::exception& e)
		{
			return refuse("Plug-in '" + id + "' failed to initialise: " + e.what());
		}
		catch (...)
		{
			return refuse("Plug-in '" + id + "' failed to initialise: unknown exception");
		}
		if (result != 0)
			return refuse("Plug-in '" + id + "' failed to initialise (init returned " + std::to_string(result) + ")");

		QLM_LOG_DEBUG("PluginManager", "Loaded plug-in " + id + " from " + path);
		// The raw pointer is taken before ownership moves into the entry. It stays valid until
		// unloadAll destroys the object.
		PluginBase* raw = plugin.get();
		auto entry = std::make_unique<Entry>();
		entry->id = id;
		entry->loader = std::move(loader);
		entry->plugin = std::move(plugin);
		std::lock_guard<std::mutex> lock(m_mutex);
		m_entries.push_back(std::move(entry));
		return raw;
	}

	bool PluginManager::isPluginLoaded(const std::string& id) const
	{
		// Entries hold non-null objects, since loadPlugin refuses null ones, so a null result here
		// means the id is not listed.
		return plugin(id) != nullptr;
	}

	std::vector<std::string> PluginManager::loadedPluginIds() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		std::vector<std::string> ids;
		for (const auto& e : m_entries)
			ids.push_back(e->id);
		return ids;
	}

	PluginBase* PluginManager::plugin(const std::string& id) const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		for (const auto& e : m_entries)
			if (e->id == id)
				return e->plugin.get();
		return nullptr;
	}

	void PluginManager::unloadAll()
	{
		std::vector<std::unique_ptr<Entry>> entries;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			// Emptying the list under the lock and destroying outside it lets a plug-in's
			// destructor call the manager without deadlock; lookups then find nothing. A second
			// call has nothing left to do.
			entries.swap(m_entries);
		}
		while (!entries.empty())
			entries.pop_back();
	}
}
