// The stream control panel: buttons and status per state, the four actions and their refusals,
// the recorder hand-over, the tracking-quality bars, and the panel's clean-up when streams or
// the panel go.
#include "display/StreamController.h"
#include "host/algorithm/Algorithm.h"
#include "host/algorithm/AlgorithmFactory.h"
#include "host/algorithm/DataModel.h"
#include "host/algorithm/FactoryRegistry.h"
#include "host/algorithm/SelectionWidget.h"
#include "host/core/DataGroup.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/QualityBarOverlay.h"
#include "host/gui/View.h"
#include "host/gui/ViewOverlay.h"
#include "plugin/StreamAlgorithmControllerFactory.h"
#include "stream/ImageStream.h"
#include "stream/TrackingStreamData.h"
#include "video/VideoFileStream.h"

#include "support/GuiTestApp.h"
#include "support/LogCapture.h"
#include "support/PassiveStream.h"
#include "support/TestWait.h"
#include "support/TrackingTestStream.h"

#include "ui_StreamControllerWidget.h"

#include <QLabel>
#include <QScrollBar>
#include <QToolButton>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace Quellmar;
using namespace std::chrono_literals;

namespace StreamControllerGuiTests
{
	/// An image stream without a worker (requests complete on the calling thread) that counts
	/// its resets and may refuse pausing.
	class ControlStream : public Quellmar::Test::PausablePassiveStream<ImageStream>
	{
	public:
		explicit ControlStream(const std::string& name = "Control stream")
			: PausablePassiveStream<ImageStream>(name)
		{
		}
		bool reset() override
		{
			++resets;
			return true;
		}
		bool supportsPausing() const override { return pausing; }
		bool createDefaultStreamController() override { return offersPanel; }
		std::atomic<int> resets{0};
		bool pausing = true;
		bool offersPanel = true;
	};

	/// Records which recorder was created and for which data.
	struct RecorderLog
	{
		static std::vector<std::string>& created()
		{
			static std::vector<std::string> names;
			return names;
		}
		static bool& sweepThrows()
		{
			static bool value = false;
			return value;
		}
	};

	class FakeStreamRecorder : public Algorithm
	{
	public:
		void compute() override { setStatus(StatusSuccess); }
		static bool createCompatible(const DataList& data, Algorithm** out)
		{
			if (data.empty())
				return false;
			if (out)
			{
				*out = new FakeStreamRecorder();
				RecorderLog::created().push_back("Stream.StreamRecorder");
			}
			return true;
		}
	};

	class FakeSweepRecorder : public Algorithm
	{
	public:
		void compute() override { setStatus(StatusSuccess); }
		static bool createCompatible(const DataList& data, Algorithm** out)
		{
			if (data.empty())
				return false;
			if (out)
			{
				if (RecorderLog::sweepThrows())
					throw std::runtime_error("no probe connected");
				*out = new FakeSweepRecorder();
				RecorderLog::created().push_back("Vexilo.USSweepRecorder");
			}
			return true;
		}
	};

	/// A video file stream whose file reported `fps`.
	class RatedVideoStream : public VideoFileStream
	{
	public:
		explicit RatedVideoStream(double fps)
			: ImageStream("Rated video")
		{
			overrideNominalFps(fps);
		}
	};

	class RecorderFactory : public AlgorithmFactory
	{
	public:
		RecorderFactory()
			: AlgorithmFactory("Stream", false)
		{
			registerAlgorithm<FakeStreamRecorder>("StreamRecorder", "Record Stream");
		}
	};

	class SweepFactory : public AlgorithmFactory
	{
	public:
		SweepFactory()
			: AlgorithmFactory("Vexilo", false)
		{
			registerAlgorithm<FakeSweepRecorder>("USSweepRecorder", "Ultrasound;Sweep Recorder");
		}
	};

