/*
 * Maps a settings name to a JSON file in the user's configuration folder and moves property blocks
 * between that file and configurable objects. Loading and storing an object go through the block
 * functions, which find the folder, escape the name into a file name and leave the format to
 * PropertiesIO. One process-wide mutex guards the folder override and the file operations; it does
 * not keep other processes out.
 */
#include "host/core/GlobalSettings.h"

#include "host/core/Configurable.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"

#include <cxxabi.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

namespace Quellmar
{
	namespace
	{
		const char* const kGlobalSettingsCategory = "GlobalSettings";

		// Recursive because the block functions hold the lock while they call folder() and
		// filePath(), which lock it again; a plain mutex would deadlock there.
		std::recursive_mutex& settingsMutex()
		{
			static std::recursive_mutex mutex;
			return mutex;
		}

		// Hands out a reference to the shared text, so callers must hold settingsMutex() for as
		// long as they use it.
		std::string& folderOverride()
		{
			static std::string folder;
			return folder;
		}

		/// Creates the folder and its missing parents.
		bool makeFolders(const std::string& path)
		{
			if (path.empty())
				return false;
			struct stat info;
			if (::stat(path.c_str(), &info) == 0)
				return S_ISDIR(info.st_mode);
			const size_t slash = path.find_last_of('/');
			// Parents come first: with only "/a" present, "/a/b/c" makes "/a/b" and then itself.
			// The test slash > 0 ends the recursion at the root.
			if (slash != std::string::npos && slash > 0 && !makeFolders(path.substr(0, slash)))
				return false;
			// EEXIST counts as success because another process may have made the folder since the
			// stat. It also covers a trailing slash: for "/a/b/" the recursion has already made
			// "/a/b".
			return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
		}

		bool fileExists(const std::string& path)
		{
			struct stat info;
			return ::stat(path.c_str(), &info) == 0;
		}
	}

	std::string GlobalSettings::typeName(const std::type_info& type)
	{
		const char* raw = type.name();
		int status = 0;
		// With a null buffer the function allocates the result with malloc, so it must be released
		// with free once it has been copied.
		char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
		if (status == 0 && demangled)
		{
			std::string name(demangled);
			std::free(demangled);
			return name;
		}
		std::free(demangled);
		return raw[0] == '*' ? std::string(raw + 1) : std::string(raw);
	}

	std::string GlobalSettings::defaultFolder()
	{
		const char* xdg = std::getenv("XDG_CONFIG_HOME");
		// A relative XDG_CONFIG_HOME is ignored and HOME is tried instead, so the settings do not
		// depend on the working directory.
		if (xdg && xdg[0] == '/')
			return std::string(xdg) + "/Quellmar";
		const char* home = std::getenv("HOME");
		if (home && home[0] != '\0')
			return std::string(home) + "/.config/Quellmar";
		return {};
	}

	std::string GlobalSettings::folder()
	{
		std::lock_guard<std::recursive_mutex> lock(settingsMutex());
		return folderOverride().empty() ? defaultFolder() : folderOverride();
	}

	void GlobalSettings::setFolder(const std::string& folder)
	{
		std::lock_guard<std::recursive_mutex> lock(settingsMutex());
		folderOverride() = folder;
	}

	std::string GlobalSettings::filePath(const std::string& name)
	{
		static const char* const hex = "0123456789ABCDEF";
		std::string file;
		for (const char ch : name)
		{
			// Without the unsigned cast, a byte above 127 could be negative and index outside the
			// hex digits. ':' is 0x3A and becomes "%3A", so "A::B" is stored in "A%3A%3AB.json".
			const auto c = static_cast<unsigned char>(ch);
			if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')
				file += ch;
			else
			{
				file += '%';
				file += hex[c >> 4];
				file += hex[c & 0xF];
			}
		}
		// "." and ".." are folder names, not files
		if (file.empty() || file == "." || file == "..")
			file = "%" + file;
		// An empty name gives "%.json". It cannot clash with an escaped name, where two hex digits
		// follow each '%'.
		return folder() + "/" + file + ".json";
	}

	std::unique_ptr<Properties> GlobalSettings::loadProperties(const std::string& name)
	{
		std::lock_guard<std::recursive_mutex> lock(settingsMutex());
		if (folder().empty())
		{
			QLM_LOG_ERROR(kGlobalSettingsCategory, "No settings folder: neither XDG_CONFIG_HOME nor HOME is set");
			return nullptr;
		}
		const std::string path = filePath(name);
		if (!fileExists(path))
			return nullptr;
		auto block = PropertiesIO::loadFromFile(path);
		if (!block)
			QLM_LOG_ERROR(kGlobalSettingsCategory, "Could not load the settings '" + name + "' from '" + path + "'");
		return block;
	}

	bool GlobalSettings::storeProperties(const std::string& name, const Properties& block)
	{
		std::lock_guard<std::recursive_mutex> lock(settingsMutex());
		const std::string dir = folder();
		if (dir.empty())
		{
			QLM_LOG_ERROR(kGlobalSettingsCategory, "No settings folder: neither XDG_CONFIG_HOME nor HOME is set");
			return false;
		}
		if (!makeFolders(dir))
		{
			QLM_LOG_ERROR(kGlobalSettingsCategory, "Could not create the settings folder '" + dir + "'");
			return false;
		}
		// The caller's block is const, so a copy takes the settings name before it is written.
		Properties named(block);
		named.setName(name);
		if (!PropertiesIO::saveToFile(named, filePath(name)))
		{
			QLM_LOG_ERROR(kGlobalSettingsCategory, "Could not store the settings '" + name + "'");
			return false;
		}
		return true;
	}

	bool GlobalSettings::remove(const std::string& name)
	{
		std::lock_guard<std::recursive_mutex> lock(settingsMutex());
		const std::string path = filePath(name);
		// The folder test must come first: without a folder, the path would point into the root
		// directory.
		return !folder().empty() && ::unlink(path.c_str()) == 0;
	}

	bool GlobalSettings::load(const std::string& name, Configurable& target)
	{
		std::unique_ptr<Properties> block = loadProperties(name);
		if (!block)
			return false;
		target.configure(block.get());
		return true;
	}

	bool GlobalSettings::store(const std::string& name, const Configurable& source)
	{
		Properties block(name);
		source.configuration(&block);
		return storeProperties(name, block);
	}
}
