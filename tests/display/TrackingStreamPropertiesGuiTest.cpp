// The tracking stream properties window and its algorithm: live edits, OK keeping them, Cancel,
// Escape, the close box and Reset restoring the stream's values, the main-instrument controls,
// the stored configuration and its refusals, and the window opened from the main window.
#include "display/TrackingStreamProperties.h"
#include "display/TrackingStreamPropertiesAlgorithm.h"
#include "host/algorithm/AlgorithmFactory.h"
#include "host/algorithm/DataModel.h"
#include "host/algorithm/FactoryRegistry.h"
#include "host/core/DataList.h"
#include "host/core/Properties.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/TransformationMatrixWidget.h"
#include "plugin/StreamAlgorithmControllerFactory.h"
#include "plugin/StreamAlgorithmFactory.h"
#include "processing/StreamGUIHelpers.h"
#include "stream/InstrumentCalibrationDataComponent.h"
#include "stream/TrackingStream.h"

#include "support/GuiTestApp.h"
#include "support/LogCapture.h"
#include "support/TestWait.h"
#include "support/TrackingTestStream.h"

#include "ui_TrackingStreamProperties.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>

using namespace Quellmar;

namespace TrackingStreamPropertiesGuiTests
{
	// Builds a rigid transform that rotates about Y and then translates, so the last column is
	// exactly (x, 2x, -x). For example, pose(5.0, 0.2) has 5, 10 and -5 there, and an angle of 0
	// leaves the rotation part as identity.
	Eigen::Matrix4d pose(double x, double angle)
	{
		Eigen::Affine3d a = Eigen::Translation3d(x, 2.0 * x, -x) * Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitY());
		return a.matrix();
	}

	/// A stream with three instruments (tool0 main), a registration and one calibration with a
	/// temporal offset, and a window opened on it without a main window.
	class TrackingStreamPropertiesGui : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			Quellmar::Test::guiApp();
			stream = std::make_unique<Quellmar::Test::TestTrackingStream>("Tracker A");
			stream->addInstruments(3);
			stream->setMatrix(pose(5.0, 0.2));
			// Only tool0 gets a calibration. tool1 and tool2 stay without one, which the tests use
			// to tell a newly stored calibration from a changed one. The offset of 12.5 is not
			// zero, so losing it on an edit would show.
			stream->components().getOrCreate<InstrumentCalibrationDataComponent>().setCalibration("tool0", pose(1.0, 0.1), 12.5);
		}
		void TearDown() override
		{
			// The window works on the algorithm and the stream, so it has to go before both. The
			// QPointer is null if the window has already deleted itself, which prevents a second
			// delete.
			if (window)
				delete window.data();
			QCoreApplication::processEvents();
			algorithm.reset();
			stream.reset();
		}

		// Any earlier window must be gone before this is called again: the assignment destroys the
		// previous algorithm, and the QPointer would lose track of the previous window. The window
		// has no parent, so it ends either by deleting itself on closing or in TearDown.
		void open()
		{
			algorithm = std::make_unique<TrackingStreamPropertiesAlgorithm>(stream.get());
			window = new WholePanel<TrackingStreamProperties>(algorithm.get());
			window->init();
		}

		// Looks the component up on each call. It is the same object the window edits, so the
		// tests see changes without holding a reference of their own.
		InstrumentCalibrationDataComponent& calibrations() { return stream->components().getOrCreate<InstrumentCalibrationDataComponent>(); }
		TrackingInstrumentComboBox* combo() { return window->form()->comboBoxTrackingInstrument; }
		QPushButton* button(QDialogButtonBox::StandardButton which) { return window->form()->buttonBox->button(which); }

		/// Edits all three properties through the window: registration, tool1's calibration
		/// (a new one) and tool0's, and the main instrument (tool1).
		void editEverything()
		{
			// Row 0, column 3 is the x translation, which goes from 5 to 99. The checks after each
			// edit prove that it reached the stream at once; otherwise a later test of restoring
			// could pass without anything having changed. A failed ASSERT leaves only this helper,
			// and the calling test goes on.
			window->registrationWidget()->cell(0, 3)->setValue(99.0);
			ASSERT_DOUBLE_EQ(stream->matrix()(0, 3), 99.0);
			ASSERT_TRUE(combo()->selectInstrument("tool1"));
			window->calibrationWidget()->cell(1, 3)->setValue(-3.0);
			ASSERT_TRUE(calibrations().calibration("tool1").has_value());
			// Calling the signal emits it directly, so the connected slot runs without a simulated
			// mouse press.
			window->form()->pushButtonSetMain->pressed();
			ASSERT_EQ(stream->mainInstrumentId(), "tool1");
			// Ends on tool0 while tool1 is the main instrument, so the instrument shown and the
			// main instrument differ when the window is closed or reset.
			ASSERT_TRUE(combo()->selectInstrument("tool0"));
			window->calibrationWidget()->cell(0, 3)->setValue(42.0);
			ASSERT_DOUBLE_EQ(calibrations().calibration("tool0")->spatial(0, 3), 42.0);
		}

		void expectInitialValues()
		{
			EXPECT_TRUE(stream->matrix().isApprox(pose(5.0, 0.2)));
			EXPECT_FALSE(calibrations().calibration("tool1").has_value());
			// An ASSERT, because the lines below dereference the optional.
			ASSERT_TRUE(calibrations().calibration("tool0").has_value());
			EXPECT_TRUE(calibrations().calibration("tool0")->spatial.isApprox(pose(1.0, 0.1)));
			EXPECT_DOUBLE_EQ(calibrations().calibration("tool0")->temporal, 12.5);
			EXPECT_EQ(stream->mainInstrumentId(), "tool0");
		}

		std::unique_ptr<Quellmar::Test::TestTrackingStream> stream;
		std::unique_ptr<TrackingStreamPropertiesAlgorithm> algorithm;
		// Becomes null by itself when the window is destroyed, which the tests use to detect that
		// a closed window has really gone.
		QPointer<TrackingStreamProperties> window;
	};
}
using namespace TrackingStreamPropertiesGuiTests;

