/*
 * Checks the settings dialog from its schema to the stored settings, and its opening from the main
 * window. The dialog takes a schema with one sub-block per page, puts the values found in
 * GlobalSettings over the schema's, and on Ok writes back the ones the user changed. Each test
 * first creates a SettingsFolder, so that storing and loading use a temporary directory. The first
 * two tests pass schema() in directly, while the last registers a page in the schema shared
 * through SettingsDialog, before the window opens the dialog, and removes it at the end.
 */
#include "host/algorithm/SettingsDialog.h"
#include "host/core/GlobalSettings.h"
#include "host/core/Properties.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/PropertiesWidget.h"
#include "host/gui/SettingsDialogWidget.h"

#include "support/GuiTestApp.h"
#include "support/TestWait.h"

#include <QAction>
#include <QCheckBox>
#include <QCoreApplication>
#include <QEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Quellmar;

namespace
{
	/// Global settings in a folder of their own for the test's duration.
	class SettingsFolder
	{
	public:
		// m_dir is constructed before this body runs, so its path is already valid.
		SettingsFolder() { GlobalSettings::setFolder(m_dir.path().toStdString()); }
		// The body runs before m_dir is destroyed, so the settings are moved off the directory
		// before it is deleted.
		~SettingsFolder() { GlobalSettings::setFolder(""); }

	private:
		QTemporaryDir m_dir;
	};

	/// Two pages: "Test::Alpha" titled "Alpha", and "Test::Beta" without a title and with a sub-block.
	Properties schema()
	{
		Properties s("CustomSettings");
		Properties* alpha = s.addSubProperties("Test::Alpha");
		alpha->setParam("count", 5, 5);
		alpha->setParamAttribute("count", "min", "1");
		alpha->setParam("mode", 1, 1);
		alpha->setParamType("mode", PropertiesDetail::Enumeration);
		alpha->setParamAttribute("mode", "values", "Off, Slow, Fast");
		// Text here; the first test stores a number under the same name to show that the schema's
		// type decides.
		alpha->setParam("name", std::string("probe"));
		alpha->setAttributes("label", "Alpha");
		Properties* beta = s.addSubProperties("Test::Beta");
		beta->setParam("flag", false);
		beta->addSubProperties("Device")->setParam("port", 18944);
		return s;
	}

	// Reads a value back from storage instead of from the dialog. It returns -1 when the page, the
	// sub-block or the parameter is missing, so it suits only settings that are not -1 themselves.
	int storedInt(const std::string& page, const std::string& key, const std::string& sub = "")
	{
		std::unique_ptr<Properties> stored = GlobalSettings::loadProperties(page);
		// block only borrows from stored, which keeps the page alive until the function returns.
		const Properties* block = stored.get();
		if (block && !sub.empty())
			block = block->subProperties(sub, false);
		int value = -1;
		if (!block || !block->param(key, value))
			return -1;
		return value;
	}
}

