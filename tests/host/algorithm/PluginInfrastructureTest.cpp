/*
 * Exercises the host's plugin services through their static interfaces: name parsing, id guards,
 * the version check, settings pages, playback wrappers and display handler creators. Several of
 * these keep lists that outlive a single test, so the tests measure against what was there before
 * and look up names with a Test prefix. The settings page and the display handlers are not taken
 * out again, so their names must stay unique within the test process. The playback wrapper test
 * does shorten its list back to the old length.
 */
#include "host/algorithm/AlgorithmUtils.h"
#include "host/algorithm/DataDisplayHandler.h"
#include "host/algorithm/DataDisplayHandlerFactory.h"
#include "host/algorithm/PluginAutoRegistrationGuard.h"
#include "host/algorithm/PluginLoader.h"
#include "host/algorithm/SelectionWidget.h"
#include "host/algorithm/SettingsDialog.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

using namespace Quellmar;

namespace
{
	const char* guardIdA() { return "Test.GuardA"; }
	const char* guardIdB() { return "Test.GuardB"; }
}

TEST(AlgorithmUtils, ShortNamesAndDisplayNames)
{
	struct Row
	{
		std::string name;
		std::string shortName;
		std::string menu;
		std::string display;
	};
	// The last semicolon splits the name: "IO;Streaming;Fake Image Stream" gives the menu
	// "IO;Streaming" and the rest as short name. The short name is trimmed while the display name
	// keeps its blanks, as " Vitals " shows.
	const Row rows[] = {
		{"Stream;Stream Controls", "Stream Controls", "Stream", "Stream Controls"},
		{"IO;Streaming;Fake Image Stream", "Fake Image Stream", "IO;Streaming", "Fake Image Stream"},
		{"IGTLink Data IO", "IGTLink Data IO", "", "IGTLink Data IO"},
		{"Streaming; Vitals ", "Vitals", "Streaming", " Vitals "},
		{"", "", "", ""},
		{"A;", "", "A", ""},
	};
	for (const auto& row : rows)
	{
		// The start value proves that the menu is written even when the name has none; a parser
		// that left it alone would return "unchanged".
		std::string menu = "unchanged";
		EXPECT_EQ(AlgorithmUtils::parseAlgorithmName(row.name, &menu), row.shortName) << row.name;
		EXPECT_EQ(menu, row.menu) << row.name;
		EXPECT_EQ(AlgorithmUtils::parseAlgorithmName(row.name, nullptr), row.shortName) << row.name;
		EXPECT_EQ(AlgorithmUtils::displayName(row.name), row.display) << row.name;
	}
}

TEST(PluginAutoRegistrationGuard, AnnouncesIdsWhileAlive)
{
	EXPECT_FALSE(PluginAutoRegistrationGuard::isRegistered("Test.GuardA"));
	{
		PluginAutoRegistrationGuard a(&guardIdA);
		// Held by pointer so that it can be destroyed before the end of the block, while the other
		// guard is still alive.
		auto b = std::make_unique<PluginAutoRegistrationGuard>(&guardIdB);
		EXPECT_TRUE(PluginAutoRegistrationGuard::isRegistered("Test.GuardA"));
		EXPECT_TRUE(PluginAutoRegistrationGuard::isRegistered("Test.GuardB"));
		const auto ids = PluginAutoRegistrationGuard::registeredIds();
		ASSERT_GE(ids.size(), 2u);
		// Guards of linked-in plugins may come first, so only the last two ids are compared, in
		// order of construction.
		EXPECT_EQ(ids[ids.size() - 2], "Test.GuardA");
		EXPECT_EQ(ids.back(), "Test.GuardB");
		b.reset();
		EXPECT_FALSE(PluginAutoRegistrationGuard::isRegistered("Test.GuardB"));
		EXPECT_TRUE(PluginAutoRegistrationGuard::isRegistered("Test.GuardA"));
	}
	EXPECT_FALSE(PluginAutoRegistrationGuard::isRegistered("Test.GuardA"));
}

TEST(PluginLoader, HostVersionCheck)
{
	// Accepted rows have two or three numeric parts, major 4 and a minor of at most 4. The last
	// row has a major too large for a 32-bit int and must be refused, not wrapped or thrown out of
	// the call.
	const std::pair<std::string, bool> cases[] = {
		{"4.4.6", true},
		{"4.4", true},
		{"4.0.1", true},
		{"4.5.0", false},
		{"5.4.6", false},
		{"3.9.9", false},
		{"", false},
		{"4", false},
		{"4.x.1", false},
		{"4.4.6.1", false},
		{"99999999999.1.1", false},
	};
	for (const auto& [version, ok] : cases)
	{
		std::string reason;
		EXPECT_EQ(PluginLoader::isCompatibleHostVersion(version, reason), ok) << version;
		// The reason is filled exactly when the version is refused.
		EXPECT_EQ(reason.empty(), ok) << version << ": " << reason;
	}
}