TEST_F(TrackingStreamPropertiesGui, OffersItselfForExactlyOneTrackingStream)
{
	Quellmar::Test::TestTrackingStream other("Tracker B");
	Algorithm* created = nullptr;
	EXPECT_FALSE(TrackingStreamPropertiesAlgorithm::createCompatible(DataList(), &created));
	EXPECT_FALSE(TrackingStreamPropertiesAlgorithm::createCompatible(DataList({stream.get(), &other}), &created));
	EXPECT_EQ(created, nullptr);
	// A null second argument asks whether the data fits without creating anything.
	EXPECT_TRUE(TrackingStreamPropertiesAlgorithm::createCompatible(DataList({stream.get()}), nullptr));
	ASSERT_TRUE(TrackingStreamPropertiesAlgorithm::createCompatible(DataList({stream.get()}), &created));
	// The created algorithm belongs to the caller, so it is taken into a smart pointer before any
	// further check can end the test.
	std::unique_ptr<Algorithm> owned(created);
	auto* properties = dynamic_cast<TrackingStreamPropertiesAlgorithm*>(created);
	ASSERT_NE(properties, nullptr);
	EXPECT_EQ(properties->trackingStream(), stream.get());
	properties->compute();
	EXPECT_EQ(properties->status(), Algorithm::StatusSuccess);
}