	class StreamControllerGui : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			Quellmar::Test::guiApp();
			FactoryRegistry::get().clear();
			RecorderLog::created().clear();
			RecorderLog::sweepThrows() = false;
			window = std::make_unique<MainWindowBase>();
			window->resize(1000, 700);
		}
		void TearDown() override
		{
			panel.reset();
			window.reset();
			QCoreApplication::processEvents();
			FactoryRegistry::get().clear();
		}

		template <typename T, typename... A>
		T* addStream(A&&... args)
		{
			auto stream = std::make_unique<T>(std::forward<A>(args)...);
			T* raw = stream.get();
			window->dataModel()->add(std::move(stream));
			return raw;
		}

		/// A panel over `streams` in the window, initialised as the host does.
		StreamController& makePanel(const std::vector<Stream*>& streams)
		{
			panel = std::make_unique<StreamController>(streams);
			panel->setMainWindow(window.get());
			panel->setDisplayWidget(window->displayWidget());
			panel->init();
			return *panel;
		}

		Ui_StreamControllerWidget& ui() { return *panel->form(); }
		std::string status() { return ui().statusLabel->text().toStdString(); }

		std::unique_ptr<MainWindowBase> window;
		std::unique_ptr<StreamController> panel;
	};
}
using namespace StreamControllerGuiTests;

// The form as built: names, texts and the registration of the panel.
TEST_F(StreamControllerGui, FormAndRegistration)
{
	auto* stream = addStream<ControlStream>();
	makePanel({stream});
	EXPECT_EQ(panel->objectName().toStdString(), "StreamControllerWidget");
	EXPECT_EQ(ui().pauseResumeButton->text().toStdString(), "Pause");
	EXPECT_EQ(ui().startStopButton->text().toStdString(), "Start");
	EXPECT_EQ(ui().openCloseButton->text().toStdString(), "Open");
	EXPECT_EQ(ui().recordButton->text().toStdString(), "Recorder");
	EXPECT_TRUE(ui().statusLabel->font().italic());
	EXPECT_TRUE(panel->supportsToolBar());
	EXPECT_FALSE(ui().pauseResumeButton->icon().isNull());
	EXPECT_FALSE(ui().openCloseButton->icon().isNull());

	FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmControllerFactory>(new StreamAlgorithmControllerFactory()));
	DataList list;
	list.add(stream);
	const std::vector<std::string> names = FactoryRegistry::get().compatibleDataControllers(list);
	ASSERT_FALSE(names.empty());
	EXPECT_EQ(names.front(), "Stream;Stream Controls");
}

// createCompatible: streams themselves and the data object of a data group; other items and
// streams that do not offer the panel are skipped; nothing left: false.
TEST_F(StreamControllerGui, CreateCompatibleTakesStreamsAndGroups)
{
	ControlStream a("a");
	ControlStream hidden("hidden");
	hidden.offersPanel = false;
	auto group = std::make_unique<DataGroup>();
	auto inner = std::make_unique<ControlStream>("inner");
	ControlStream* innerRaw = inner.get();
	group->add(inner.get());
	group->setDesignatedMember(inner.get());
	DataGroup empty;

	EXPECT_FALSE(StreamController::createCompatible(DataList(), nullptr));
	DataList onlyHidden;
	onlyHidden.add(&hidden);
	onlyHidden.add(&empty);
	onlyHidden.add(nullptr);
	EXPECT_FALSE(StreamController::createCompatible(onlyHidden, nullptr));

	DataList list;
	list.add(&hidden);
	list.add(group.get());
	list.add(&a);
	DataController* out = nullptr;
	ASSERT_TRUE(StreamController::createCompatible(list, &out));
	std::unique_ptr<StreamController> made(dynamic_cast<StreamController*>(out));
	ASSERT_TRUE(made);
	EXPECT_EQ(made->streams(), (std::vector<Stream*>{innerRaw, &a}));
	made.reset();
	group->remove(inner.get());
}