TEST(SettingsDialogGui, OnePagePerSchemaBlockWithTheStoredValues)
{
	Quellmar::Test::guiApp();
	SettingsFolder folder;
	Properties stored("Test::Alpha");
	stored.setParam("count", 7);
	stored.setParam("name", 3);   // of another type than the schema's: not used
	// This has to be in storage before the dialog below builds its pages from it.
	ASSERT_TRUE(GlobalSettings::storeProperties("Test::Alpha", stored));

	SettingsDialogWidget dialog(schema());
	EXPECT_EQ(dialog.windowTitle(), "Settings");
	EXPECT_EQ(dialog.pageNames(), (std::vector<std::string>{"Test::Alpha", "Test::Beta"}));
	EXPECT_EQ(dialog.pageTitle("Test::Alpha"), "Alpha");
	EXPECT_EQ(dialog.pageTitle("Test::Beta"), "Test::Beta") << "untitled pages show their name";
	EXPECT_EQ(dialog.pageTitle("Nothing"), "");
	EXPECT_EQ(dialog.pageList()->count(), 2);
	EXPECT_EQ(dialog.currentPage(), "Test::Alpha");

	PropertiesWidget* alpha = dialog.page("Test::Alpha");
	ASSERT_TRUE(alpha);
	EXPECT_EQ(alpha->controlPaths(), (std::vector<std::string>{"count", "mode", "name"}));
	auto* count = qobject_cast<QSpinBox*>(alpha->control("count"));
	ASSERT_TRUE(count);
	// The 7 comes from storage, while the minimum and the mode, which was not stored, come from
	// the schema.
	EXPECT_EQ(count->value(), 7);
	EXPECT_EQ(count->minimum(), 1);
	auto* mode = qobject_cast<QComboBox*>(alpha->control("mode"));
	ASSERT_TRUE(mode);
	EXPECT_EQ(mode->count(), 3);
	EXPECT_EQ(mode->currentIndex(), 1);
	auto* name = qobject_cast<QLineEdit*>(alpha->control("name"));
	ASSERT_TRUE(name);
	EXPECT_EQ(name->text(), "probe");

	// Choosing a row in the list turns the page; row 1 is the second schema block.
	dialog.pageList()->setCurrentRow(1);
	EXPECT_EQ(dialog.currentPage(), "Test::Beta");
	EXPECT_TRUE(dialog.setCurrentPage("Test::Alpha"));
	EXPECT_FALSE(dialog.setCurrentPage("Nothing"));
	EXPECT_EQ(dialog.page("Nothing"), nullptr);

	SettingsDialogWidget empty(Properties("CustomSettings"));
	EXPECT_EQ(empty.pageCount(), 0);
	EXPECT_EQ(empty.currentPage(), "");
	// With no pages there is nothing to write, and that counts as success.
	EXPECT_TRUE(empty.storeSettings());
}

TEST(SettingsDialogGui, OkStoresOnlyTheChangedValuesCancelNothing)
{
	Quellmar::Test::guiApp();
	SettingsFolder folder;
	{
		// OK without changes writes nothing at all.
		SettingsDialogWidget dialog(schema());
		// click() runs the button's handling at once, so the result can be read without exec() or
		// an event loop.
		dialog.buttons()->button(QDialogButtonBox::Ok)->click();
		EXPECT_EQ(dialog.result(), QDialog::Accepted);
		// A page that was not stored loads as a null pointer, which tells "nothing written" apart
		// from "defaults written".
		EXPECT_FALSE(GlobalSettings::loadProperties("Test::Alpha"));
		EXPECT_FALSE(GlobalSettings::loadProperties("Test::Beta"));
	}
	{
		// Cancel writes nothing either.
		SettingsDialogWidget dialog(schema());
		qobject_cast<QSpinBox*>(dialog.page("Test::Alpha")->control("count"))->setValue(9);
		dialog.buttons()->button(QDialogButtonBox::Cancel)->click();
		EXPECT_EQ(dialog.result(), QDialog::Rejected);
		EXPECT_FALSE(GlobalSettings::loadProperties("Test::Alpha"));
	}

	SettingsDialogWidget dialog(schema());
	qobject_cast<QSpinBox*>(dialog.page("Test::Alpha")->control("count"))->setValue(9);
	qobject_cast<QComboBox*>(dialog.page("Test::Alpha")->control("mode"))->setCurrentIndex(2);
	// The edits lie on both pages, this one inside a sub-block, and all go out with the one Ok
	// below.
	qobject_cast<QSpinBox*>(dialog.page("Test::Beta")->control("Device/port"))->setValue(18945);
	// Someone else saves while the dialog is open: values the user did not touch survive.
	Properties newer("Test::Alpha");
	// count conflicts with the user's 9, name was left alone in the dialog, and other is not in
	// the schema. Ok has to merge into the page as it is stored by then, which gives count 9, mode
	// 2, name "newer" and other 11.
	newer.setParam("count", 6);
	newer.setParam("name", std::string("newer"));
	newer.setParam("other", 11);
	ASSERT_TRUE(GlobalSettings::storeProperties("Test::Alpha", newer));

	dialog.buttons()->button(QDialogButtonBox::Ok)->click();
	EXPECT_EQ(dialog.result(), QDialog::Accepted);
	EXPECT_EQ(storedInt("Test::Alpha", "count"), 9);
	EXPECT_EQ(storedInt("Test::Alpha", "mode"), 2);
	EXPECT_EQ(storedInt("Test::Alpha", "other"), 11);
	std::unique_ptr<Properties> alpha = GlobalSettings::loadProperties("Test::Alpha");
	ASSERT_TRUE(alpha);
	std::string name;
	EXPECT_TRUE(alpha->param("name", name));
	EXPECT_EQ(name, "newer");
	std::string values;
	// The page stored in between had no mode, so these attributes can only have come from the
	// dialog's side.
	EXPECT_TRUE(alpha->paramAttribute("mode", "values", values)) << "attributes go with the value";
	EXPECT_EQ(values, "Off, Slow, Fast");
	EXPECT_EQ(storedInt("Test::Beta", "port", "Device"), 18945);
	std::unique_ptr<Properties> beta = GlobalSettings::loadProperties("Test::Beta");
	ASSERT_TRUE(beta);
	EXPECT_FALSE(beta->hasParam("flag")) << "untouched, not written";

	// A dialog opened afterwards shows what was stored.
	SettingsDialogWidget reopened(schema());
	EXPECT_EQ(qobject_cast<QSpinBox*>(reopened.page("Test::Alpha")->control("count"))->value(), 9);
	EXPECT_EQ(qobject_cast<QComboBox*>(reopened.page("Test::Alpha")->control("mode"))->currentIndex(), 2);
	EXPECT_EQ(qobject_cast<QLineEdit*>(reopened.page("Test::Alpha")->control("name"))->text(), "newer");
	EXPECT_EQ(qobject_cast<QSpinBox*>(reopened.page("Test::Beta")->control("Device/port"))->value(), 18945);
}