TEST_F(TrackingStreamPropertiesGui, OpensWithTheStreamsValuesAndHidesWhatItCannotEdit)
{
	open();
	EXPECT_EQ(window->windowTitle(), QString("Properties of Tracker A"));
	EXPECT_TRUE(window->isVisible());
	EXPECT_TRUE(window->windowFlags() & Qt::Tool);
	EXPECT_EQ(window->preferredLocation(), Controller::LocationNone);
	// isHidden tells whether the widget itself was hidden. A test with isVisible would also pass
	// when merely a parent, such as a tab page, is not showing.
	EXPECT_TRUE(window->form()->groupBoxTemporalCalibration->isHidden());
	EXPECT_TRUE(window->form()->checkBoxActive->isHidden());
	EXPECT_TRUE(window->form()->labelActive->isHidden());
	// The check box only displays whether the chosen instrument is the main one; changing it goes
	// through pushButtonSetMain.
	EXPECT_FALSE(window->form()->checkBoxMainInstrument->isEnabled());
	EXPECT_EQ(combo()->selectedInstrument(), "tool0");
	EXPECT_EQ(combo()->count(), 4);   // "<no instrument>" and three instruments
	EXPECT_TRUE(window->form()->checkBoxMainInstrument->isChecked());
	EXPECT_TRUE(window->calibrationWidget()->matrix().isApprox(pose(1.0, 0.1)));
	EXPECT_TRUE(window->registrationWidget()->matrix().isApprox(pose(5.0, 0.2)));
	EXPECT_EQ(window->calibrationWidget()->convention(), 1);
	EXPECT_EQ(window->calibrationWidget()->fromFrame(), QString("Tracker"));
	EXPECT_EQ(window->calibrationWidget()->toFrame(), QString("Image"));
	EXPECT_EQ(window->registrationWidget()->fromFrame(), QString("World"));
	EXPECT_EQ(window->registrationWidget()->toFrame(), QString("Camera"));
	EXPECT_EQ(window->calibrationWidget()->optionFlags(), 14);
	EXPECT_TRUE(window->calibrationWidget()->isEnabled());
	// Opening changes nothing on the stream.
	expectInitialValues();
}

TEST_F(TrackingStreamPropertiesGui, ChoosingAnInstrumentWithoutCalibrationShowsIdentityAndLogsAtDebugLevel)
{
	open();
	// Starts after the window has opened, so the count of 1 covers the selection alone.
	Quellmar::Test::LogCapture log;
	ASSERT_TRUE(combo()->selectInstrument("tool2"));
	EXPECT_EQ(log.count(Log::Debug, "TrackingStreamProperties", "No calibration found for instrumenttool2"), 1);
	EXPECT_TRUE(window->calibrationWidget()->matrix().isIdentity());
	EXPECT_FALSE(window->form()->checkBoxMainInstrument->isChecked());
	// Choosing an instrument shows, it does not store.
	EXPECT_FALSE(calibrations().calibration("tool2").has_value());
}

TEST_F(TrackingStreamPropertiesGui, CalibrationEditsKeepTheStoredTemporalOffsetAndNeedAnInstrument)
{
	open();
	window->calibrationWidget()->cell(2, 3)->setValue(8.0);
	// The matrix widget holds just the spatial part, so an edit has to carry over the temporal
	// offset already stored. Here z changes from -1 to 8 while 12.5 must stay.
	ASSERT_TRUE(calibrations().calibration("tool0").has_value());
	EXPECT_DOUBLE_EQ(calibrations().calibration("tool0")->spatial(2, 3), 8.0);
	EXPECT_DOUBLE_EQ(calibrations().calibration("tool0")->temporal, 12.5);

	// With "<no instrument>" chosen an edit stores nothing.
	ASSERT_TRUE(combo()->selectInstrument(""));
	// Plain auto makes a copy, so the size compared below is the one from before the edit even if
	// the component hands out a reference.
	const auto before = calibrations().calibrations();
	window->calibrationWidget()->cell(2, 3)->setValue(11.0);
	EXPECT_EQ(calibrations().calibrations().size(), before.size());
	EXPECT_FALSE(calibrations().calibration("").has_value());
}

TEST_F(TrackingStreamPropertiesGui, OkKeepsTheEditsAndClosesOnce)
{
	open();
	editEverything();
	int accepted = 0;
	// Counts the signal because OK reaches the window by two routes; a handler without protection
	// against the second call would accept twice.
	QObject::connect(window.data(), &QDialog::accepted, [&] { ++accepted; });
	// The button box reports OK through clicked and accepted: the second call does nothing.
	button(QDialogButtonBox::Ok)->click();
	EXPECT_EQ(accepted, 1);
	// The algorithm is let go as soon as the window closes, although the widget itself lives on
	// until its deferred deletion is delivered.
	EXPECT_EQ(window->propertiesAlgorithm(), nullptr);
	EXPECT_TRUE(Quellmar::Test::waitFor([&] {
		// Qt carries out deferred deletions when control returns to an event loop. The test body
		// has none running, so they are delivered by hand while waiting.
		QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
		return window.isNull();
	}));
	// Read after the window has gone, so the edits must be held by the stream and its components.
	EXPECT_DOUBLE_EQ(stream->matrix()(0, 3), 99.0);
	EXPECT_TRUE(calibrations().calibration("tool1").has_value());
	EXPECT_DOUBLE_EQ(calibrations().calibration("tool0")->spatial(0, 3), 42.0);
	EXPECT_EQ(stream->mainInstrumentId(), "tool1");
}

