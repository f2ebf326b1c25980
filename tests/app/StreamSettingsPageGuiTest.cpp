// The settings dialog of the demo host's main window with the stream plug-in loaded the way
// `quellmar gui` loads it.

#include "host/algorithm/FactoryRegistry.h"
#include "support/TestPaths.h"
#include "host/algorithm/PluginManager.h"
#include "host/algorithm/SettingsDialog.h"
#include "host/core/GlobalSettings.h"
#include "host/core/Properties.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/PropertiesWidget.h"
#include "host/gui/SettingsDialogWidget.h"
#include "stream/StreamSettings.h"

#include "support/GuiTestApp.h"

#include <QAction>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <sys/wait.h>

using namespace Quellmar;

namespace
{
	/// The plug-in loaded and started for the test's duration, with settings in a folder of
	/// their own; everything it registered is released afterwards.
	class LoadedStreamPlugin
	{
	public:
		LoadedStreamPlugin()
		{
			// The folder is switched before the plug-in is loaded, so that anything read or
			// written at start-up already goes to the temporary directory.
			GlobalSettings::setFolder(m_dir.path().toStdString());
			// The plug-in adds its page at start-up when the schema lacks it.
			SettingsDialog::m_customSettingsSchema.removeSubProperties(GlobalSettings::settingsName<StreamSettings>());
			plugin = PluginManager::get().loadPlugin(Quellmar::Test::buildDir() + "/lib/libQuellmarStream.so", &error);
		}
		~LoadedStreamPlugin()
		{
			// The order matters: the registered factories have their code in the plug-in library,
			// so they must be destroyed before unloadAll(). The settings folder is reset while
			// m_dir still exists, as members are destroyed after this body.
			FactoryRegistry::get().clear();
			PluginManager::get().unloadAll();
			GlobalSettings::setFolder("");
		}

		PluginBase* plugin = nullptr;
		std::string error;

	private:
		QTemporaryDir m_dir;
	};

	bool hasLabel(const QWidget& widget, const QString& text)
	{
		// findChildren() searches the whole tree below the widget, so a label nested in a group or
		// layout container counts too. The text must match exactly.
		for (const QLabel* label : widget.findChildren<QLabel*>())
			if (label->text() == text)
				return true;
		return false;
	}

	QStringList items(const QComboBox& box)
	{
		QStringList texts;
		for (int i = 0; i < box.count(); ++i)
			texts << box.itemText(i);
		return texts;
	}
}

