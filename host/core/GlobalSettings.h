#pragma once

#include <memory>
#include <string>
#include <typeinfo>

namespace Quellmar
{
	class Configurable;
	class Properties;

	/// The application's persistent settings: one properties block per settings name, kept as a
	/// file in the user's configuration folder ($XDG_CONFIG_HOME/Quellmar, else
	/// ~/.config/Quellmar; `setFolder` overrides it, e.g. for tests).
	///
	/// Every operation is thread-safe. Failures are logged under "GlobalSettings" and reported
	/// by the result; a settings object that cannot be loaded keeps its values.
	class GlobalSettings
	{
	public:
		/// The settings name of a type: its demangled class name ("Quellmar::StreamSettings").
		template <typename T>
		static std::string settingsName()
		{
			return typeName(typeid(T));
		}

		/// The demangled name of the type; when it cannot be demangled, the raw name without a
		/// leading '*'.
		static std::string typeName(const std::type_info& type);

		/// Configures `target` with the values stored under `name`. False when nothing is
		/// stored (silently) or the stored file cannot be read (logged); `target` is then unchanged.
		static bool load(const std::string& name, Configurable& target);
		/// Stores the configuration of `source` under `name`, replacing what was stored.
		static bool store(const std::string& name, const Configurable& source);

		/// The stored block of that name, or null.
		static std::unique_ptr<Properties> loadProperties(const std::string& name);
		/// Stores the block under `name` (the block's own name is not used).
		static bool storeProperties(const std::string& name, const Properties& block);
		/// Removes what is stored under `name`; false when nothing was stored.
		static bool remove(const std::string& name);

		/// The folder the settings files live in.
		static std::string folder();
		/// Uses another folder; an empty text returns to the default folder.
		static void setFolder(const std::string& folder);
		/// $XDG_CONFIG_HOME/Quellmar, else $HOME/.config/Quellmar; "" when neither is set.
		static std::string defaultFolder();
		/// The file that holds the settings of that name: the name with every byte other than
		/// letters, digits, '-', '_' and '.' written as %XX, followed by ".json".
		static std::string filePath(const std::string& name);
	};
}