// The button table, one row per common state.
TEST_F(StreamControllerGui, ButtonTablePerState)
{
	auto* stream = addStream<ControlStream>();
	makePanel({stream});
	using S = Stream::State;
	struct Row
	{
		S state;
		bool startEnabled;
		const char* startTip;
		bool startChecked;
		bool pauseEnabled;
		const char* pauseTip;
		bool pauseChecked;
		bool openEnabled;
		const char* openTip;
		bool openChecked;
	};
	const Row rows[] = {
		{S::Closed, true, "Start", false, false, "Pause", false, true, "Open", false},
		{S::Opening, false, "Start", false, false, "Pause", false, false, "Close", true},
		{S::Starting, false, "Start", false, false, "Pause", false, false, "Close", true},
		{S::Pausing, false, "Start", false, false, "Pause", false, false, "Close", true},
		{S::Resuming, false, "Start", false, false, "Pause", false, false, "Close", true},
		{S::Stopping, false, "Start", false, false, "Pause", false, false, "Close", true},
		{S::Closing, false, "Start", false, false, "Pause", false, false, "Close", true},
		{S::Open, true, "Start", false, false, "Pause", false, true, "Close", true},
		{S::Running, true, "Stop", true, true, "Pause", false, true, "Close", true},
		{S::Paused, true, "Start", true, true, "Resume", true, true, "Close", true},
	};
	for (const Row& r : rows)
	{
		SCOPED_TRACE(Stream::stateToString(r.state));
		stream->changeState(r.state);
		panel->updateButtonState();
		EXPECT_EQ(status(), Stream::stateToString(r.state));
		EXPECT_EQ(ui().startStopButton->isEnabled(), r.startEnabled);
		EXPECT_EQ(ui().startStopButton->toolTip().toStdString(), r.startTip);
		EXPECT_EQ(ui().startStopButton->isChecked(), r.startChecked);
		EXPECT_EQ(ui().pauseResumeButton->isEnabled(), r.pauseEnabled);
		EXPECT_EQ(ui().pauseResumeButton->toolTip().toStdString(), r.pauseTip);
		EXPECT_EQ(ui().pauseResumeButton->isChecked(), r.pauseChecked);
		EXPECT_EQ(ui().openCloseButton->isEnabled(), r.openEnabled);
		EXPECT_EQ(ui().openCloseButton->toolTip().toStdString(), r.openTip);
		EXPECT_EQ(ui().openCloseButton->isChecked(), r.openChecked);
		EXPECT_TRUE(ui().recordButton->isEnabled());
		EXPECT_GE(ui().statusLabel->minimumWidth(), 1);
	}
	// Setting the checked states started nothing.
	EXPECT_EQ(stream->currentState(), S::Paused);
	stream->changeState(S::Closed);
}

// Mixed states: "multiple" and all disabled; no stream: all disabled, empty status; a stream
// that cannot pause keeps the pause button disabled with its own tooltip even while running.
TEST_F(StreamControllerGui, MultipleNoneAndPausingNotSupported)
{
	auto* a = addStream<ControlStream>("a");
	auto* b = addStream<ControlStream>("b");
	b->pausing = false;
	makePanel({a, b});
	a->changeState(Stream::State::Open);
	b->changeState(Stream::State::Running);
	panel->updateButtonState();
	EXPECT_EQ(status(), "multiple");
	for (QToolButton* button : {ui().startStopButton, ui().pauseResumeButton, ui().openCloseButton, ui().recordButton})
		EXPECT_FALSE(button->isEnabled());

	a->changeState(Stream::State::Running);
	panel->updateButtonState();
	EXPECT_EQ(status(), "Running");
	EXPECT_FALSE(ui().pauseResumeButton->isEnabled());
	EXPECT_EQ(ui().pauseResumeButton->toolTip().toStdString(), "Pausing not supported");
	EXPECT_TRUE(ui().startStopButton->isEnabled());

	panel->onSelectedDataChanged(DataList());
	EXPECT_EQ(status(), "");
	for (QToolButton* button : {ui().startStopButton, ui().pauseResumeButton, ui().openCloseButton, ui().recordButton})
		EXPECT_FALSE(button->isEnabled());
	a->changeState(Stream::State::Closed);
	b->changeState(Stream::State::Closed);
}

