// The control panel of the simulated tracking stream inside the host's main window: the first
// opening with its default instrument, start and stop, adding and removing instruments, the device
// editors reaching the running stream, the frame-rate box, and panels for streams of other kinds.
#include "host/algorithm/AlgorithmFactory.h"
#include "host/algorithm/DataModel.h"
#include "host/algorithm/FactoryRegistry.h"
#include "host/core/OwningDataList.h"
#include "host/core/Properties.h"
#include "host/core/SignalConnection.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/Vec3Widget.h"
#include "plugin/StreamAlgorithmControllerFactory.h"
#include "plugin/StreamAlgorithmFactory.h"
#include "processing/TrackingInstrumentTable.h"
#include "simulated/ConstantDeviceWidget.h"
#include "simulated/CreateStreamIoFakeTracking.h"
#include "simulated/DeviceWidget.h"
#include "simulated/FakeTrackingStream.h"
#include "simulated/FakeTrackingStreamController.h"
#include "simulated/OscillatingDeviceWidget.h"
#include "simulated/SweepDeviceWidget.h"
#include "stream/TrackingStreamData.h"

#include "support/GuiTestApp.h"
#include "support/LogCapture.h"
#include "support/PassiveStream.h"
#include "support/TestWait.h"

#include <QAction>
#include <QApplication>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace Quellmar;
using namespace std::chrono_literals;

namespace FakeTrackingStreamControllerGuiTests
{
	/// Keeps the newest packet of a stream.
	struct PacketProbe
	{
		// The constructor subscribes at once, so packets sent from here on are counted. The
		// callback may run on the stream's worker while the test reads, which is why `last` and
		// `count` are touched under `mutex`.
		explicit PacketProbe(Stream& stream)
		{
			// The lambda holds `this`, so a probe has to stay at one address for as long as it is
			// connected.
			connection = stream.signalNewData.connect([this](std::shared_ptr<const StreamData> data) {
				std::lock_guard<std::mutex> lock(mutex);
				// A packet of another type turns into a null pointer here but is still counted
				// below, so `packets()` above zero does not by itself promise a non-null
				// `newest()`.
				last = std::dynamic_pointer_cast<const TrackingStreamData>(data);
				++count;
			});
		}
		// Ends the subscription before the members go away, because the callback locks `mutex` and
		// writes to `last` through `this`.
		~PacketProbe() { connection->disconnect(); }
		// Hands out a shared pointer copied under the lock, so the packet stays alive for the test
		// even when the worker replaces `last` a moment later.
		std::shared_ptr<const TrackingStreamData> newest()
		{
			std::lock_guard<std::mutex> lock(mutex);
			return last;
		}
		int packets()
		{
			std::lock_guard<std::mutex> lock(mutex);
			return count;
		}

		std::mutex mutex;
		std::shared_ptr<const TrackingStreamData> last;
		int count = 0;
		std::shared_ptr<SignalConnection> connection;
	};

	/// A tracking stream of another type, handed out by `OtherStreamAlgorithm`.
	class OtherTrackingStream : public Quellmar::Test::PassiveStream<TrackingStream>
	{
	public:
		OtherTrackingStream()
			: PassiveStream("Other")
		{
		}
		// Closing happens in the most derived destructor, while virtual calls still reach this
		// class; once a base destructor runs, the overrides made here are gone.
		~OtherTrackingStream() override { closeForDestruction(); }
	};

	/// The simulated tracking algorithm type, but giving out a stream of another type.
	class OtherStreamAlgorithm : public CreateStreamIoFakeTracking
	{
	public:
		void compute() override {}
		// Makes a new stream per call and passes its ownership to the list. Nothing given to
		// `configure` goes into it, and `compute` is empty, so the stream's type is what matters
		// here.
		OwningDataList takeOutput() override { return OwningDataList(std::unique_ptr<Data>(new OtherTrackingStream())); }
	};

