/*
 * Opens a plug-in library with dlopen and accepts it only after its descriptor, host version, id
 * and entry point have been checked in that order. A failed check closes the handle and leaves the
 * loader empty, so load can be tried again; after a success the loader is bound to that library.
 * createPlugin then calls the stored entry point.
 */
#include "host/algorithm/PluginLoader.h"

#include "host/algorithm/PluginAutoRegistrationGuard.h"
#include "host/core/Framework.h"
#include "host/core/StringUtils.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>

namespace Quellmar
{
	namespace
	{
		/// Parses "a.b.c" (at least major and minor, digits only); false on anything else.
		bool parseVersion(const std::string& text, int& major, int& minor)
		{
			const auto parts = String::split(text, ".");
			if (parts.size() < 2 || parts.size() > 3)
				return false;
			// Six digits at most keep std::stoi within int range (999999). A third part is checked
			// like the others but its value is dropped, so the patch number plays no part in
			// compatibility.
			for (const auto& p : parts)
				if (p.empty() || p.size() > 6 || !std::all_of(p.begin(), p.end(), [](unsigned char c) { return std::isdigit(c); }))
					return false;
			major = std::stoi(parts[0]);
			minor = std::stoi(parts[1]);
			return true;
		}

		/// The id announced by the registration guard that lives in the same library as `symbol`;
		/// empty when that library has no guard.
		std::string guardIdOf(void* symbol)
		{
			Dl_info symbolInfo{};
			if (!dladdr(symbol, &symbolInfo) || !symbolInfo.dli_fbase)
				return {};
			for (auto f : PluginAutoRegistrationGuard::registeredIdFunctions())
			{
				// dladdr gives the base address of the library containing an address. Equal bases
				// mean the guard's id function and the symbol come from the same library.
				Dl_info guardInfo{};
				if (dladdr(reinterpret_cast<void*>(f), &guardInfo) && guardInfo.dli_fbase == symbolInfo.dli_fbase)
				{
					const char* text = f();
					return text ? std::string(text) : std::string();
				}
			}
			return {};
		}
	}

	PluginLoader::~PluginLoader()
	{
		// The library is deliberately left loaded: objects it created may outlive the loader.
	}

	bool PluginLoader::isCompatibleHostVersion(const std::string& hostVersion, std::string& reason)
	{
		const Utils::Version host = Framework::version();
		int major = 0, minor = 0;
		if (!parseVersion(hostVersion, major, minor))
		{
			reason = "host version '" + hostVersion + "' is not of the form major.minor.patch";
			return false;
		}
		// A host at 2.4 accepts 2.3 and 2.4 but refuses 2.5, which may need newer features, and
		// 3.0 or 1.9, whose major version differs.
		if (major != host.major || minor > host.minor)
		{
			reason = "built for host version " + hostVersion + ", this host is " + host.toString();
			return false;
		}
		return true;
	}

	bool PluginLoader::load(const std::string& path)
	{
		m_error.clear();
		if (m_handle)
		{
			m_error = "Plug-in loader already holds the library '" + m_path + "'";
			return false;
		}
		// RTLD_NOW resolves undefined symbols here, so a missing function fails the load instead
		// of a later call. RTLD_GLOBAL offers the library's symbols to libraries loaded
		// afterwards.
		void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
		if (!handle)
		{
			const char* err = dlerror();
			m_error = "Cannot load plug-in library '" + path + "': " + (err ? err : "unknown error");
			return false;
		}
		// The message is a finished string before dlclose runs, so it may quote text that lives in
		// the library.
		auto fail = [&](const std::string& message) {
			m_error = "Invalid plug-in library '" + path + "': " + message;
			dlclose(handle);
			return false;
		};

		// dlsym returns the address of the exported pointer variable, not of the text, hence the
		// extra dereference below.
		auto* descriptorSymbol = static_cast<const char* const*>(dlsym(handle, "quellmarPluginDescriptor"));
		if (!descriptorSymbol)
			return fail("no symbol quellmarPluginDescriptor");
		std::string parseError;
		auto descriptor = PluginDescriptor::parse(*descriptorSymbol, parseError);
		if (!descriptor)
			return fail(parseError);
		std::string versionError;
		if (!isCompatibleHostVersion(descriptor->fields.at("hostversion"), versionError))
			return fail(versionError);

		auto idFunction = reinterpret_cast<const char* (*)()>(dlsym(handle, "quellmarPluginId"));
		if (!idFunction)
			return fail("no symbol quellmarPluginId");
		const char* id = idFunction();
		if (!id || !*id)
			return fail("empty plug-in id");

		// A library that carries a registration guard must announce the same id through it.
		const std::string guardId = guardIdOf(reinterpret_cast<void*>(idFunction));
		if (!guardId.empty() && guardId != id)
			return fail("its registration guard announces the id '" + guardId + "' but quellmarPluginId returns '" + id + "'");

		auto create = reinterpret_cast<PluginBase* (*)()>(dlsym(handle, "quellmarCreatePlugin"));
		if (!create)
			return fail("no symbol quellmarCreatePlugin");

		// Members are set only once nothing can fail any more, so a non-null m_handle or m_create
		// means a fully checked library.
		m_handle = handle;
		m_path = path;
		m_id = id;
		m_descriptor = std::move(*descriptor);
		m_create = create;
		return true;
	}

	std::unique_ptr<PluginBase> PluginLoader::createPlugin() const
	{
		if (!m_create)
			return nullptr;
		// Each call makes a new object owned by the caller. An exception from the entry point
		// passes through to the caller.
		return std::unique_ptr<PluginBase>(m_create());
	}
}