// The actions over two streams, and the state-change signals refreshing the panel.
TEST_F(StreamControllerGui, ActionsActOnEveryStream)
{
	auto* a = addStream<ControlStream>("a");
	auto* b = addStream<ControlStream>("b");
	makePanel({a, b});
	using S = Stream::State;
	const auto states = [&](S sa, S sb) {
		return Quellmar::Test::waitFor([&]() { return a->currentState() == sa && b->currentState() == sb; });
	};

	// Open/close with all closed opens both.
	panel->onOpenClose();
	ASSERT_TRUE(states(S::Open, S::Open));
	// Start/stop with one Paused and one Open: the first resumes, the second starts.
	ASSERT_TRUE(a->start());
	a->pauseAsync().wait();
	ASSERT_TRUE(states(S::Paused, S::Open));
	panel->onStartStop();
	ASSERT_TRUE(states(S::Running, S::Running));
	// The buttons follow the state-change signals.
	EXPECT_TRUE(Quellmar::Test::waitFor([&]() { return status() == "Running"; }));
	EXPECT_EQ(ui().startStopButton->toolTip().toStdString(), "Stop");

	// Pause/resume with one Running and one Paused pauses both; with both Paused resumes both.
	a->pauseAsync().wait();
	panel->onPauseResume();
	ASSERT_TRUE(states(S::Paused, S::Paused));
	panel->onPauseResume();
	ASSERT_TRUE(states(S::Running, S::Running));

	// Start/stop with both Running stops both and resets each.
	panel->onStartStop();
	ASSERT_TRUE(states(S::Open, S::Open));
	EXPECT_EQ(a->resets.load(), 1);
	EXPECT_EQ(b->resets.load(), 1);

	// Open/close with one Closed and one Running closes both.
	a->closeAsync().wait();
	ASSERT_TRUE(b->start());
	ASSERT_TRUE(states(S::Closed, S::Running));
	panel->onOpenClose();
	ASSERT_TRUE(states(S::Closed, S::Closed));
}

// Refusals, with their exact texts at error level and an empty category; no request is made.
TEST_F(StreamControllerGui, RefusalsAreLoggedAndRequestNothing)
{
	auto* a = addStream<ControlStream>("a");
	auto* b = addStream<ControlStream>("b");
	makePanel({a, b});
	Quellmar::Test::LogCapture log;

	b->changeState(Stream::State::Starting);
	panel->onStartStop();
	panel->onPauseResume();
	panel->onOpenClose();
	EXPECT_EQ(log.count(Log::Error, "", "Can't start/stop stream during a state transition"), 1);
	EXPECT_EQ(log.count(Log::Error, "", "Can't pause/resume stream during a state transition"), 1);
	EXPECT_EQ(log.count(Log::Error, "", "Can't open/close stream during a state transition"), 1);
	EXPECT_EQ(a->currentState(), Stream::State::Closed);

	b->changeState(Stream::State::Open);
	panel->onPauseResume();
	EXPECT_EQ(log.count(Log::Error, "", "Can't pause/resume a stream which is not running or paused"), 1);
	EXPECT_EQ(a->currentState(), Stream::State::Closed);
	EXPECT_EQ(b->currentState(), Stream::State::Open);
	b->changeState(Stream::State::Closed);
}

