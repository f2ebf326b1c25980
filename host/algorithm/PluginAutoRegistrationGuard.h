#pragma once

#include <string>
#include <vector>

namespace Quellmar
{
	/// File-scope object of a plug-in library. Constructed when the library is loaded, it tells the
	/// host the plug-in's id; destroyed when the library is unloaded, it withdraws it again.
	/// The plug-in loader uses it to check that a library really is the plug-in it claims to be.
	class PluginAutoRegistrationGuard
	{
	public:
		using IdFunction = const char* (*)();

		explicit PluginAutoRegistrationGuard(IdFunction id);
		~PluginAutoRegistrationGuard();
		PluginAutoRegistrationGuard(const PluginAutoRegistrationGuard&) = delete;
		PluginAutoRegistrationGuard& operator=(const PluginAutoRegistrationGuard&) = delete;

		/// Ids of every guard alive, in the order the libraries were loaded. Thread-safe.
		static std::vector<std::string> registeredIds();
		/// True when a guard with this id is alive.
		static bool isRegistered(const std::string& id);
		/// The id functions of every guard alive, in the order the libraries were loaded.
		static std::vector<IdFunction> registeredIdFunctions();

	private:
		IdFunction m_id;
	};
}
