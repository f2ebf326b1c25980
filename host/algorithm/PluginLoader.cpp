#include "host/algorithm/PluginLoader.h"

#include "host/core/Log.h"

#include <dlfcn.h>

namespace Quellmar
{
	PluginLoader::~PluginLoader()
	{
		// The library is deliberately left loaded: objects it created may outlive the loader.
	}

	bool PluginLoader::load(const std::string& path)
	{
		m_error.clear();
		void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
		if (!handle)
		{
			const char* err = dlerror();
			m_error = "Cannot load plug-in library '" + path + "': " + (err ? err : "unknown error");
			return false;
		}
		auto fail = [&](const std::string& message) {
			m_error = "Invalid plug-in library '" + path + "': " + message;
			dlclose(handle);
			return false;
		};

		auto* descriptorSymbol = static_cast<const char* const*>(dlsym(handle, "quellmarPluginDescriptor"));
		if (!descriptorSymbol)
			return fail("no symbol quellmarPluginDescriptor");
		std::string parseError;
		auto descriptor = PluginDescriptor::parse(*descriptorSymbol, parseError);
		if (!descriptor)
			return fail(parseError);

		auto idFunction = reinterpret_cast<const char* (*)()>(dlsym(handle, "quellmarPluginId"));
		if (!idFunction)
			return fail("no symbol quellmarPluginId");
		const char* id = idFunction();
		if (!id || !*id)
			return fail("empty plug-in id");

		auto create = reinterpret_cast<PluginBase* (*)()>(dlsym(handle, "quellmarCreatePlugin"));
		if (!create)
			return fail("no symbol quellmarCreatePlugin");

		m_handle = handle;
		m_id = id;
		m_descriptor = std::move(*descriptor);
		m_create = create;
		return true;
	}

	std::unique_ptr<PluginBase> PluginLoader::createPlugin() const
	{
		if (!m_create)
			return nullptr;
		return std::unique_ptr<PluginBase>(m_create());
	}
}