// Record: a 2D ultrasound stream tries the sweep recorder first; without it (or when it throws)
// the stream recorder is made; a tracking stream gets the stream recorder directly; with
// neither the panel says so. The main window takes the recorder.
TEST_F(StreamControllerGui, RecordFindsRecordersByName)
{
	auto* us = addStream<ControlStream>("ultrasound");
	us->setStreamModality(Data::Modality::Ultrasound);
	auto* tracking = addStream<Quellmar::Test::TestTrackingStream>("tracking");
	Quellmar::Test::LogCapture log;

	makePanel({us});
	panel->onRecord();
	EXPECT_EQ(log.count(Log::Error, "", "Could not create stream recording algorithm!"), 1);
	EXPECT_TRUE(window->algorithms().empty());

	FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmFactory>(new RecorderFactory()));
	panel->onRecord();
	EXPECT_EQ(RecorderLog::created(), (std::vector<std::string>{"Stream.StreamRecorder"}));
	EXPECT_EQ(window->algorithms().size(), 1u);

	FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmFactory>(new SweepFactory()));
	RecorderLog::created().clear();
	panel->onRecord();
	EXPECT_EQ(RecorderLog::created(), (std::vector<std::string>{"Vexilo.USSweepRecorder"}));

	RecorderLog::created().clear();
	RecorderLog::sweepThrows() = true;
	panel->onRecord();
	EXPECT_EQ(RecorderLog::created(), (std::vector<std::string>{"Stream.StreamRecorder"}));
	RecorderLog::sweepThrows() = false;

	RecorderLog::created().clear();
	DataList trackingOnly;
	trackingOnly.add(tracking);
	panel->onSelectedDataChanged(trackingOnly);
	panel->onRecord();
	EXPECT_EQ(RecorderLog::created(), (std::vector<std::string>{"Stream.StreamRecorder"}));
	EXPECT_EQ(window->algorithms().size(), 4u);
}

// The quality bars: names, "(M):" on the main instrument, live only while running, recent and
// active; a stream without packets adds no bars and the next stream's start at its index; the
// prefix moves with the main instrument.
TEST_F(StreamControllerGui, QualityBars)
{
	auto* silent = addStream<Quellmar::Test::TestTrackingStream>("silent");
	silent->addInstruments(2, "s");
	auto* t1 = addStream<Quellmar::Test::TestTrackingStream>("t1");
	t1->addInstruments(2, "a");
	auto* t2 = addStream<Quellmar::Test::TestTrackingStream>("t2");
	t2->addInstruments(1, "b");
	t1->setMainInstrumentById("a0");
	t2->setMainInstrumentById("b0");
	makePanel({silent, t1, t2});
	ASSERT_TRUE(t1->start());
	ASSERT_TRUE(t2->start());

	// Overlays exist in every view, shown for tracking streams.
	const std::vector<GUI::QualityBarOverlay*> overlays = panel->allTrackingQualityOverlays();
	ASSERT_EQ(overlays.size(), window->displayWidget()->views(0).size());
	for (GUI::QualityBarOverlay* overlay : overlays)
		EXPECT_TRUE(overlay->isVisible());

	t1->store().update("a1", Eigen::Matrix4d::Identity(), 0.5, 1, 0);
	t1->store().setActive("a1", false);
	t1->emitSignals(InstrumentModification::DataChanged);
	t2->emitSignals(InstrumentModification::DataChanged);
	EXPECT_TRUE(Quellmar::Test::waitFor([&]() { return overlays[0]->scalarBar().numBars() == 3; }));
	QCoreApplication::processEvents();
	for (GUI::QualityBarOverlay* overlay : overlays)
	{
		const GlScalarBarOverlay& bar = overlay->scalarBar();
		ASSERT_EQ(bar.numBars(), 3);
		EXPECT_EQ(bar.bar(0)->label, "(M):Instrument 0");
		EXPECT_EQ(bar.bar(1)->label, "Instrument 1");
		EXPECT_EQ(bar.bar(2)->label, "(M):Instrument 0");
		EXPECT_TRUE(bar.bar(0)->live);
		EXPECT_FALSE(bar.bar(1)->live);   // inactive
		EXPECT_DOUBLE_EQ(bar.bar(1)->value, 0.5);
		EXPECT_TRUE(bar.bar(2)->live);
	}

	// The main instrument changes: the prefix moves with the next update.
	t1->setMainInstrumentById("a1");
	t1->emitSignals(InstrumentModification::DataChanged);
	EXPECT_TRUE(Quellmar::Test::waitFor([&]() { return overlays[0]->scalarBar().bar(1) && overlays[0]->scalarBar().bar(1)->label == "(M):Instrument 1"; }));
	EXPECT_EQ(overlays[0]->scalarBar().bar(0)->label, "Instrument 0");

	// Not running: nothing is live.
	t2->stopAsync().wait();
	EXPECT_TRUE(Quellmar::Test::waitFor([&]() { return !overlays[0]->scalarBar().bar(2)->live; }));
	t1->closeAsync().wait();
	t2->closeAsync().wait();
}

