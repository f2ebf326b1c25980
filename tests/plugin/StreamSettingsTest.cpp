/*
 * Checks how the stream settings travel between the object, the global settings store and the
 * settings dialog. Constructing the object loads the stored values and falls back to defaults;
 * destroying it writes all four values back. Tests therefore use inner scopes to decide when that
 * write happens. The last test starts the plug-in and inspects the page it adds to the dialog's
 * static schema. Each test works in a temporary settings folder.
 */
#include "stream/StreamSettings.h"

#include "host/algorithm/FactoryRegistry.h"
#include "host/algorithm/SettingsDialog.h"
#include "host/core/GlobalSettings.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "plugin/StreamPlugin.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <memory>
#include <string>
#include <vector>

using namespace Quellmar;
using Quellmar::Test::LogCapture;

namespace
{
	const char* const kName = "Quellmar::StreamSettings";

	/// Points the global settings at an empty folder of its own for the test's lifetime.
	class SettingsFolder
	{
	public:
		// The member directory exists before this body runs and is removed after the destructor
		// body, so the global settings stop pointing at the folder before it disappears.
		SettingsFolder() { GlobalSettings::setFolder(m_dir.path().toStdString()); }
		~SettingsFolder() { GlobalSettings::setFolder(""); }

	private:
		QTemporaryDir m_dir;
	};

	/// Stores a block of int values under the settings name, replacing what was stored.
	void storeValues(const std::vector<std::pair<std::string, int>>& values)
	{
		// Starts from an empty block, so keys that are not listed are gone afterwards rather than
		// merged with older ones.
		Properties block(kName);
		for (const auto& [key, value] : values)
			block.setParam(key, value);
		ASSERT_TRUE(GlobalSettings::storeProperties(kName, block));
	}

	// Gives -1 when the block or the key is absent, a value that no check expects to find stored.
	int storedValue(const std::string& key)
	{
		auto block = GlobalSettings::loadProperties(kName);
		int value = -1;
		if (!block || !block->param(key, value))
			return -1;
		return value;
	}

	/// Removes the settings page from the host's static schema.
	void removeSettingsPage()
	{
		// The schema is static and outlives each test, so a page left behind would be seen by the
		// next start-up in the process.
		SettingsDialog::m_customSettingsSchema.removeSubProperties(std::string(kName));
	}
}

TEST(StreamSettings, DefaultsAndNameWithAnEmptyStore)
{
	SettingsFolder folder;
	EXPECT_EQ(StreamSettings::settingsName(), kName);
	EXPECT_EQ(GlobalSettings::settingsName<StreamSettings>(), kName);

	StreamSettings settings;
	EXPECT_EQ(settings.m_streamInactivityTimeout.value(), 2000);
	EXPECT_EQ(settings.m_trackingStreamHistory.value(), 1);
	EXPECT_EQ(settings.m_trackingStreamIndicator.value(), 2);
	EXPECT_EQ(settings.m_trackingStreamMatrixConvention.value(), 3);
	std::vector<std::string> keys;
	for (const ParameterBase* p : settings.parameters())
		keys.push_back(p->name());
	// The last key is spelled "Convetion". That spelling is the one used in the store, so changing
	// it would leave existing values unread.
	EXPECT_EQ(keys, (std::vector<std::string>{"streamInactivityTimeout", "trackingStreamHistory", "trackingStreamIndicator",
						"trackingStreamVisualizationMatrixConvetion"}));
}