	// Gives each test its own main window and a newly filled factory registry. The helpers below
	// open a panel either through the menu or from a ready algorithm and return null when a step
	// fails, so tests assert the pointer before they use it.
	class FakeTrackingStreamControllerGui : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			// Qt needs its application object before the first widget is constructed, so this
			// comes ahead of the window.
			Quellmar::Test::guiApp();
			// The registry is reached through a global accessor and outlives a single test;
			// clearing it first keeps registrations from earlier tests out of this one.
			FactoryRegistry::get().clear();
			// Both factories go in before the window exists: one supplies the algorithm and its
			// descriptor, the other the panel that belongs to it.
			FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmFactory>(new StreamAlgorithmFactory()));
			FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmControllerFactory>(new StreamAlgorithmControllerFactory()));
			window = std::make_unique<MainWindowBase>();
			window->resize(1200, 800);
			window->show();
		}
		void TearDown() override
		{
			// The window goes first, while the factories are still registered. Events left in the
			// queue then get their turn, and the registry is emptied last.
			window.reset();
			QCoreApplication::processEvents();
			FactoryRegistry::get().clear();
		}

		/// Chooses "IO;Streaming;Fake Tracking Stream" from the main window's menu and returns its panel.
		FakeTrackingStreamController* openFromMenu()
		{
			const AlgorithmFactory::Descriptor* d = FactoryRegistry::get().algorithmDescriptor("IO;Streaming;Fake Tracking Stream", false);
			if (!d)
				return nullptr;
			// The menu path is needed just to find the descriptor; its `id` is the key under which
			// the window keeps the matching action.
			QAction* action = window->algorithmAction(d->id);
			if (!action)
				return nullptr;
			// The algorithm list is read directly afterwards with no waiting, so this relies on
			// the algorithm having been added by the time `trigger()` returns.
			action->trigger();
			if (window->algorithms().empty())
				return nullptr;
			// The newest algorithm is the last in the list. The cast yields null if its panel is
			// of another class.
			return dynamic_cast<FakeTrackingStreamController*>(window->controller(window->algorithms().back()));
		}

		// Skips the menu and passes ownership of a ready algorithm to the window, so a test can
		// configure it beforehand or put in a subclass.
		FakeTrackingStreamController* open(std::unique_ptr<Algorithm> algorithm)
		{
			window->addAlgorithm(std::move(algorithm));
			if (window->algorithms().empty())
				return nullptr;
			return dynamic_cast<FakeTrackingStreamController*>(window->controller(window->algorithms().back()));
		}

		// Finds the menu entry by its visible text. A text that matches no entry triggers nothing
		// and reports nothing, so callers check the resulting selection or instrument list.
		void triggerAdd(FakeTrackingStreamController* panel, const QString& text)
		{
			for (QAction* action : panel->addButton()->menu()->actions())
				if (action->text() == text)
					action->trigger();
		}

		// Collects what the current editor would write. With no editor open the block stays empty,
		// and reading a key from it then fails in `readParam`.
		static Properties editorBlock(FakeTrackingStreamController* panel)
		{
			Properties block;
			if (panel->deviceWidget())
				panel->deviceWidget()->configuration(&block);
			return block;
		}

		static std::vector<QString> labelsOf(QWidget* widget)
		{
			// `findChildren` searches the whole tree below the widget, so labels inside nested
			// group boxes are found as well.
			std::vector<QString> texts;
			for (QLabel* label : widget->findChildren<QLabel*>())
				texts.push_back(label->text());
			return texts;
		}

		static bool contains(const std::vector<QString>& list, const QString& text) { return std::find(list.begin(), list.end(), text) != list.end(); }

		std::unique_ptr<MainWindowBase> window;
	};

	// Reads one key in the type the caller names. A missing or unreadable key is reported with its
	// name as a non-fatal failure, so the test carries on with the remaining checks.
	template <typename T>
	T readParam(const Properties& block, const std::string& key)
	{
		T value{};
		EXPECT_TRUE(block.param(key, value)) << key;
		return value;
	}
}
using namespace FakeTrackingStreamControllerGuiTests;