TEST(SettingsDialog, AddsEachPageOnce)
{
	Quellmar::Test::LogCapture cap;
	const int before = SettingsDialog::m_customSettingsSchema.subPropertiesCount();
	auto page = std::make_unique<Properties>("Test::SettingsPage");
	page->setParam("value", 3);
	page->setAttribute("label", "Test");
	SettingsDialog::addCustomSettings(std::move(page));
	SettingsDialog::addCustomSettings(static_cast<Properties*>(nullptr));
	// Repeats a name already present, so the page is refused with one warning. The value 3 read
	// back below shows that the first page stays.
	SettingsDialog::addCustomSettings(new Properties("Test::SettingsPage"));
	EXPECT_EQ(SettingsDialog::m_customSettingsSchema.subPropertiesCount(), before + 1);
	const Properties* stored = SettingsDialog::m_customSettingsSchema.subProperties("Test::SettingsPage", false);
	ASSERT_TRUE(stored);
	int value = 0;
	EXPECT_TRUE(stored->param("value", value));
	EXPECT_EQ(value, 3);
	EXPECT_EQ(stored->attribute("label"), "Test");
	EXPECT_EQ(cap.count(Log::Warning, "SettingsDialog", "Settings page already registered: Test::SettingsPage"), 1) << cap.dump();
}

namespace
{
	class TestWrapper : public SelectionWidget::PlaybackWrapper
	{
	public:
		explicit TestWrapper(Data* accepted)
			: m_accepted(accepted)
		{
		}
		// Compares addresses only, which lets the test pass pointers that lead to no object.
		bool supported(Data* data) const override { return data == m_accepted; }
		bool running(Data*) const override { return m_running; }
		bool start(Data*) override { return m_running = true; }
		bool stop(Data*) override
		{
			m_running = false;
			return true;
		}
		bool looping(Data*) const override { return false; }
		void setLooping(Data*, bool) override {}
		void setUpdateGuiCallback(Data*, const std::function<void()>&) override {}
		void setPlaySelected(Data*, bool) override {}

	private:
		Data* m_accepted;
		bool m_running = false;
	};
}

TEST(SelectionWidget, FindsTheFirstWrapperThatSupportsTheData)
{
	auto* a = reinterpret_cast<Data*>(0x1000);
	auto* b = reinterpret_cast<Data*>(0x2000);
	const size_t before = SelectionWidget::m_registeredPlaybackWrappers.size();
	SelectionWidget::m_registeredPlaybackWrappers.push_back(std::make_unique<TestWrapper>(a));
	SelectionWidget::m_registeredPlaybackWrappers.push_back(std::make_unique<TestWrapper>(b));
	// A second wrapper for the same data: the lookup must return the earlier one, at before + 1.
	SelectionWidget::m_registeredPlaybackWrappers.push_back(std::make_unique<TestWrapper>(b));
	EXPECT_EQ(SelectionWidget::wrapperFor(a), SelectionWidget::m_registeredPlaybackWrappers[before].get());
	EXPECT_EQ(SelectionWidget::wrapperFor(b), SelectionWidget::m_registeredPlaybackWrappers[before + 1].get());
	EXPECT_EQ(SelectionWidget::wrapperFor(nullptr), nullptr);
	EXPECT_EQ(SelectionWidget::wrapperFor(reinterpret_cast<Data*>(0x3000)), nullptr);
	// Drops the three test wrappers; the list is static, so later lookups would still meet them.
	SelectionWidget::m_registeredPlaybackWrappers.resize(before);
}

TEST(DataDisplayHandlerFactory, RegistersEachNameOnce)
{
	Quellmar::Test::LogCapture cap;
	int created = 0;
	// Counts the handlers built. The final count of 1 comes from the single create() call, so
	// registering and looking up build nothing.
	auto creator = [&created]() -> std::unique_ptr<DataDisplayHandler> {
		++created;
		return std::make_unique<DataDisplayHandler>();
	};
	EXPECT_TRUE(DataDisplayHandlerFactory::registerHandler("Test.HandlerA", creator));
	EXPECT_TRUE(DataDisplayHandlerFactory::registerHandler("Test.HandlerB", creator));
	// Three refusals follow: a name already taken, an empty name and a null creator.
	EXPECT_FALSE(DataDisplayHandlerFactory::registerHandler("Test.HandlerA", creator));
	EXPECT_FALSE(DataDisplayHandlerFactory::registerHandler("", creator));
	EXPECT_FALSE(DataDisplayHandlerFactory::registerHandler("Test.HandlerC", nullptr));
	EXPECT_EQ(cap.count(Log::Warning, "DataDisplayHandlerFactory", "Display handler already registered: Test.HandlerA"), 1) << cap.dump();

	const auto names = DataDisplayHandlerFactory::handlerNames();
	auto a = std::find(names.begin(), names.end(), "Test.HandlerA");
	auto b = std::find(names.begin(), names.end(), "Test.HandlerB");
	ASSERT_NE(a, names.end());
	ASSERT_NE(b, names.end());
	// Both iterators point into the same list, so this checks the order of registration whatever
	// other handlers are listed.
	EXPECT_LT(a, b);
	EXPECT_FALSE(DataDisplayHandlerFactory::isRegistered("Test.HandlerC"));
	EXPECT_FALSE(DataDisplayHandlerFactory::creator("Test.Unknown"));
	auto create = DataDisplayHandlerFactory::creator("Test.HandlerB");
	ASSERT_TRUE(create);
	EXPECT_TRUE(create());
	EXPECT_EQ(created, 1);
}