TEST(StreamSettingsPageGui, TheMainWindowsSettingsDialogShowsTheStreamPage)
{
	// Qt needs its application object before the first widget is built.
	Quellmar::Test::guiApp();
	// Declared before the window, so the window and its dialog are destroyed first, while the
	// plug-in library is still loaded.
	LoadedStreamPlugin loaded;
	ASSERT_TRUE(loaded.plugin) << loaded.error;
	const std::string name = "Quellmar::StreamSettings";
	ASSERT_TRUE(SettingsDialog::m_customSettingsSchema.subProperties(name, false));

	// Saved after start-up: the dialog shows what is stored now.
	{
		// The inner scope ends this object before the dialog opens, so the 3500 expected below has
		// to come from the stored settings.
		StreamSettings settings;
		settings.m_streamInactivityTimeout = 3500;
	}

	MainWindowBase window;
	window.show();
	ASSERT_TRUE(window.settingsAction());
	// trigger() has to return with the dialog still open, because the following lines inspect it.
	// A dialog that blocked in its own event loop would stop the test here.
	window.settingsAction()->trigger();
	SettingsDialogWidget* dialog = window.settingsDialog();
	ASSERT_TRUE(dialog);
	EXPECT_TRUE(dialog->isVisible());
	EXPECT_EQ(dialog->pageTitle(name), "Stream");
	ASSERT_TRUE(dialog->setCurrentPage(name));
	PropertiesWidget* page = dialog->page(name);
	ASSERT_TRUE(page);
	EXPECT_TRUE(page->isVisible());

	// The paths are compared in page order and then used to look up the controls, so order and
	// spelling both count. Index 0 is the spin box and 1 to 3 are the combo boxes.
	const std::vector<std::string> keys = {"streamInactivityTimeout", "trackingStreamHistory", "trackingStreamIndicator",
		"trackingStreamVisualizationMatrixConvetion"};
	EXPECT_EQ(page->controlPaths(), keys);
	EXPECT_TRUE(hasLabel(*page, "Stream inactivity timeout [ms]"));
	EXPECT_TRUE(hasLabel(*page, "Tracking Stream History in 3D View"));
	EXPECT_TRUE(hasLabel(*page, "Tracking Stream Pose Indicator in 3D View"));
	EXPECT_TRUE(hasLabel(*page, "Tracking Stream Matrix Convention in 3D View"));

	// qobject_cast gives null for a control of another class, so the assertion below covers both a
	// missing and a wrong editor.
	auto* timeout = qobject_cast<QSpinBox*>(page->control(keys[0]));
	ASSERT_TRUE(timeout);
	EXPECT_EQ(timeout->value(), 3500);
	EXPECT_EQ(timeout->minimum(), 1);
	EXPECT_EQ(timeout->toolTip(), "Timeout after which a stream is considered inactive");

	struct Enumeration
	{
		std::string key;
		QStringList values;
		// Zero-based index into values. The test has not set these three settings, so it is what a
		// fresh settings folder yields: 1 for the history means "Limited".
		int current;
	};
	const std::vector<Enumeration> enumerations = {
		{keys[1], {"None", "Limited", "Unlimited"}, 1},
		{keys[2], {"None", "Camera Cone", "Coordinate System"}, 2},
		{keys[3], {"Raw Matrix", "Calibration Only", "Registration Only", "Calibration and Registration"}, 3},
	};
	for (const Enumeration& e : enumerations)
	{
		// Adds the key to failure messages, which would otherwise look the same for all three
		// boxes.
		SCOPED_TRACE(e.key);
		auto* box = qobject_cast<QComboBox*>(page->control(e.key));
		ASSERT_TRUE(box);
		EXPECT_EQ(items(*box), e.values);
		EXPECT_EQ(box->currentIndex(), e.current);
	}

	// OK stores the user's choice where the plug-in reads its settings.
	qobject_cast<QComboBox*>(page->control(keys[1]))->setCurrentIndex(2);
	// The click runs its handlers before returning, so the result can be checked at once without
	// waiting for events.
	dialog->buttons()->button(QDialogButtonBox::Ok)->click();
	EXPECT_FALSE(dialog->isVisible());
	// A new object reads the stored values: the history is now 2, "Unlimited", and the three
	// untouched settings must have survived the save unchanged.
	StreamSettings reread;
	EXPECT_EQ(reread.m_trackingStreamHistory.value(), 2);
	EXPECT_EQ(reread.m_streamInactivityTimeout.value(), 3500);
	EXPECT_EQ(reread.m_trackingStreamIndicator.value(), 2);
	EXPECT_EQ(reread.m_trackingStreamMatrixConvention.value(), 3);
}

// The demo host opens the dialog at start-up with the plug-in loaded and shuts down cleanly with
// it open.
TEST(StreamSettingsPageGui, QuellmarGuiOpensTheSettingsDialog)
{
	QTemporaryDir config;
	ASSERT_TRUE(config.isValid());
	// The shell keeps existing sanitizer options and appends to them: a value of a=1 becomes
	// a=1:detect_leaks=0. The offscreen platform needs no display, the configuration goes to the
	// temporary directory, and a hanging host is ended after 60 seconds with exit code 124, which
	// fails the test.
	const std::string command = "env ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME="
		+ config.path().toStdString() + " timeout 60 " + Quellmar::Test::buildDir() + "/bin/quellmar gui --settings --quit-after 1 2>&1";
	FILE* pipe = popen(command.c_str(), "r");
	ASSERT_TRUE(pipe);
	std::string out;
	char buffer[512];
	while (fgets(buffer, sizeof buffer, pipe))
		out += buffer;
	const int status = pclose(pipe);
	// WEXITSTATUS has a meaning only after a normal exit, hence the WIFEXITED test before it.
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
	// An exit code of 0 does not rule out logged errors or sanitizer reports, so the merged output
	// is searched as well.
	EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
	EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
}
