#pragma once

#include "host/algorithm/PluginBase.h"
#include "host/algorithm/PluginDescriptor.h"

#include <memory>
#include <string>

namespace Quellmar
{
	/// Loads a plug-in library: checks its descriptor (magic marker, fields, host version), reads its
	/// id and creates its plug-in object. A library that fails a check is unloaded again at once.
	/// A library that passed stays loaded for the life of the process: objects it created may
	/// outlive the loader.
	class PluginLoader
	{
	public:
		PluginLoader() = default;
		~PluginLoader();
		PluginLoader(const PluginLoader&) = delete;
		PluginLoader& operator=(const PluginLoader&) = delete;

		/// Opens the library and validates it; false with `errorString()` set on any failure.
		bool load(const std::string& path);

		const std::string& path() const { return m_path; }
		const std::string& id() const { return m_id; }
		const PluginDescriptor& descriptor() const { return m_descriptor; }
		const std::string& errorString() const { return m_error; }

		/// Creates the plug-in object through the library's entry point (null before a successful load).
		std::unique_ptr<PluginBase> createPlugin() const;

		/// True when a descriptor's "hostversion" can run in this host: same major version, and a
		/// minor version not above the host's. On false, `reason` tells why.
		static bool isCompatibleHostVersion(const std::string& hostVersion, std::string& reason);

	private:
		void* m_handle = nullptr;
		std::string m_path;
		std::string m_id;
		PluginDescriptor m_descriptor;
		std::string m_error;
		PluginBase* (*m_create)() = nullptr;
	};
}