TEST_F(FakeTrackingStreamControllerGui, FirstOpeningStartsTheStreamWithOneOscillatingInstrument)
{
	FakeTrackingStreamController* panel = openFromMenu();
	ASSERT_TRUE(panel);
	FakeTrackingStream* stream = panel->fakeTrackingStream();
	ASSERT_TRUE(stream);
	EXPECT_TRUE(window->dataModel()->contains(stream));
	EXPECT_EQ(stream->name(), "Fake Tracking Stream");
	// Starting runs asynchronously, so the caption is waited for. "Stop" is the caption while the
	// stream runs, and the state check after it depends on this wait.
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return panel->startStopButton()->text() == "Stop"; }, 10s));
	EXPECT_EQ(stream->currentState(), Stream::Running);

	const auto instruments = stream->instruments();
	// Fatal on purpose: the lines below index the first element.
	ASSERT_EQ(instruments.size(), 1u);
	EXPECT_EQ(instruments[0].id.ID(), "faketrk-0");
	EXPECT_EQ(instruments[0].id.name(), "OscillatingDevice");
	EXPECT_EQ(panel->instrumentTable()->selectedInstrument(), "faketrk-0");
	EXPECT_EQ(panel->instrumentTable()->tableConfiguration(), Flags<InstrumentTableConfiguration>(0xf));

	// The cast proves that the editor matches the device type, not merely that some editor is
	// open.
	auto* editor = dynamic_cast<OscillatingDeviceWidget*>(panel->deviceWidget());
	ASSERT_TRUE(editor);
	EXPECT_EQ(editor->deviceId, "faketrk-0");
	EXPECT_EQ(editor->speedBox()->value(), 1.0);
	const Properties block = editorBlock(panel);
	EXPECT_EQ(readParam<double>(block, "speed"), 1.0);
	EXPECT_EQ(readParam<Eigen::Vector3d>(block, "center"), Eigen::Vector3d(0, 0, 0));
	EXPECT_EQ(readParam<Eigen::Vector3d>(block, "axis"), Eigen::Vector3d(1, 0, 0));
	EXPECT_EQ(readParam<double>(block, "minimumQuality"), 0.0);
	// The editor's block leaves out name and active state. Writing it back to the stream therefore
	// cannot undo a rename or switch an instrument on or off.
	EXPECT_FALSE(block.hasParam("name"));
	EXPECT_FALSE(block.hasParam("enabled"));
	ASSERT_TRUE(editor->findChild<QGroupBox*>());
	EXPECT_EQ(editor->findChild<QGroupBox*>()->title(), "OscillatingDevice");
	const auto editorLabels = labelsOf(editor);
	for (const char* label : {"Speed", "Center", "Axis", "Minimum quality"})
		EXPECT_TRUE(contains(editorLabels, label)) << label;

	// The panel's texts and controls.
	EXPECT_EQ(panel->findChild<QGroupBox*>("groupGeneral")->title(), "General");
	EXPECT_EQ(panel->findChild<QPushButton*>("buttonInit")->text(), "Init");
	EXPECT_TRUE(contains(labelsOf(panel), "Frequency [Hz]:"));
	EXPECT_EQ(panel->frequencyBox()->value(), 30.0);
	EXPECT_EQ(panel->frequencyBox()->minimum(), 1.0);
	EXPECT_EQ(panel->frequencyBox()->maximum(), 1000.0);
	EXPECT_EQ(panel->addButton()->text(), "Add");
	// With instant popup, pressing the button opens the menu directly, so the button has no action
	// of its own.
	EXPECT_EQ(panel->addButton()->popupMode(), QToolButton::InstantPopup);
	std::vector<QString> actions;
	for (QAction* a : panel->addButton()->menu()->actions())
		actions.push_back(a->text());
	// Compares the whole list, so the order of the entries counts too.
	EXPECT_EQ(actions, (std::vector<QString>{"Oscillating", "Sweep", "Constant"}));
	EXPECT_EQ(panel->removeButton()->text(), "Remove");
	EXPECT_TRUE(panel->removeButton()->isEnabled());

	// Start/Stop: the caption follows the state change.
	panel->startStopButton()->click();
	EXPECT_TRUE(Quellmar::Test::waitFor([&] { return panel->startStopButton()->text() == "Start"; }, 10s));
	// The test asks only that the stream has left the running state, not which state it is in
	// afterwards.
	EXPECT_NE(stream->currentState(), Stream::Running);
	panel->startStopButton()->click();
	EXPECT_TRUE(Quellmar::Test::waitFor([&] { return panel->startStopButton()->text() == "Stop"; }, 10s));
	EXPECT_EQ(stream->currentState(), Stream::Running);
	panel->findChild<QPushButton*>("buttonInit")->click();   // does nothing
	EXPECT_EQ(stream->instruments().size(), 1u);
}