TEST(StreamSettings, ConfigurationWritesKeysAttributesAndThePageLabel)
{
	SettingsFolder folder;
	StreamSettings settings;
	settings.configuration(nullptr);   // nothing happens

	Properties written(kName);
	settings.configuration(&written);
	// Through the text form, as the settings file and the dialog see it.
	const std::string text = PropertiesIO::saveToString(written);
	auto block = PropertiesIO::loadFromString(text);
	ASSERT_TRUE(block) << text;
	EXPECT_EQ(*block, written);
	EXPECT_EQ(block->name(), kName);
	EXPECT_EQ(block->attribute("label"), "Stream");
	EXPECT_EQ(block->attributes().size(), 1u);
	ASSERT_EQ(block->paramNames(), (std::vector<std::string>{"streamInactivityTimeout", "trackingStreamHistory",
									   "trackingStreamIndicator", "trackingStreamVisualizationMatrixConvetion"}));

	// What one entry must carry. The same number serves as value and default, because the settings
	// object has just been created over an empty store.
	struct Expected
	{
		std::string key;
		int value;
		Properties::ParamType type;
		std::vector<PropertiesDetail::Attribute> attributes;   // sorted by name
	};
	// An enumeration's value is a zero-based index into its "values" text: history 1 is "Limited",
	// and matrix convention 3 is "Calibration and Registration". The timeout is a plain number
	// with a minimum of 1.
	const std::vector<Expected> expected = {
		{"streamInactivityTimeout", 2000, PropertiesDetail::None,
			{{"label", "Stream inactivity timeout [ms]"}, {"min", "1"}, {"tooltip", "Timeout after which a stream is considered inactive"}}},
		{"trackingStreamHistory", 1, PropertiesDetail::Enumeration,
			{{"label", "Tracking Stream History in 3D View"}, {"values", "None, Limited, Unlimited"}}},
		{"trackingStreamIndicator", 2, PropertiesDetail::Enumeration,
			{{"label", "Tracking Stream Pose Indicator in 3D View"}, {"values", "None, Camera Cone, Coordinate System"}}},
		{"trackingStreamVisualizationMatrixConvetion", 3, PropertiesDetail::Enumeration,
			{{"label", "Tracking Stream Matrix Convention in 3D View"},
				{"values", "Raw Matrix, Calibration Only, Registration Only, Calibration and Registration"}}},
	};
	for (const Expected& e : expected)
	{
		SCOPED_TRACE(e.key);
		// Starting from -1 makes a getter that leaves its output untouched fail the comparisons
		// below.
		int value = -1, def = -1;
		EXPECT_TRUE(block->param(e.key, value));
		EXPECT_TRUE(block->paramDefault(e.key, def));
		EXPECT_EQ(value, e.value);
		EXPECT_EQ(def, e.value);
		EXPECT_EQ(block->paramType(e.key), e.type);
		// The numeric type codes are fixed as well, 0 for None and 8 for Enumeration, so
		// renumbering the enumerators is noticed.
		EXPECT_EQ(static_cast<int>(block->paramType(e.key)), e.type == PropertiesDetail::None ? 0 : 8);
		EXPECT_EQ(block->paramAttributes(e.key), e.attributes);
	}
}

TEST(StreamSettings, LoadsStoredValuesUnderTheExactKeys)
{
	SettingsFolder folder;
	storeValues({{"streamInactivityTimeout", 500}, {"trackingStreamHistory", 2}, {"trackingStreamIndicator", 0},
		{"trackingStreamVisualizationMatrixConvetion", 1}});
	{
		// This object must be gone before the next block is stored. Its destructor writes its four
		// values, which would otherwise replace the new block later.
		StreamSettings settings;
		EXPECT_EQ(settings.m_streamInactivityTimeout.value(), 500);
		EXPECT_EQ(settings.m_trackingStreamHistory.value(), 2);
		EXPECT_EQ(settings.m_trackingStreamIndicator.value(), 0);
		EXPECT_EQ(settings.m_trackingStreamMatrixConvention.value(), 1);
	}

	// The correctly spelled key is not the stored key; missing keys keep their defaults.
	storeValues({{"trackingStreamVisualizationMatrixConvention", 0}});
	StreamSettings settings;
	// The earlier values were replaced along with their block, so both reads fall back: 3 instead
	// of the 0 under the other spelling, and 2000 instead of 500.
	EXPECT_EQ(settings.m_trackingStreamMatrixConvention.value(), 3);
	EXPECT_EQ(settings.m_streamInactivityTimeout.value(), 2000);
}

TEST(StreamSettings, OutOfRangeStoredEnumerationsKeepTheirDefaults)
{
	SettingsFolder folder;
	LogCapture cap;
	// Each number lies just outside its range: history has three choices, 0 to 2, the indicator
	// also starts at 0, and the matrix convention has four, 0 to 3.
	storeValues({{"trackingStreamHistory", 3}, {"trackingStreamIndicator", -1}, {"trackingStreamVisualizationMatrixConvetion", 4}});
	{
		StreamSettings settings;
		EXPECT_EQ(settings.m_trackingStreamHistory.value(), 1);
		EXPECT_EQ(settings.m_trackingStreamIndicator.value(), 2);
		EXPECT_EQ(settings.m_trackingStreamMatrixConvention.value(), 3);
		// One warning per rejected value and nothing else at that level or above.
		EXPECT_EQ(cap.atLeast(Log::Warning).size(), 3u) << cap.dump();
	}
	// Stored back with the defaults in their place.
	EXPECT_EQ(storedValue("trackingStreamHistory"), 1);
	EXPECT_EQ(storedValue("trackingStreamIndicator"), 2);
	EXPECT_EQ(storedValue("trackingStreamVisualizationMatrixConvetion"), 3);
}

