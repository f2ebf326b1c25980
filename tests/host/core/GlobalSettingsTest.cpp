/*
 * Checks how the parameters of a settings object travel to a JSON file and back, and which folder
 * and file name are used for it. A test first points the process-wide settings folder at a
 * temporary directory, then stores one object under a name and loads the values into another
 * object of the same class. The folder and the environment variables are shared by the whole
 * process, so a test that changes them has to put them back before the next one runs. Failures are
 * read from the return values and from the captured log.
 */
#include "host/core/GlobalSettings.h"

#include "host/core/Parameter.h"
#include "host/core/PropertiesIO.h"

#include "support/LogCapture.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace Quellmar
{
	/// Settings shaped like the plug-in's stream settings.
	class GlobalSettingsTestSubject : public Configurable
	{
	public:
		Parameter<int> timeout{"streamInactivityTimeout", 2000, this};
		Parameter<int> history{"trackingStreamHistory", 1, this};
		Parameter<std::string> host{"Host", "localhost", this};
	};
}

using namespace Quellmar;

namespace
{
	/// Points the settings at a fresh temporary folder and restores the previous folder.
	class SettingsFolder
	{
	public:
		SettingsFolder()
			: m_root(m_dir.path().toStdString())
			, m_path(m_root + "/config/Quellmar")
		{
			GlobalSettings::setFolder(m_path);
		}
		~SettingsFolder() { GlobalSettings::setFolder(""); }
		const std::string& path() const { return m_path; }
		const std::string& root() const { return m_root; }

	private:
		/// Under the temporary folder the environment names (TMPDIR); removed with its contents.
		QTemporaryDir m_dir;
		// Members are initialised in the order of declaration: this one reads m_dir and m_path
		// reads this one, so the three must stay in this order.
		std::string m_root;
		std::string m_path;
	};

	/// Sets an environment variable for the scope (unset when `value` is null).
	class ScopedEnv
	{
	public:
		ScopedEnv(const char* name, const char* value)
			: m_name(name)
		{
			// The old value is copied before the variable is changed, because setenv may
			// invalidate the pointer that getenv returned.
			if (const char* old = std::getenv(name))
				m_old = std::string(old);
			if (value)
				::setenv(name, value, 1);
			else
				::unsetenv(name);
		}
		~ScopedEnv()
		{
			// An empty optional means the variable did not exist, which is restored by unsetting
			// it; a variable that was set but empty is set to empty again.
			if (m_old)
				::setenv(m_name.c_str(), m_old->c_str(), 1);
			else
				::unsetenv(m_name.c_str());
		}

	private:
		std::string m_name;
		std::optional<std::string> m_old;
	};
}

TEST(GlobalSettings, SettingsNameIsTheDemangledClassName)
{
	EXPECT_EQ(GlobalSettings::settingsName<GlobalSettingsTestSubject>(), "Quellmar::GlobalSettingsTestSubject");
	EXPECT_EQ(GlobalSettings::settingsName<Properties>(), "Quellmar::Properties");
	EXPECT_EQ(GlobalSettings::settingsName<int>(), "int");
}

TEST(GlobalSettings, StoredValuesAreLoadedByTheNextObject)
{
	SettingsFolder folder;
	const std::string name = GlobalSettings::settingsName<GlobalSettingsTestSubject>();
	{
		GlobalSettingsTestSubject settings;
		settings.timeout.setValue(500);
		// The quotes and the line break have to be escaped in JSON, so an equal string after
		// loading shows that writer and reader agree on the escapes.
		settings.host.setValue("remote \"host\"\n");
		ASSERT_TRUE(GlobalSettings::store(name, settings));
	}
	// The colons of the class name are percent-encoded, each `:` becoming %3A.
	EXPECT_EQ(GlobalSettings::filePath(name), folder.path() + "/Quellmar%3A%3AGlobalSettingsTestSubject.json");
	struct stat info;
	EXPECT_EQ(::stat(GlobalSettings::filePath(name).c_str(), &info), 0);

	GlobalSettingsTestSubject loaded;
	ASSERT_TRUE(GlobalSettings::load(name, loaded));
	EXPECT_EQ(loaded.timeout.value(), 500);
	EXPECT_EQ(loaded.history.value(), 1);
	EXPECT_EQ(loaded.host.value(), "remote \"host\"\n");

	// the stored file is a named block with values and defaults
	const auto block = GlobalSettings::loadProperties(name);
	ASSERT_NE(block, nullptr);
	EXPECT_EQ(block->name(), name);
	// The default is stored next to the value: the file holds 500 as the value and 2000 as the
	// default.
	int def = 0;
	ASSERT_TRUE(block->paramDefault("streamInactivityTimeout", def));
	EXPECT_EQ(def, 2000);

	// another name is another file
	GlobalSettingsTestSubject other;
	EXPECT_FALSE(GlobalSettings::load("Other", other));
	EXPECT_EQ(other.timeout.value(), 2000);
	EXPECT_TRUE(GlobalSettings::remove(name));
	// The first removal deleted the file, so a second one has nothing to remove and returns false,
	// and so does the load after it.
	EXPECT_FALSE(GlobalSettings::remove(name));
	EXPECT_FALSE(GlobalSettings::load(name, other));
}