TEST_F(TrackingStreamPropertiesGui, CancelEscapeAndTheCloseBoxRestoreTheInitialValues)
{
	// Each way of leaving runs through the same edits and checks, so all three must end in the
	// same restored state and a single rejected signal.
	const std::pair<const char*, std::function<void(TrackingStreamProperties&)>> ways[] = {
		{"Cancel", [](TrackingStreamProperties& w) { w.form()->buttonBox->button(QDialogButtonBox::Cancel)->click(); }},
		{"Escape", [](TrackingStreamProperties& w) {
			 // sendEvent delivers at once and does not take ownership, so the event can live on
			 // the stack. Sending it straight to the window makes the test independent of keyboard
			 // focus.
			 QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
			 QCoreApplication::sendEvent(&w, &escape);
		 }},
		{"close box", [](TrackingStreamProperties& w) { w.close(); }},
	};
	for (const auto& way : ways)
	{
		SCOPED_TRACE(way.first);
		open();
		editEverything();
		int rejected = 0;
		QObject::connect(window.data(), &QDialog::rejected, [&] { ++rejected; });
		way.second(*window);
		EXPECT_EQ(rejected, 1);
		// Checked before the deferred deletion is delivered: the values must come back on
		// rejecting, not when the window is destroyed.
		expectInitialValues();
		EXPECT_TRUE(Quellmar::Test::waitFor([&] {
		QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
		return window.isNull();
	}));
		// The next round starts from the initial values again.
		algorithm.reset();
	}
}

TEST_F(TrackingStreamPropertiesGui, ResetRestoresAndKeepsTheWindowAndEditingGoesOn)
{
	open();
	editEverything();
	button(QDialogButtonBox::Reset)->click();
	expectInitialValues();
	// Gives events posted by the click a chance to run, so that a window about to close would not
	// pass as still open.
	QCoreApplication::processEvents();
	ASSERT_FALSE(window.isNull());
	EXPECT_TRUE(window->isVisible());
	// Unlike after OK, the algorithm stays attached, which the further edits depend on.
	EXPECT_NE(window->propertiesAlgorithm(), nullptr);
	EXPECT_TRUE(window->registrationWidget()->matrix().isApprox(pose(5.0, 0.2)));

	// Edits after Reset reach the stream and the window follows the calibration component.
	ASSERT_TRUE(combo()->selectInstrument("tool0"));
	window->calibrationWidget()->cell(0, 3)->setValue(7.0);
	EXPECT_DOUBLE_EQ(calibrations().calibration("tool0")->spatial(0, 3), 7.0);
	// Changes the component behind the window's back, offset included. The window must show the
	// new matrix without the instrument being chosen again.
	calibrations().setCalibration("tool0", pose(3.0, 0.0), 1.0);
	EXPECT_TRUE(window->calibrationWidget()->matrix().isApprox(pose(3.0, 0.0)));
	// The values taken on opening must survive the first Reset, since this one and the Cancel
	// after it restore from them again.
	button(QDialogButtonBox::Reset)->click();
	expectInitialValues();
	button(QDialogButtonBox::Cancel)->click();
	expectInitialValues();
}

TEST_F(TrackingStreamPropertiesGui, MainInstrumentControlsFollowTheStream)
{
	open();
	ASSERT_TRUE(combo()->selectInstrument("tool2"));
	EXPECT_FALSE(window->form()->checkBoxMainInstrument->isChecked());
	window->form()->pushButtonSetMain->pressed();
	EXPECT_EQ(stream->mainInstrumentId(), "tool2");
	EXPECT_TRUE(window->form()->checkBoxMainInstrument->isChecked());

	// A change made by the stream's own thread reaches the window through the GUI thread.
	std::thread producer([&] { stream->setMainInstrumentById("tool0"); });
	producer.join();
	// The combo box still shows tool2 while tool0 has become the main instrument, so the box must
	// lose its check mark.
	EXPECT_TRUE(Quellmar::Test::waitFor([&] { return !window->form()->checkBoxMainInstrument->isChecked(); }));

	// The registration changed elsewhere shows in the window.
	stream->setMatrix(pose(-1.0, 0.5));
	// This change is made on the GUI thread, so it is expected to show immediately, without
	// waiting.
	EXPECT_TRUE(window->registrationWidget()->matrix().isApprox(pose(-1.0, 0.5)));
}