// Even an object that was only read writes a complete block when destroyed, so a partial store is
// filled up with defaults.
TEST(StreamSettings, DestructorAlwaysStoresTheValues)
{
	SettingsFolder folder;
	struct Case
	{
		const char* what;
		std::vector<std::pair<std::string, int>> before;   // stored before; empty: nothing stored
		int newHistory;                                      // set on the object; -1: nothing set
		// Listed in the order of the keys vector below, because the check pairs them by index.
		std::vector<int> after;                              // the four stored values afterwards
	};
	// In the last case 700, 0, 1, 0 is stored and the history is set to 2, so 700, 2, 1, 0 must
	// remain. In the second, 500 is kept and the other three become defaults.
	const std::vector<Case> cases = {
		{"a fresh store, only read", {}, -1, {2000, 1, 2, 3}},
		{"a partial store, only read", {{"streamInactivityTimeout", 500}}, -1, {500, 1, 2, 3}},
		{"a full store, one value changed", {{"streamInactivityTimeout", 700}, {"trackingStreamHistory", 0},
			{"trackingStreamIndicator", 1}, {"trackingStreamVisualizationMatrixConvetion", 0}}, 2, {700, 2, 1, 0}},
	};
	const std::vector<std::string> keys = {"streamInactivityTimeout", "trackingStreamHistory", "trackingStreamIndicator",
		"trackingStreamVisualizationMatrixConvetion"};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		// The cases share one folder, so the block written by the previous case has to go first.
		GlobalSettings::remove(kName);
		if (!c.before.empty())
			storeValues(c.before);
		{
			// The inner scope forces the destructor, and with it the write, before the store is
			// examined.
			StreamSettings settings;
			if (c.newHistory >= 0)
				settings.m_trackingStreamHistory.setValue(c.newHistory);
		}
		auto block = GlobalSettings::loadProperties(kName);
		ASSERT_TRUE(block);
		EXPECT_EQ(block->paramNames(), keys);
		for (std::size_t i = 0; i < keys.size(); ++i)
			EXPECT_EQ(storedValue(keys[i]), c.after[i]) << keys[i];
		// Each entry carries its default and type, as the settings page writes them.
		int def = -1;
		EXPECT_TRUE(block->paramDefault("trackingStreamHistory", def));
		EXPECT_EQ(def, 1);
		EXPECT_EQ(block->paramType("trackingStreamHistory"), PropertiesDetail::Enumeration);

		// A new object must load what the previous one wrote, which closes the circle.
		StreamSettings again;
		EXPECT_EQ(again.m_streamInactivityTimeout.value(), c.after[0]);
		EXPECT_EQ(again.m_trackingStreamHistory.value(), c.after[1]);
	}
}

TEST(StreamSettings, PluginInitAddsTheSettingsPageOnce)
{
	SettingsFolder folder;
	// A plug-in start in an earlier test of the same process may have added the page already; an
	// existing page is left alone and would not show 1234.
	removeSettingsPage();
	storeValues({{"streamInactivityTimeout", 1234}});
	{
		StreamPlugin plugin;
		EXPECT_EQ(plugin.init(), 0);
	}
	// The factories handed over by init() outlive the plug-in object, so they are cleared
	// separately.
	FactoryRegistry::get().clear();
	const Properties* page = SettingsDialog::m_customSettingsSchema.subProperties(std::string(kName), false);
	ASSERT_TRUE(page);
	EXPECT_EQ(page->attribute("label"), "Stream");
	int timeout = 0;
	EXPECT_TRUE(page->param("streamInactivityTimeout", timeout));
	EXPECT_EQ(timeout, 1234) << "the page shows the stored values";
	EXPECT_EQ(page->paramCount(), 4);

	// A second start-up leaves the existing page as it is and adds none.
	const Properties before = *page;
	// Differs from the 1234 on the page, so a page rebuilt from the store would no longer equal
	// the copy.
	storeValues({{"streamInactivityTimeout", 99}});
	{
		LogCapture cap;
		StreamPlugin plugin;
		EXPECT_EQ(plugin.init(), 0);
		EXPECT_FALSE(cap.containsFragment("already registered")) << cap.dump();
	}
	FactoryRegistry::get().clear();
	EXPECT_EQ(SettingsDialog::m_customSettingsSchema.subPropertiesAll(std::string(kName)).size(), 1u);
	EXPECT_EQ(*SettingsDialog::m_customSettingsSchema.subProperties(std::string(kName), false), before);
	// Leaves the static schema without this page for whatever test runs next.
	removeSettingsPage();
}