TEST(SettingsDialogGui, MainWindowOpensItFromTheToolsMenu)
{
	Quellmar::Test::guiApp();
	SettingsFolder folder;
	// The schema is static and outlives a single test, so the page is added only if it is not
	// there yet.
	Properties* page = SettingsDialog::m_customSettingsSchema.subProperties("Test::Window", false);
	if (!page)
	{
		auto block = std::make_unique<Properties>("Test::Window");
		block->setParam("value", 1);
		block->setAttributes("label", "Window test");
		// Hands the block over, so it is not to be used after this call.
		SettingsDialog::addCustomSettings(std::move(block));
	}

	{
		// The window has a scope of its own so that it is destroyed before the page is removed
		// from the schema below.
		MainWindowBase window;
		QAction* action = window.settingsAction();
		ASSERT_TRUE(action);
		EXPECT_EQ(action->text(), "Settings...");
		QMenu* tools = window.findChild<QMenu*>(QStringLiteral("toolsMenu"));
		ASSERT_TRUE(tools);
		EXPECT_EQ(tools->title(), "Tools");
		EXPECT_TRUE(tools->actions().contains(action));
		// The dialog is created by the first trigger, not together with the window.
		EXPECT_EQ(window.settingsDialog(), nullptr);

		action->trigger();
		// QPointer turns null by itself when the dialog is deleted, which the wait below depends
		// on.
		QPointer<SettingsDialogWidget> dialog = window.settingsDialog();
		ASSERT_TRUE(dialog);
		EXPECT_TRUE(dialog->isVisible());
		EXPECT_EQ(dialog->parent(), &window);
		EXPECT_EQ(dialog->pageTitle("Test::Window"), "Window test");
		action->trigger();
		EXPECT_EQ(window.settingsDialog(), dialog.data()) << "one dialog at a time";

		dialog->reject();
		EXPECT_TRUE(Quellmar::Test::waitFor(
			[&] {
				// Outside a running event loop deferred deletions wait for an explicit delivery.
				QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
				return dialog.isNull();
			},
			std::chrono::seconds(5)))
			<< "deleted when closed";
		EXPECT_EQ(window.settingsDialog(), nullptr);
		// With the first dialog gone, the same action has to open a new one.
		action->trigger();
		EXPECT_TRUE(window.settingsDialog());   // the window deletes an open dialog with itself
	}
	// The schema is shared, so the page must not remain for dialogs opened later.
	SettingsDialog::m_customSettingsSchema.removeSubProperties("Test::Window");
}