TEST_F(FakeTrackingStreamControllerGui, AddingSelectsTheNewInstrumentAndShowsItsEditor)
{
	FakeTrackingStreamController* panel = openFromMenu();
	ASSERT_TRUE(panel);
	FakeTrackingStream* stream = panel->fakeTrackingStream();
	ASSERT_TRUE(stream);

	triggerAdd(panel, "Sweep");
	// The default instrument already holds number 0, so the first one added by hand gets number 1.
	EXPECT_EQ(panel->instrumentTable()->selectedInstrument(), "faketrk-1");
	auto* sweep = dynamic_cast<SweepDeviceWidget*>(panel->deviceWidget());
	ASSERT_TRUE(sweep);
	// Picks out the angle fields by their unit suffix, since the other spin boxes have none.
	// Exactly two must remain: the angle amplitude, then the base angle.
	std::vector<QDoubleSpinBox*> boxes;
	for (QDoubleSpinBox* box : sweep->findChildren<QDoubleSpinBox*>())
		if (!box->suffix().isEmpty())
			boxes.push_back(box);
	ASSERT_EQ(boxes.size(), 2u);
	// Built from the code point, so the comparison does not depend on how this source file is
	// encoded.
	EXPECT_EQ(boxes[0]->suffix(), QString(QChar(0x00BA)));
	// The default amplitude is pi/8 radians, and pi/8 * 180/pi = 22.5 degrees. The conversion may
	// round, hence the comparison with tolerance.
	EXPECT_DOUBLE_EQ(boxes[0]->value(), 22.5);
	EXPECT_EQ(boxes[1]->value(), 0.0);
	for (const char* label : {"Speed", "Center", "Rotation", "Translation", "Trans. Amplitude", "Angle Amplitude", "Base Angle"})
		EXPECT_TRUE(contains(labelsOf(sweep), label)) << label;

	triggerAdd(panel, "Constant");
	EXPECT_TRUE(dynamic_cast<ConstantDeviceWidget*>(panel->deviceWidget()));
	EXPECT_TRUE(contains(labelsOf(panel->deviceWidget()), "Quality"));
	EXPECT_EQ(stream->instruments()[2].id.name(), "ConstantDevice");

	// The eleventh instrument sorts before number 2, yet it is the one selected.
	Quellmar::Test::LogCapture log;
	// Numbers 0 to 2 are taken, so seven more instruments get 3 to 9. The next one gets 10, and as
	// text "faketrk-10" sorts before "faketrk-2" because '1' comes before '2'.
	for (int i = 0; i < 7; ++i)
		triggerAdd(panel, "Oscillating");
	EXPECT_EQ(panel->instrumentTable()->selectedInstrument(), "faketrk-9");
	triggerAdd(panel, "Oscillating");
	EXPECT_EQ(panel->instrumentTable()->selectedInstrument(), "faketrk-10");
	EXPECT_EQ(panel->deviceWidget()->deviceId, "faketrk-10");
	EXPECT_TRUE(log.atLeast(Log::Error).empty()) << log.dump();

	// The panel's own "select the last instrument" helper still picks the last in ID order.
	panel->selectLastInstrument();
	EXPECT_EQ(panel->instrumentTable()->selectedInstrument(), "faketrk-9");
	// The selection already sits on the last instrument when this second call starts. Both calls
	// together must log the error exactly once.
	panel->selectLastInstrument();
	EXPECT_EQ(log.count(Log::Error, "FakeTrackingStreamController", "Failed to select last instrument"), 1);
}

