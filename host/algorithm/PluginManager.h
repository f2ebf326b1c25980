#pragma once

#include "host/algorithm/PluginBase.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Quellmar
{
	class PluginLoader;

	/// The host's plug-in manager: loads plug-in libraries, creates their plug-in objects, runs their
	/// start-up (`init`) and keeps them. Answers whether a plug-in of a given id is loaded.
	class PluginManager
	{
	public:
		/// The process-wide manager.
		static PluginManager& get();

		PluginManager();
		~PluginManager();
		PluginManager(const PluginManager&) = delete;
		PluginManager& operator=(const PluginManager&) = delete;

		/// Loads the library at `path`, checks it, creates its plug-in object and calls `init`.
		/// Refused (null, reason in `error` and in the log): a library that fails the loader's checks,
		/// a plug-in id that is already loaded, a dependency that is not loaded, an `init` that
		/// returns non-zero or throws. The manager owns the returned plug-in.
		PluginBase* loadPlugin(const std::string& path, std::string* error = nullptr);

		/// True when a plug-in with this id was loaded and initialised.
		bool isPluginLoaded(const std::string& id) const;

		/// Ids of the loaded plug-ins, in load order.
		std::vector<std::string> loadedPluginIds() const;

		/// The plug-in object of a loaded plug-in, or null.
		PluginBase* plugin(const std::string& id) const;

		/// Destroys every plug-in object, last loaded first. Their libraries stay loaded.
		void unloadAll();

	private:
		struct Entry;
		mutable std::mutex m_mutex;
		std::vector<std::unique_ptr<Entry>> m_entries;
	};
}