// A packet older than the inactivity time-out is not live, though the stream runs; a stored
// time-out below 1 is taken as 1.
TEST_F(StreamControllerGui, OldPacketsAreNotLive)
{
	auto* t = addStream<Quellmar::Test::TestTrackingStream>("t");
	t->addInstruments(1);
	makePanel({t});
	ASSERT_TRUE(t->start());
	auto old = std::make_shared<TrackingStreamData>(t, t->instruments());
	const auto now = std::chrono::system_clock::now();
	old->setTimestampArrival(now - std::chrono::milliseconds(panel->inactivityTimeoutMs() + 500));
	t->signalNewData.emitSignal(old);
	GUI::QualityBarOverlay* overlay = panel->allTrackingQualityOverlays().front();
	ASSERT_TRUE(Quellmar::Test::waitFor([&]() { return overlay->scalarBar().numBars() == 1; }));
	EXPECT_FALSE(overlay->scalarBar().bar(0)->live);

	auto fresh = std::make_shared<TrackingStreamData>(t, t->instruments());
	fresh->setTimestampArrival(std::chrono::system_clock::now());
	t->signalNewData.emitSignal(fresh);
	EXPECT_TRUE(Quellmar::Test::waitFor([&]() { return overlay->scalarBar().bar(0)->live; }));
	t->closeAsync().wait();
}

// A 1 kHz producer posts one overlay update at a time, and the bars still show its newest
// packet; changing the selection meanwhile is safe.
TEST_F(StreamControllerGui, FastProducerDoesNotFloodTheGuiThread)
{
	auto* t = addStream<Quellmar::Test::TestTrackingStream>("fast");
	t->addInstruments(2);
	auto* other = addStream<ControlStream>("other");
	makePanel({t});
	ASSERT_TRUE(t->start());
	t->startProducing(1000.0);
	ASSERT_TRUE(t->waitForPackets(200));
	DataList both;
	both.add(t);
	both.add(other);
	DataList one;
	one.add(t);
	for (int i = 0; i < 20; ++i)
	{
		panel->onSelectedDataChanged(i % 2 ? one : both);
		QCoreApplication::processEvents();
	}
	panel->onSelectedDataChanged(one);
	const std::uint64_t before = t->packetsProduced();
	ASSERT_TRUE(t->waitForPackets(before + 300));
	QCoreApplication::processEvents();
	const int updates = panel->qualityOverlayUpdates();
	t->stopProducing();
	// Far fewer updates than packets: pending calls coalesce.
	EXPECT_LT(updates, static_cast<int>(t->packetsProduced()));
	// The newest packet is what the bars show.
	QCoreApplication::processEvents();
	Quellmar::Test::waitFor([]() { return false; }, 50ms);
	const auto last = t->lastPacket();
	ASSERT_TRUE(last);
	GUI::QualityBarOverlay* overlay = panel->allTrackingQualityOverlays().front();
	ASSERT_EQ(overlay->scalarBar().numBars(), 2);
	EXPECT_DOUBLE_EQ(overlay->scalarBar().bar(0)->value, last->instruments()[0].quality);
	t->closeAsync().wait();
}