TEST_F(TrackingStreamPropertiesGui, StreamsWithoutMainInstrumentSelectionGetADisabledButton)
{
	// Set before the window is opened, so that the button is already disabled when it first
	// appears.
	stream->selection = false;
	open();
	EXPECT_FALSE(window->form()->pushButtonSetMain->isEnabled());
	EXPECT_EQ(window->form()->pushButtonSetMain->toolTip(), QString("This tracking stream does not support external selection of main instrument"));
	Quellmar::Test::LogCapture log;
	button(QDialogButtonBox::Cancel)->click();
	// Cancel restores without asking the stream for a selection it cannot make.
	EXPECT_TRUE(log.atLeast(Log::Error).empty()) << log.dump();
}

TEST_F(TrackingStreamPropertiesGui, ConfigurationRoundTripsAndAPartialBlockKeepsTheCalibrations)
{
	// The algorithm reads and writes the stream directly, so storing and restoring work without a
	// window.
	TrackingStreamPropertiesAlgorithm properties(stream.get());
	Properties stored;
	properties.configuration(&stored);
	Eigen::Matrix4d registration;
	ASSERT_TRUE(stored.param("registration", registration));
	EXPECT_TRUE(registration.isApprox(pose(5.0, 0.2)));
	ASSERT_NE(stored.subProperties("Components"), nullptr);
	ASSERT_NE(stored.subProperties("Components")->subProperties("InstrumentCalibrationDataComponent"), nullptr);
	std::string main;
	ASSERT_TRUE(stored.param("mainInstrument", main));
	EXPECT_EQ(main, "tool0");
	// The calibrations do not appear among the parameters because they are stored in the
	// Components sub-block.
	EXPECT_EQ(stored.paramNames(), (std::vector<std::string>{"registration", "mainInstrument"}));

	// Everything changes, then the stored block brings it back.
	stream->setMatrix(Eigen::Matrix4d::Identity());
	calibrations().setCalibration("tool0", Eigen::Matrix4d::Identity(), 0.0);
	// Adds an entry the stored block does not have. It must be gone after configure, so a
	// Components block replaces the whole set of calibrations instead of merging into it.
	calibrations().setCalibration("tool2", pose(4.0, 0.0), 0.0);
	stream->setMainInstrumentById("tool2");
	properties.configure(&stored);
	expectInitialValues();
	EXPECT_FALSE(calibrations().calibration("tool2").has_value());

	// A block with only a registration leaves the calibrations and the main instrument alone.
	calibrations().setCalibration("tool2", pose(4.0, 0.0), 3.0);
	Properties onlyRegistration;
	onlyRegistration.setParam("registration", pose(7.0, 0.0));
	properties.configure(&onlyRegistration);
	EXPECT_TRUE(stream->matrix().isApprox(pose(7.0, 0.0)));
	ASSERT_TRUE(calibrations().calibration("tool2").has_value());
	EXPECT_DOUBLE_EQ(calibrations().calibration("tool2")->temporal, 3.0);
	EXPECT_TRUE(calibrations().calibration("tool0").has_value());
	EXPECT_EQ(stream->mainInstrumentId(), "tool0");
	// There is nothing to compare afterwards; a null block simply has to be accepted.
	properties.configure(nullptr);
}