TEST_F(FakeTrackingStreamControllerGui, EditsReachTheNextFrameAndKeepNameAndLoadedValues)
{
	FakeTrackingStreamController* panel = openFromMenu();
	ASSERT_TRUE(panel);
	FakeTrackingStream* stream = panel->fakeTrackingStream();
	ASSERT_TRUE(stream);
	triggerAdd(panel, "Constant");
	const std::string id = panel->instrumentTable()->selectedInstrument();
	ASSERT_EQ(id, "faketrk-1");
	stream->setInstrumentName(id, "Pointer");   // as the table's Name cell does

	auto* editor = panel->deviceWidget();
	ASSERT_TRUE(editor);
	// A constant device has a single vector among its values, the center, so the first vector
	// widget found is the right one.
	auto* centre = editor->findChild<Vec3Widget*>();
	ASSERT_TRUE(centre);
	PacketProbe probe(*stream);
	// Index 1 is the y component, as the expected position (0, 12.5, 0) below shows.
	centre->spinBox(1)->setValue(12.5);
	EXPECT_EQ(stream->queryInstrument(id)->id.name(), "Pointer");
	EXPECT_TRUE(stream->queryInstrument(id)->active);
	// A packet the worker was making while the edit came may still hold the old values and be
	// counted after this; the one after it began after the edit.
	const int after = probe.packets();
	// With `after` at 5, for example, the wait ends at 7 packets: number 6 may have been under way
	// during the edit, number 7 was not.
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return probe.packets() > after + 1; }, 10s));
	const auto packet = probe.newest();
	ASSERT_TRUE(packet);
	const auto instrument = packet->instrument(id);
	ASSERT_TRUE(instrument);
	// The top three entries of the fourth column hold the translation.
	const Eigen::Vector3d position = instrument->pose.block<3, 1>(0, 3);
	// Exact comparison works because 12.5 has an exact binary form and a constant device returns
	// its center unchanged.
	EXPECT_EQ(position, Eigen::Vector3d(0, 12.5, 0));
	EXPECT_EQ(instrument->id.name(), "Pointer");

	// Values the boxes cannot show are not altered by editing another field.
	Properties precise;
	precise.setParam("speed", -0.123456);
	precise.setParam("angleAmplitude", 270.0);
	precise.setParam("baseAngle", 0.00001);
	triggerAdd(panel, "Sweep");
	const std::string sweepId = panel->instrumentTable()->selectedInstrument();
	// This writes to the stream behind the editor's back, so the editor has to be reloaded before
	// it is used; otherwise its next edit would start from the old values.
	stream->configureDevice(sweepId, &precise);
	panel->onSelectedInstrumentChanged(sweepId);   // reload the editor from the stream
	ASSERT_TRUE(dynamic_cast<SweepDeviceWidget*>(panel->deviceWidget()));
	for (QLabel* label : panel->deviceWidget()->findChildren<QLabel*>())
	{
		if (label->text() == "Trans. Amplitude")
		{
			// The box is reached through its label's buddy, which keeps the test independent of
			// the order of the fields. Should no label match, the amplitude stays at its default
			// of 2 and the check for 3.0 below fails.
			auto* box = qobject_cast<QDoubleSpinBox*>(label->buddy());
			ASSERT_TRUE(box);
			box->setValue(3.0);
		}
	}
	Properties written;
	stream->configurationDevice(sweepId, &written);
	EXPECT_EQ(readParam<double>(written, "translationAmplitude"), 3.0);
	EXPECT_NEAR(readParam<double>(written, "speed"), -0.123456, 1e-12);
	// Angles are held in radians and written in degrees, so they pass through two conversions; the
	// tolerance leaves room for that rounding.
	EXPECT_NEAR(readParam<double>(written, "angleAmplitude"), 270.0, 1e-9);
	EXPECT_NEAR(readParam<double>(written, "baseAngle"), 0.00001, 1e-12);
}

TEST_F(FakeTrackingStreamControllerGui, RemovingSelectsTheMainInstrumentOrNothing)
{
	FakeTrackingStreamController* panel = openFromMenu();
	ASSERT_TRUE(panel);
	FakeTrackingStream* stream = panel->fakeTrackingStream();
	ASSERT_TRUE(stream);
	triggerAdd(panel, "Sweep");
	ASSERT_EQ(panel->instrumentTable()->selectedInstrument(), "faketrk-1");
	panel->removeButton()->click();
	EXPECT_EQ(stream->instruments().size(), 1u);
	// Removing the selected instrument moves the selection to the main one, here the default
	// instrument, and the editor changes with it.
	EXPECT_EQ(panel->instrumentTable()->selectedInstrument(), "faketrk-0");
	EXPECT_TRUE(dynamic_cast<OscillatingDeviceWidget*>(panel->deviceWidget()));
	EXPECT_TRUE(panel->removeButton()->isEnabled());

	panel->removeButton()->click();
	EXPECT_EQ(stream->instruments().size(), 0u);
	EXPECT_EQ(panel->instrumentTable()->selectedInstrument(), "");
	// With no instrument left there is nothing to edit, so the editor is gone and Remove is
	// disabled.
	EXPECT_EQ(panel->deviceWidget(), nullptr);
	EXPECT_FALSE(panel->removeButton()->isEnabled());

	Quellmar::Test::LogCapture log;
	// Called directly because `click()` has no effect on a disabled button. The two spaces in the
	// expected message are where the empty ID stands.
	panel->onRemoveClicked();   // nothing selected: the store refuses the empty ID
	EXPECT_EQ(log.count(Log::Error, "ThreadSafeInstruments", "remove: Instrument with ID  not found"), 1);
}