// Streams leaving: removed from the data model, the stream leaves the list and its packet is
// forgotten; destroyed outside the data model, it leaves through its own deletion signal. A
// stream added later refreshes the buttons without being controlled.
TEST_F(StreamControllerGui, StreamsLeavingAndJoining)
{
	auto* t = addStream<Quellmar::Test::TestTrackingStream>("t");
	t->addInstruments(1);
	auto outside = std::make_unique<ControlStream>("outside");
	makePanel({t, outside.get()});
	ASSERT_TRUE(t->start());
	t->emitSignals(InstrumentModification::DataChanged);
	GUI::QualityBarOverlay* overlay = panel->allTrackingQualityOverlays().front();
	ASSERT_TRUE(Quellmar::Test::waitFor([&]() { return overlay->scalarBar().numBars() == 1; }));

	EXPECT_EQ(panel->storedPacketCount(), 1u);
	EXPECT_EQ(panel->storedMainInstrumentCount(), 1u);
	t->closeAsync().wait();
	ASSERT_TRUE(window->dataModel()->remove(t));
	EXPECT_EQ(panel->streams(), (std::vector<Stream*>{outside.get()}));
	// Nothing of it is kept: a new stream at the same address would show no old packet.
	EXPECT_EQ(panel->storedPacketCount(), 0u);
	EXPECT_EQ(panel->storedMainInstrumentCount(), 0u);
	outside.reset();
	EXPECT_TRUE(panel->streams().empty());
	EXPECT_EQ(status(), "");

	// A new tracking stream (possibly at the same address) shows no old packet.
	auto* fresh = addStream<Quellmar::Test::TestTrackingStream>("fresh");
	fresh->addInstruments(3);
	DataList list;
	list.add(fresh);
	panel->onSelectedDataChanged(list);
	ASSERT_TRUE(fresh->start());
	fresh->emitSignals(InstrumentModification::DataChanged);
	EXPECT_TRUE(Quellmar::Test::waitFor([&]() { return overlay->scalarBar().numBars() == 3; }));

	// Added later, not controlled: its state changes still refresh the panel.
	auto* late = addStream<ControlStream>("late");
	EXPECT_EQ(panel->streams().size(), 1u);
	fresh->stopAsync().wait();
	QCoreApplication::processEvents();
	EXPECT_EQ(status(), "Open");
	late->openAsync().wait();
	fresh->closeAsync().wait();
	late->closeAsync().wait();
}

// Page step of the frame-selection scroll bar: 10 for anything but a single video file stream,
// and back to 10 when the panel goes; the panel's bars leave the views and pixel information
// overlays are visible again.
TEST_F(StreamControllerGui, PageStepAndDestructionRestoreTheViews)
{
	auto* t = addStream<Quellmar::Test::TestTrackingStream>("t");
	GUI::View* view = window->displayWidget()->views(0).front();
	auto info = std::make_unique<GUI::PixelInfoOverlay>();
	GUI::PixelInfoOverlay* infoRaw = info.get();
	view->addOverlay(std::move(info));
	QScrollBar* bar = window->selectionWidget()->scrollBar();
	bar->setPageStep(3);

	makePanel({t});
	EXPECT_EQ(bar->pageStep(), 10);
	EXPECT_EQ(StreamController::pageStepFor({t}), 10);
	EXPECT_EQ(StreamController::pageStepFor({}), 10);
	RatedVideoStream video25(25.0);
	RatedVideoStream video2997(29.97);
	EXPECT_EQ(StreamController::pageStepFor({&video25}), 25);
	EXPECT_EQ(StreamController::pageStepFor({&video2997}), 30);
	EXPECT_EQ(StreamController::pageStepFor({&video25, t}), 10);
	DataList videoOnly;
	videoOnly.add(&video25);
	panel->onSelectedDataChanged(videoOnly);
	EXPECT_EQ(bar->pageStep(), 25);
	DataList trackingOnly;
	trackingOnly.add(t);
	panel->onSelectedDataChanged(trackingOnly);
	EXPECT_EQ(bar->pageStep(), 10);
	EXPECT_FALSE(infoRaw->isVisible());
	ASSERT_TRUE(panel->trackingQualityOverlay(view, false));

	bar->setPageStep(25);
	panel.reset();
	EXPECT_EQ(bar->pageStep(), 10);
	EXPECT_TRUE(infoRaw->isVisible());
	for (GUI::View* v : window->displayWidget()->views(0))
		for (GUI::ViewOverlay* o : v->overlays())
			EXPECT_FALSE(dynamic_cast<GUI::QualityBarOverlay*>(o));
}
