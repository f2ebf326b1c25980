#pragma once

#include "host/algorithm/PluginBase.h"
#include "host/algorithm/PluginDescriptor.h"

#include <memory>
#include <string>

namespace Quellmar
{
	/// Loads a plug-in library: checks its descriptor, reads its id and creates its plug-in object.
	/// The library stays loaded as long as the loader lives.
	class PluginLoader
	{
	public:
		PluginLoader() = default;
		~PluginLoader();
		PluginLoader(const PluginLoader&) = delete;
		PluginLoader& operator=(const PluginLoader&) = delete;

		/// Opens the library and validates it; false with `errorString()` set on any failure.
		bool load(const std::string& path);

		const std::string& id() const { return m_id; }
		const PluginDescriptor& descriptor() const { return m_descriptor; }
		const std::string& errorString() const { return m_error; }

		/// Creates the plug-in object through the library's entry point (null before a successful load).
		std::unique_ptr<PluginBase> createPlugin() const;

	private:
		void* m_handle = nullptr;
		std::string m_id;
		PluginDescriptor m_descriptor;
		std::string m_error;
		PluginBase* (*m_create)() = nullptr;
	};
}