TEST_F(FakeTrackingStreamControllerGui, FrequencyBoxAndStreamRateFollowEachOther)
{
	FakeTrackingStreamController* panel = openFromMenu();
	ASSERT_TRUE(panel);
	FakeTrackingStream* stream = panel->fakeTrackingStream();
	ASSERT_TRUE(stream);
	int changes = 0;
	auto connection = stream->fps.signalValueChanged.connect([&] { ++changes; });
	panel->frequencyBox()->setValue(60.0);
	EXPECT_EQ(stream->fps.value(), 60.0);
	EXPECT_EQ(stream->acceptedFps(), 60.0);
	// 1,000,000 / 60 = 16,666.67, cut to whole microseconds.
	EXPECT_EQ(FakeTrackingStream::periodMicroseconds(stream->acceptedFps()), 16666);
	// One edit in the box gives exactly one change in the stream, so the value is not sent round a
	// second time.
	EXPECT_EQ(changes, 1);

	// The stream's change shows in the box without coming back.
	Properties block;
	block.setParam("fps", 45.0);
	stream->configure(&block);
	EXPECT_EQ(panel->frequencyBox()->value(), 45.0);
	EXPECT_EQ(changes, 2);
	panel->frequencyBox()->setValue(0.0);   // clamped by the box to its minimum
	// The stream receives 1 and not 0, so its own refusal of rates below 1 is not involved here.
	EXPECT_EQ(stream->fps.value(), 1.0);
	// The callback refers to the local `changes`; it is disconnected before the rate is changed
	// again.
	connection->disconnect();

	// The stream's frames are 16,666 µs apart at 60 fps: 0, 16, 33, 49 ms.
	panel->frequencyBox()->setValue(60.0);
	PacketProbe probe(*stream);
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return probe.packets() >= 3; }, 10s));
	const auto first = probe.newest()->timestampDevice();
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return probe.newest()->timestampDevice() != first; }, 10s));
	const auto second = probe.newest()->timestampDevice();
	// Stamps are whole milliseconds, so neighbours differ by 16 or 17. More than one frame may
	// pass between the two reads, so there is a lower bound but no upper one.
	EXPECT_GE(second - first, 16u);
}

TEST_F(FakeTrackingStreamControllerGui, AStreamWithInstrumentsGetsNoDefaultOne)
{
	auto algorithm = std::make_unique<CreateStreamIoFakeTracking>();
	Properties block;
	Properties* devices = block.addSubProperties("Devices");
	// An empty block is enough to create a device; it keeps its default values.
	devices->addSubProperties("SweepDevice");
	devices->addSubProperties("ConstantDevice")->setParam("enabled", false);
	// The devices must be in the algorithm before the panel opens, since the panel decides about
	// the default instrument from what the stream already holds.
	algorithm->configure(&block);
	FakeTrackingStreamController* panel = open(std::move(algorithm));
	ASSERT_TRUE(panel);
	FakeTrackingStream* stream = panel->fakeTrackingStream();
	ASSERT_TRUE(stream);
	const auto instruments = stream->instruments();
	ASSERT_EQ(instruments.size(), 2u);
	EXPECT_EQ(instruments[0].id.name(), "SweepDevice");
	EXPECT_EQ(instruments[1].id.name(), "ConstantDevice");
	// Two instruments exist but none is selected, and editor and Remove button go by the
	// selection.
	EXPECT_EQ(panel->deviceWidget(), nullptr);
	EXPECT_FALSE(panel->removeButton()->isEnabled());
}

TEST_F(FakeTrackingStreamControllerGui, AnotherStreamTypeLeavesThePanelEmpty)
{
	// Capturing starts before the panel is opened because the error is logged during opening.
	Quellmar::Test::LogCapture log;
	FakeTrackingStreamController* panel = open(std::make_unique<OtherStreamAlgorithm>());
	ASSERT_TRUE(panel);
	EXPECT_EQ(log.count(Log::Error, "FakeTrackingStreamController", "Input stream must be a FakeTrackingStream"), 1) << log.dump();
	EXPECT_EQ(panel->fakeTrackingStream(), nullptr);
	// In this state the accessors return null, so code that uses such a panel has to check them
	// first.
	EXPECT_EQ(panel->startStopButton(), nullptr);
	EXPECT_EQ(panel->instrumentTable(), nullptr);
	// The search is recursive, so an empty result means that no control at all was built.
	EXPECT_TRUE(panel->findChildren<QWidget*>().isEmpty());
}