TEST(GlobalSettings, UnreadableSettingsKeepTheValuesAndAreReported)
{
	SettingsFolder folder;
	const std::string name = "Quellmar::GlobalSettingsTestSubject";
	GlobalSettingsTestSubject settings;
	ASSERT_TRUE(GlobalSettings::store(name, settings));
	// The temporary stream is closed at the end of the statement, so the load below finds the
	// cut-off text on disk. The string and the object in it are never closed, which makes the file
	// invalid JSON.
	std::ofstream(GlobalSettings::filePath(name), std::ios::trunc) << "{\"name\": \"truncated";

	Quellmar::Test::LogCapture cap;
	GlobalSettingsTestSubject loaded;
	// 77 is neither the default nor the stored 2000, so it survives only if a failed load leaves
	// the object alone.
	loaded.timeout.setValue(77);
	EXPECT_FALSE(GlobalSettings::load(name, loaded));
	EXPECT_EQ(loaded.timeout.value(), 77);
	EXPECT_GE(cap.count(Log::Error, "GlobalSettings", "Could not load the settings '" + name + "' from '" + GlobalSettings::filePath(name) + "'"), 1)
		<< cap.dump();

	// values of the wrong type are skipped, the rest is taken
	Properties mixed(name);
	mixed.setParam("streamInactivityTimeout", std::string("soon"));
	mixed.setParam("trackingStreamHistory", 2);
	ASSERT_TRUE(GlobalSettings::storeProperties(name, mixed));
	ASSERT_TRUE(GlobalSettings::load(name, loaded));
	// The load succeeds as a whole although one entry was unusable: the text "soon" does not fit
	// an integer and leaves 77, while the history goes from 1 to 2.
	EXPECT_EQ(loaded.timeout.value(), 77);
	EXPECT_EQ(loaded.history.value(), 2);
}

TEST(GlobalSettings, StoringIntoAnUnusableFolderFails)
{
	SettingsFolder folder;
	// A regular file stands where a parent directory is needed, so creating the folder below it
	// fails, whatever permissions the user has.
	const std::string blocker = folder.root() + "/file";
	std::ofstream(blocker) << "x";
	GlobalSettings::setFolder(blocker + "/Quellmar");
	Quellmar::Test::LogCapture cap;
	GlobalSettingsTestSubject settings;
	EXPECT_FALSE(GlobalSettings::store("Name", settings));
	EXPECT_EQ(cap.count(Log::Error, "GlobalSettings", "Could not create the settings folder '" + blocker + "/Quellmar'"), 1) << cap.dump();
}

TEST(GlobalSettings, DefaultFolderFollowsTheEnvironment)
{
	GlobalSettings::setFolder("");
	{
		ScopedEnv xdg("XDG_CONFIG_HOME", "/somewhere/config");
		EXPECT_EQ(GlobalSettings::defaultFolder(), "/somewhere/config/Quellmar");
		EXPECT_EQ(GlobalSettings::folder(), "/somewhere/config/Quellmar");
	}
	{
		ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
		ScopedEnv home("HOME", "/home/user");
		EXPECT_EQ(GlobalSettings::defaultFolder(), "/home/user/.config/Quellmar");
	}
	{
		// A relative XDG_CONFIG_HOME does not count, and without HOME there is no fallback either.
		// The default folder is then empty, and both store and load fail instead of using the
		// working directory.
		ScopedEnv xdg("XDG_CONFIG_HOME", "relative/is/ignored");
		ScopedEnv home("HOME", nullptr);
		EXPECT_EQ(GlobalSettings::defaultFolder(), "");
		Quellmar::Test::LogCapture cap;
		GlobalSettingsTestSubject settings;
		EXPECT_FALSE(GlobalSettings::store("Name", settings));
		EXPECT_FALSE(GlobalSettings::load("Name", settings));
		EXPECT_GE(cap.atLeast(Log::Error).size(), 1u);
	}
	GlobalSettings::setFolder("/explicit");
	EXPECT_EQ(GlobalSettings::folder(), "/explicit");
	// Slash and space are encoded, so a name cannot reach into a subfolder.
	EXPECT_EQ(GlobalSettings::filePath("a/b c"), "/explicit/a%2Fb%20c.json");
	// A name made of dots gets a leading percent sign: "%" + ".." + ".json" gives "%...json".
	EXPECT_EQ(GlobalSettings::filePath(".."), "/explicit/%...json");
	GlobalSettings::setFolder("");
}