TEST_F(TrackingStreamPropertiesGui, BadBlocksAreRefusedWholeWithTheKeyNamed)
{
	TrackingStreamPropertiesAlgorithm properties(stream.get());
	Eigen::Matrix4d nonFinite = pose(1.0, 0.0);
	// One bad element is enough for refusal: the NaN sits in the rotation part, the infinity below
	// in the translation.
	nonFinite(1, 2) = std::numeric_limits<double>::quiet_NaN();
	Eigen::Matrix4d infinite = pose(1.0, 0.0);
	infinite(0, 3) = std::numeric_limits<double>::infinity();

	struct Case
	{
		const char* key;
		std::function<void(Properties&)> fill;
	};
	// Covers non-finite elements and values of the wrong type. In the last two cases the fault
	// lies deep inside a calibration entry, yet the expected key is the top-level Components.
	const Case cases[] = {
		{"registration", [&](Properties& p) { p.setParam("registration", nonFinite); }},
		{"registration", [&](Properties& p) { p.setParam("registration", infinite); }},
		{"registration", [](Properties& p) { p.setParam("registration", std::string("not a matrix")); }},
		{"registration", [](Properties& p) { p.setParam("registration", 3); }},
		{"Components", [&](Properties& p) {
			 Properties* entry = p.subProperties("Components", true)->subProperties("InstrumentCalibrationDataComponent", true)->addSubProperties("Calibration0");
			 entry->setParam("spatial", nonFinite);
			 entry->setParam("instrument", std::string("tool0"));
		 }},
		{"Components", [](Properties& p) {
			 Properties* entry = p.subProperties("Components", true)->subProperties("InstrumentCalibrationDataComponent", true)->addSubProperties("Calibration0");
			 entry->setParam("temporal", std::string("late"));
		 }},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.key);
		Properties block;
		c.fill(block);
		// Valid values beside the bad one are not applied either.
		block.setParam("mainInstrument", std::string("tool2"));
		Quellmar::Test::LogCapture log;
		properties.configure(&block);
		const auto errors = log.atLeast(Log::Error);
		ASSERT_EQ(errors.size(), 1u) << log.dump();
		EXPECT_NE(errors[0].message.find(std::string("\"") + c.key + "\""), std::string::npos) << errors[0].message;
		// Checks that the main instrument is still tool0 although the block asked for tool2. It
		// also guards the next round, because the cases share one stream and nothing resets it
		// between them.
		expectInitialValues();
	}
}

TEST_F(TrackingStreamPropertiesGui, OpensFromTheMainWindowAndHandsTheAlgorithmBack)
{
	// The registry is shared by the whole process, so it is emptied first to keep the lookup from
	// finding factories left by others, and again at the end to leave none behind.
	FactoryRegistry::get().clear();
	FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmFactory>(new StreamAlgorithmFactory()));
	FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmControllerFactory>(new StreamAlgorithmControllerFactory()));
	const AlgorithmFactory::Descriptor* descriptor = FactoryRegistry::get().algorithmDescriptor("Streaming;Tracking Stream Properties", false);
	ASSERT_NE(descriptor, nullptr);
	EXPECT_EQ(descriptor->id, "Stream.TrackingStreamProperties");
	EXPECT_EQ(descriptor->attributes.toInt(), 4);

	auto main = std::make_unique<MainWindowBase>();
	// The data model takes over the stream, so tracker is a plain pointer that is valid only while
	// the main window keeps it. The cast back is sound because the object added is of exactly this
	// type.
	auto* tracker = static_cast<Quellmar::Test::TestTrackingStream*>(main->dataModel()->add(std::make_unique<Quellmar::Test::TestTrackingStream>("Tracker M")));
	tracker->addInstruments(2);
	Algorithm* created = main->createAlgorithm(descriptor->id, DataList({tracker}));
	ASSERT_NE(created, nullptr);
	QPointer<TrackingStreamProperties> dialog = dynamic_cast<TrackingStreamProperties*>(main->controller(created));
	ASSERT_FALSE(dialog.isNull());
	EXPECT_TRUE(dialog->isVisible());
	EXPECT_EQ(dialog->parentWidget(), main.get());
	dialog->registrationWidget()->cell(1, 3)->setValue(5.0);
	dialog->form()->buttonBox->button(QDialogButtonBox::Ok)->click();
	// Both must happen: the main window drops the algorithm from its list and the dialog is
	// deleted. Neither is expected to be complete when click returns.
	EXPECT_TRUE(Quellmar::Test::waitFor([&] { return main->algorithms().empty() && dialog.isNull(); }));
	EXPECT_DOUBLE_EQ(tracker->matrix()(1, 3), 5.0);
	// The main window goes first and pending events are handled before the factories are removed,
	// so nothing made through them is still in use when the registry is cleared.
	main.reset();
	QCoreApplication::processEvents();
	FactoryRegistry::get().clear();
}
