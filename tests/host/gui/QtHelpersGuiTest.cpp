/*
 * Checks two groups of Qt helpers: setSilent(), which changes a widget's value without its
 * signals, and the file dialog functions, which remember a folder per key. The dialog tests
 * install an answerer that records each request and returns a prepared path in place of a user's
 * choice, so they can compare what was asked for with what is remembered afterwards. The answerer
 * is shared state, and both tests take it out again as their last step.
 */
#include "host/core/QtHelpers.h"

#include "support/GuiTestApp.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QSlider>
#include <QSpinBox>

#include <gtest/gtest.h>

using namespace Quellmar;

TEST(QtHelpersGui, SetSilentChangesTheValueWithoutSignalsAndRestoresBlocking)
{
	Quellmar::Test::guiApp();
	QCheckBox check;
	QSpinBox spin;
	spin.setRange(0, 100);
	QDoubleSpinBox dspin;
	QComboBox combo;
	// Filled before the signal is connected, because the first item moves the current index from
	// -1 to 0 and that would be counted.
	combo.addItems({"a", "b", "c"});
	QSlider slider;
	slider.setRange(0, 10);
	QLineEdit edit;
	int emitted = 0;
	// Kept apart from emitted, which all six widgets share, so that the later check for exactly
	// one signal concerns the spin box alone.
	int spinSignals = 0;
	QObject::connect(&check, &QCheckBox::toggled, [&] { ++emitted; });
	QObject::connect(&spin, QOverload<int>::of(&QSpinBox::valueChanged), [&] { ++emitted; ++spinSignals; });
	QObject::connect(&dspin, QOverload<double>::of(&QDoubleSpinBox::valueChanged), [&] { ++emitted; });
	QObject::connect(&combo, QOverload<int>::of(&QComboBox::currentIndexChanged), [&] { ++emitted; });
	QObject::connect(&slider, &QSlider::valueChanged, [&] { ++emitted; });
	QObject::connect(&edit, &QLineEdit::textChanged, [&] { ++emitted; });

	QtHelpers::setSilent(&check, true);
	QtHelpers::setSilent(&spin, 42);
	QtHelpers::setSilent(&dspin, 2.5);
	QtHelpers::setSilent(&combo, 2);
	QtHelpers::setSilent(&slider, 7);
	QtHelpers::setSilent(&edit, QString("text"));
	// A null widget is accepted and ignored; the cast gives the call a widget type, which a bare
	// nullptr lacks.
	QtHelpers::setSilent(static_cast<QCheckBox*>(nullptr), true);

	EXPECT_TRUE(check.isChecked());
	EXPECT_EQ(spin.value(), 42);
	EXPECT_DOUBLE_EQ(dspin.value(), 2.5);
	EXPECT_EQ(combo.currentIndex(), 2);
	EXPECT_EQ(slider.value(), 7);
	EXPECT_EQ(edit.text(), QString("text"));
	EXPECT_EQ(emitted, 0);

	// Signals work again afterwards, and a widget that was blocked before stays blocked.
	spin.setValue(43);
	EXPECT_EQ(spinSignals, 1);
	// setSilent() has to put back the blocking state it found; simply unblocking at the end would
	// leave check unblocked here.
	check.blockSignals(true);
	QtHelpers::setSilent(&check, false);
	EXPECT_TRUE(check.signalsBlocked());
}

TEST(QtHelpersGui, FileDialogsRememberTheLastFolderPerKey)
{
	Quellmar::Test::guiApp();
	std::vector<QtHelpers::FileDialogRequest> requests;
	QString answer = "/tmp/quellmar-folder-a/file.qlm";
	// Both locals are captured by reference, so assigning to answer below changes what the next
	// dialog returns.
	QtHelpers::setFileDialogAnswerer([&](const QtHelpers::FileDialogRequest& r) {
		requests.push_back(r);
		return answer;
	});

	const QString key = QString("QtHelpersGui/%1").arg(QDir::currentPath().size());
	EXPECT_EQ(QtHelpers::getOpenFilename(nullptr, key, "Open it", "Quellmar file (*.qlm)"), answer);
	ASSERT_EQ(requests.size(), 1u);
	EXPECT_FALSE(requests[0].save);
	EXPECT_EQ(requests[0].caption, QString("Open it"));
	EXPECT_EQ(requests[0].filter, QString("Quellmar file (*.qlm)"));
	// For a file the folder part of the answered path is kept, without the file name.
	EXPECT_EQ(QtHelpers::rememberedFolder(key), QString("/tmp/quellmar-folder-a"));

	// The next dialog under that key starts there; a cancelled one changes nothing.
	answer.clear();
	EXPECT_TRUE(QtHelpers::getSaveFilename(nullptr, key, "Save it").isEmpty());
	ASSERT_EQ(requests.size(), 2u);
	EXPECT_TRUE(requests[1].save);
	EXPECT_EQ(requests[1].directory, QString("/tmp/quellmar-folder-a"));
	EXPECT_EQ(QtHelpers::rememberedFolder(key), QString("/tmp/quellmar-folder-a"));

	// Another key has its own memory; an explicit start folder wins.
	EXPECT_TRUE(QtHelpers::rememberedFolder(key + "/other").isEmpty());
	answer = "/tmp/quellmar-folder-b/x.qlm";
	// /srv replaces the remembered folder only as the starting point. The answer still updates the
	// memory, which moves from folder-a to folder-b.
	QtHelpers::getOpenFilename(nullptr, key, "Open", QString(), nullptr, "/srv");
	EXPECT_EQ(requests.back().directory, QString("/srv"));
	EXPECT_EQ(QtHelpers::rememberedFolder(key), QString("/tmp/quellmar-folder-b"));
	// The lambda refers to locals of this test, so it must not stay installed after they are gone.
	QtHelpers::setFileDialogAnswerer(nullptr);
}

TEST(QtHelpersFileDialogGui, ExistingDirectoryIsAnsweredAndRemembered)
{
	Quellmar::Test::guiApp();
	std::vector<QtHelpers::FileDialogRequest> requests;
	QString answer = "/tmp/quellmar-recordings";
	QtHelpers::setFileDialogAnswerer([&](const QtHelpers::FileDialogRequest& r) {
		requests.push_back(r);
		return answer;
	});
	QWidget panel;
	const QString key = QString("QtHelpersGuiFolder/%1").arg(QDir::currentPath().size());
	EXPECT_EQ(QtHelpers::getExistingDirectory(&panel, key, "Saving Directory", "", nullptr, true), answer);
	ASSERT_EQ(requests.size(), 1u);
	EXPECT_TRUE(requests[0].folder);
	EXPECT_TRUE(requests[0].showDirsOnly);
	EXPECT_FALSE(requests[0].save);
	EXPECT_EQ(requests[0].parent, &panel);
	EXPECT_EQ(requests[0].caption, QString("Saving Directory"));
	EXPECT_EQ(requests[0].extraWidget, nullptr);
	// the chosen folder itself is remembered, and the next dialog starts there
	EXPECT_EQ(QtHelpers::rememberedFolder(key), answer);
	answer.clear();
	EXPECT_TRUE(QtHelpers::getExistingDirectory(&panel, key, "Saving Directory").isEmpty());
	ASSERT_EQ(requests.size(), 2u);
	// Keeping the parent of the answer, as is done for files, would give /tmp here.
	EXPECT_EQ(requests[1].directory, QString("/tmp/quellmar-recordings"));
	QtHelpers::setFileDialogAnswerer(nullptr);
}
