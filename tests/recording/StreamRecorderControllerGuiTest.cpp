// The recorder panel offscreen, driven as a user would: widgets per stream kinds, limits and
// compression, Record/Stop, the recordings kept in the data panel, the main instrument's button,
// the directory dialog, and the refreshes a 1 kHz tracking stream causes.
#include "host/algorithm/DataModel.h"
#include "host/core/DataList.h"
#include "host/core/Properties.h"
#include "host/core/QtHelpers.h"
#include "host/core/SignalConnection.h"
#include "host/gui/MainWindowBase.h"
#include "host/image/ImageDescriptor.h"
#include "host/image/MemImage.h"
#include "host/image/PixelType.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "plugin/StreamAlgorithmControllerFactory.h"
#include "recording/StreamRecorderAlgorithm.h"
#include "recording/StreamRecorderController.h"
#include "recording/TrackingStreamRecorder.h"
#include "stream/ImageStream.h"
#include "stream/ImageStreamData.h"
#include "support/GuiTestApp.h"
#include "support/LogCapture.h"
#include "support/PassiveStream.h"
#include "support/TestWait.h"
#include "support/TrackingTestStream.h"
#include "ui_StreamRecorderController.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Quellmar::StreamRecorderControllerTests
{
	using Test::LogCapture;
	using Test::TestTrackingStream;

	// The log counts below filter on this category as well as on the text, so it has to match the
	// one the panel logs under.
	const char* const kCategory = "Stream.StreamRecorderController";

	// A stream without a thread of its own: one call to send() emits one frame, so a test knows
	// exactly how many frames a recording was offered.
	class Frames : public Test::PassiveStream<ImageStream>
	{
	public:
		Frames() : PassiveStream<ImageStream>("Panel frames") {}
		void send(int n)
		{
			auto image = std::make_shared<SharedImage>(ImageDescriptor(PixelTypes::UByte, 8, 8));
			auto data = std::make_shared<ImageStreamData>(this);
			data->setImages({image});
			// The number just shifts the arrival time, so send(3) is stamped 1003. Numbering may
			// start again at 0 for the next recording.
			data->setTimestampArrival(1000 + static_cast<unsigned long long>(n));
			signalNewData.emitSignal(data);
		}
	};

	/// Emits one packet whose main instrument has these flags.
	void sendFlags(TestTrackingStream& stream, int flags, std::uint64_t n)
	{
		// The same flags go to all instruments, so it does not matter which one is the main one.
		// The changes are merged first and announced once, which makes this a single packet.
		// Callers count n upwards to keep the timestamps rising.
		Flags<InstrumentModification> changed;
		for (const TrackingInstrument& instrument : stream.instruments())
			changed |= stream.store().update(instrument.id.ID(), Eigen::Matrix4d::Identity(), 0.9, 1000 + n, flags);
		stream.emitSignals(changed);
	}

	/// A main window, streams of the asked kinds, the algorithm and its panel, torn down in order.
	class StreamRecorderControllerGui : public ::testing::Test
	{
	protected:
		// The application object has to exist before the first widget, hence guiApp() ahead of the
		// main window.
		void SetUp() override
		{
			Quellmar::Test::guiApp();
			ASSERT_TRUE(dir.isValid());
			window = std::make_unique<MainWindowBase>();
		}
		// Users go before what they use: the panel before its algorithm, the algorithm before its
		// streams. The window goes last because a panel closed during a recording still hands that
		// recording to the window's data model. The dialog answerer is set through a static
		// function and would otherwise carry over into the next test.
		void TearDown() override
		{
			QtHelpers::setFileDialogAnswerer({});
			panel.reset();
			algorithm.reset();
			images.reset();
			tracking.reset();
			window.reset();
		}
		// Builds the chain from streams to algorithm to panel. The settings are made before
		// init(), so the form starts from them. An existing panel has to be gone before a second
		// call, because replacing the algorithm destroys the old one.
		void make(bool withImages, bool withTracking, bool storage = false)
		{
			std::vector<Data*> streams;
			if (withImages)
			{
				images = std::make_unique<Frames>();
				streams.push_back(images.get());
			}
			if (withTracking)
			{
				tracking = std::make_unique<TestTrackingStream>();
				tracking->addInstruments(2);
				streams.push_back(tracking.get());
			}
			Algorithm* created = nullptr;
			ASSERT_TRUE(StreamRecorderAlgorithm::createCompatible(DataList(streams), &created));
			algorithm.reset(static_cast<StreamRecorderAlgorithm*>(created));
			algorithm->setSaveToFile(storage);
			algorithm->setSavePath(dir.path().toStdString());
			// With a threshold of zero, the quality of 0.9 that sendFlags() reports is no reason
			// to drop a sample.
			algorithm->setTrackingQualityThreshold(0.0);
			panel = std::make_unique<WholePanel<StreamRecorderController>>(algorithm.get());
			panel->setMainWindow(window.get());
			panel->init();
		}
		Ui_StreamRecorderController& form() { return panel->form(); }
		/// One recording through the Record/Stop button with `frames` frames.
		void recordThroughThePanel(int frames)
		{
			// The same button starts and stops, so the recorder has to be idle on entry, and
			// make() must have created the image stream.
			form().pushButton_startStop->click();
			for (int n = 0; n < frames; ++n)
				images->send(n);
			form().pushButton_startStop->click();
		}
		// The pointers are borrowed: the window's data model owns the recordings, and removing one
		// there makes its pointer invalid.
		std::vector<Data*> modelItems() const { return window->dataModel()->dataList().items(); }

		// The members are declared in the reverse of their order of destruction. The folder comes
		// first and is therefore removed last, after anything that might still write into it.
		QTemporaryDir dir;
		std::unique_ptr<MainWindowBase> window;
		std::unique_ptr<Frames> images;
		std::unique_ptr<TestTrackingStream> tracking;
		std::unique_ptr<StreamRecorderAlgorithm> algorithm;
		std::unique_ptr<StreamRecorderController> panel;
	};

	TEST_F(StreamRecorderControllerGui, TheFormAndWhatItHidesPerStreamKinds)
	{
		// One row names the streams to create and the groups of widgets that should then be
		// visible. The combination mode is expected only where both kinds are present.
		struct Case
		{
			bool images;
			bool tracking;
			bool trackingShown;
			bool imagesShown;
			bool combinationShown;
		};
		for (const Case& c : {Case{true, false, false, true, false}, Case{false, true, true, false, false}, Case{true, true, true, true, true}})
		{
			// make() sets only the streams it is asked for, so one left from the previous row
			// would stay. The panel is released first because it works on the algorithm.
			panel.reset();
			algorithm.reset();
			images.reset();
			tracking.reset();
			make(c.images, c.tracking);
			// isVisible() is true only if the parents are shown as well, so without this call all
			// the visibility checks would read false.
			panel->show();
			auto& f = form();
			EXPECT_EQ(f.counterTrackingData->isVisible(), c.trackingShown);
			EXPECT_EQ(f.trackingLimitSpinBox->isVisible(), c.trackingShown);
			EXPECT_EQ(f.comboBoxTrackingInstrument->isVisible(), c.trackingShown);
			EXPECT_EQ(f.checkBoxAllInstruments->isVisible(), c.trackingShown);
			EXPECT_EQ(f.counterFrames->isVisible(), c.imagesShown);
			EXPECT_EQ(f.groupBox_liveStreamRecording->isVisible(), c.imagesShown);
			EXPECT_EQ(f.checkBox_compress->isVisible(), c.imagesShown);
			EXPECT_EQ(f.comboBoxCombinationMode->isVisible(), c.combinationShown);
			EXPECT_FALSE(f.groupBox_stopOnImageSizeChanged->isVisible());
		}
		// Fetched again because the loop's reference was local to it. This is the form of the last
		// row, the panel with both kinds of stream.
		auto& f = form();
		EXPECT_EQ(panel->objectName(), "StreamRecorderController");
		// Limits that are off show the form's values, ready to be switched on.
		EXPECT_FALSE(f.frameLimitCheckBox->isChecked());
		EXPECT_EQ(f.frameLimitSpinBox->value(), 100);
		EXPECT_EQ(f.memoryLimitDoubleSpinBox->value(), 95.0);
		EXPECT_EQ(f.timeLimitDoubleSpinBox->value(), 5.0);
		EXPECT_EQ(f.fileSizeLimitSpinBox->value(), 1024);
		EXPECT_EQ(f.frameLimitSpinBox->maximum(), 9999);
		// The limit is entered in MB, so this maximum is 262144 / 1024 = 256 GB.
		EXPECT_EQ(f.fileSizeLimitSpinBox->maximum(), 262144);
		EXPECT_EQ(f.fileSizeLimitSpinBox->suffix(), " MB");
		EXPECT_EQ(f.memoryLimitDoubleSpinBox->suffix(), "%");
		EXPECT_EQ(f.timeLimitDoubleSpinBox->suffix(), " s");
		EXPECT_EQ(f.memoryLimitCheckBox->toolTip(), "Maximum amount of memory to use as percentage of available memory");
		EXPECT_EQ(f.counterTime->text(), "0.00 s");
		EXPECT_EQ(f.counterFileSize->text(), "0.0 MB");
		EXPECT_EQ(f.counterMemory->text(), "0.00%");
		EXPECT_EQ(f.comboBoxCombinationMode->count(), 4);
		EXPECT_EQ(f.comboBoxCombinationMode->itemText(1), "all");
		EXPECT_EQ(f.comboBoxCombinationMode->currentIndex(), 1);
		EXPECT_EQ(f.spinBox_nDataKeep->specialValueText(), "All");
		EXPECT_EQ(f.spinBox_framesInMemory->specialValueText(), "all");
		EXPECT_EQ(f.comboBoxTimestampImages->currentText(), "Arrival");
		// These are the two instruments that make() added to the tracking stream.
		EXPECT_EQ(f.comboBoxTrackingInstrument->count(), 2);
		EXPECT_FALSE(f.pushButton_startStop->icon().isNull());
	}

	TEST_F(StreamRecorderControllerGui, WidgetsWriteTheAlgorithmAtOnce)
	{
		// Built by hand, because the limits have to be set before the panel reads them, and make()
		// creates both in one go.
		images = std::make_unique<Frames>();
		{
			// Active limits are shown.
			Algorithm* created = nullptr;
			StreamRecorderAlgorithm::createCompatible(DataList({images.get()}), &created);
			std::unique_ptr<StreamRecorderAlgorithm> limited(static_cast<StreamRecorderAlgorithm*>(created));
			// The form uses other units: a memory share of 0.5 appears as 50 %, and 3 << 20 =
			// 3145728 bytes appear as 3 MB. The tracking limit of 0 means off, so its box stays
			// unticked.
			limited->setLimits(2.5, 0.5, 7, 0, std::uint64_t(3) << 20);
			WholePanel<StreamRecorderController> limitedPanel(limited.get());
			limitedPanel.init();
			auto& f = limitedPanel.form();
			EXPECT_TRUE(f.timeLimitCheckBox->isChecked());
			EXPECT_EQ(f.timeLimitDoubleSpinBox->value(), 2.5);
			EXPECT_EQ(f.memoryLimitDoubleSpinBox->value(), 50.0);
			EXPECT_EQ(f.frameLimitSpinBox->value(), 7);
			EXPECT_EQ(f.fileSizeLimitSpinBox->value(), 3);
			EXPECT_FALSE(f.trackingLimitCheckBox->isChecked());
		}
		// The algorithm that used this stream ended with the block above, so the stream can go and
		// make() starts afresh.
		images.reset();
		make(true, false);
		auto& f = form();
		f.frameLimitSpinBox->setValue(100);
		f.frameLimitCheckBox->setChecked(true);
		EXPECT_EQ(algorithm->imageSamplesLimit(), 100);
		// Unticking writes 0 to the algorithm, the value that stands for no limit.
		f.frameLimitCheckBox->setChecked(false);
		EXPECT_EQ(algorithm->imageSamplesLimit(), 0);

		f.checkBox_compress->setChecked(true);
		EXPECT_TRUE(algorithm->compressSave());
		int compressSignals = 0;
		// Connected after the test itself has ticked the box, so the counter sees just what the
		// panel does to it from here on.
		QObject::connect(f.checkBox_compress, &QCheckBox::toggled, [&] { ++compressSignals; });
		f.fileSizeLimitSpinBox->setValue(1024);
		f.fileSizeLimitCheckBox->setChecked(true);
		// 1024 MB times 1048576 bytes is 1073741824.
		EXPECT_EQ(algorithm->recordedBytesLimit(), 1073741824u);
		EXPECT_FALSE(algorithm->compressSave()) << "a limit switches compression off";
		EXPECT_FALSE(f.checkBox_compress->isChecked());
		EXPECT_EQ(compressSignals, 0) << "unchecked silently";

		f.comboBoxTimestampImages->setCurrentIndex(0);
		EXPECT_TRUE(algorithm->imageTimeUseDevice());
		// The entry -1 reaches the algorithm as 0, while an ordinary count such as 3 passes
		// through unchanged.
		f.spinBox_nDataKeep->setValue(-1);
		EXPECT_EQ(algorithm->numberOfDataToKeep(), 0);
		f.spinBox_nDataKeep->setValue(3);
		EXPECT_EQ(algorithm->numberOfDataToKeep(), 3);

		// From here to the end of the test this name means a table row and hides the stream class.
		// A row holds the value entered, the suffix expected after it and the step of the spin
		// box. The step is 1 at -1, so that one step up leads to 0 and not to 99; the order of the
		// rows makes it change from 100 to 1 and back.
		struct Frames
		{
			int value;
			const char* label;
			int step;
		};
		for (const Frames& c : {Frames{1, "frame in memory.", 100}, Frames{-1, "frames in memory.", 1}, Frames{200, "frames in memory.", 100}})
		{
			f.spinBox_framesInMemory->setValue(c.value);
			EXPECT_EQ(f.label_framesInMemorySuffix->text(), c.label) << c.value;
			EXPECT_EQ(f.spinBox_framesInMemory->singleStep(), c.step) << c.value;
			EXPECT_EQ(algorithm->saveStreamingFramesKeptInMemory(), c.value);
		}

		// The folder dialog's answer goes into the line edit and the algorithm; a cancel changes nothing.
		const std::string chosen = dir.path().toStdString() + "/chosen";
		ASSERT_TRUE(QDir().mkpath(QString::fromStdString(chosen)));
		f.groupBox_saveSweeps->setChecked(true);   // its widgets are disabled while it is off
		EXPECT_TRUE(algorithm->saveToFile());
		// Answers in place of the modal dialog, which would otherwise wait for a user. The request
		// is checked on the way, to show that the panel asks for a folder under the right caption.
		QtHelpers::setFileDialogAnswerer([&](const QtHelpers::FileDialogRequest& request) {
			EXPECT_TRUE(request.folder);
			EXPECT_EQ(request.caption, "Saving Directory");
			return QString::fromStdString(chosen);
		});
		f.pushButton_saveDir->click();
		EXPECT_EQ(f.lineEdit_saveDirectory->text().toStdString(), chosen);
		EXPECT_EQ(algorithm->savePath(), chosen);
		QtHelpers::setFileDialogAnswerer([](const QtHelpers::FileDialogRequest&) { return QString(); });
		f.pushButton_saveDir->click();
		EXPECT_EQ(algorithm->savePath(), chosen);
	}

	TEST_F(StreamRecorderControllerGui, RecordAndStopLockTheSettingsAndKeepTheNewestRecordings)
	{
		make(true, false, true);
		auto& f = form();
		// Keeping two recordings lets the third one below push out the first.
		f.spinBox_nDataKeep->setValue(2);
		// Without background saving, the result of a recording can be checked right after the
		// click that stops it.
		f.checkBoxSaveAsync->setChecked(false);
		f.groupBox_liveStreamRecording->setChecked(false);
		f.comboBoxCaptureMode->setCurrentIndex(1);
		// The panel is not shown in this test, so isVisible() would be false; isVisibleTo() tells
		// whether the button would appear together with the panel.
		EXPECT_TRUE(f.pushButtonCaptureNextSample->isVisibleTo(panel.get()));

		f.pushButton_startStop->click();
		EXPECT_TRUE(algorithm->isRecording());
		EXPECT_TRUE(f.pushButton_startStop->isChecked());
		EXPECT_EQ(f.pushButton_startStop->text(), "Stop");
		// Settings are locked during a recording, whereas the button for the next sample works
		// only then; the checks after the stop expect the exact opposite.
		for (QWidget* w : std::initializer_list<QWidget*>{f.frameLimitCheckBox, f.timeLimitDoubleSpinBox, f.comboBoxCaptureMode,
				 f.comboBoxTimestampImages, f.lineEdit_saveDirectory, f.checkBoxSaveAsync, f.groupBox_liveStreamRecording})
			EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
		EXPECT_TRUE(f.pushButtonCaptureNextSample->isEnabled());
		// Frame 0 comes before the request and is ignored, frame 1 answers it, and frame 2 arrives
		// with no request open. One frame out of three is recorded.
		images->send(0);
		f.pushButtonCaptureNextSample->click();
		images->send(1);
		images->send(2);
		f.pushButton_startStop->click();
		EXPECT_FALSE(algorithm->isRecording());
		EXPECT_EQ(f.pushButton_startStop->text(), "Record");
		EXPECT_TRUE(f.frameLimitCheckBox->isEnabled());
		EXPECT_FALSE(f.pushButtonCaptureNextSample->isEnabled());
		ASSERT_EQ(panel->shownData().size(), 1u);
		EXPECT_EQ(static_cast<SharedImageSet*>(panel->shownData().front())->size(), 1) << "only the requested frame";

		// Back to recording without requests. The three recordings now have 1, 2 and 3 frames, and
		// with two kept, those of 2 and 3 remain, oldest first.
		f.comboBoxCaptureMode->setCurrentIndex(0);
		recordThroughThePanel(2);
		recordThroughThePanel(3);
		ASSERT_EQ(panel->shownData().size(), 2u);
		EXPECT_EQ(modelItems().size(), 2u) << "the oldest recording left the data panel";
		EXPECT_EQ(static_cast<SharedImageSet*>(panel->shownData().front())->size(), 2);
		EXPECT_EQ(static_cast<SharedImageSet*>(panel->shownData().back())->size(), 3);

		// A recording of nothing adds nothing.
		LogCapture log;
		// The button is pressed twice with no frame in between. The log capture starts just
		// before, so the warning counted belongs to this recording.
		recordThroughThePanel(0);
		EXPECT_EQ(log.count(Log::Warning, kCategory, "No frame was recorded! Make sure the image stream is not paused."), 1);
		EXPECT_EQ(modelItems().size(), 2u);
	}

	TEST_F(StreamRecorderControllerGui, RecordingsThatExistNowhereElseStayInTheDataPanel)
	{
		make(true, false, false);
		auto& f = form();
		// With none to keep, a recording stays in the data panel only for lack of a copy on disk,
		// which is what the steps below vary.
		f.spinBox_nDataKeep->setValue(0);
		LogCapture log;
		recordThroughThePanel(2);
		EXPECT_EQ(log.count(Log::Warning, kCategory, "Automatic storage is off; the recording is kept in the data panel"), 1);
		EXPECT_EQ(modelItems().size(), 1u);

		// Storage on, into a folder that cannot be made: not saved, so kept.
		const std::string file = dir.path().toStdString() + "/plain-file";
		// A regular file now stands where a parent folder would be needed, so the path below it
		// cannot be created. The temporary stream closes at the end of the statement, before the
		// recording starts.
		std::ofstream(file) << "x";
		f.groupBox_saveSweeps->setChecked(true);
		f.lineEdit_saveDirectory->setText(QString::fromStdString(file + "/below"));
		recordThroughThePanel(2);
		EXPECT_EQ(log.count(Log::Warning, kCategory, "The recording could not be saved; it is kept in the data panel"), 1);
		EXPECT_EQ(modelItems().size(), 2u);

		// Saved, it leaves memory: it is on disk.
		f.lineEdit_saveDirectory->setText(dir.path());
		// The count stays at 2: the unsaved and the failed recording are still there, and this
		// third one was written to disk.
		recordThroughThePanel(2);
		EXPECT_EQ(modelItems().size(), 2u);
	}

	TEST_F(StreamRecorderControllerGui, ClosingThePanelWhileRecordingKeepsTheRecording)
	{
		make(true, false, false);
		form().pushButton_startStop->click();
		images->send(0);
		images->send(1);
		LogCapture log;
		// Destroying the panel has to end the recording and hand it over. The algorithm and the
		// window live on, so both can still be checked afterwards.
		panel.reset();
		EXPECT_FALSE(algorithm->isRecording());
		EXPECT_EQ(log.count(Log::Warning, kCategory, "The panel was closed while recording; the recording is kept in the data panel"), 1);
		ASSERT_EQ(modelItems().size(), 1u);
		EXPECT_EQ(static_cast<SharedImageSet*>(modelItems()[0])->size(), 2);
	}

	TEST_F(StreamRecorderControllerGui, DeletingARecordingThatIsBeingSavedWaitsForTheSave)
	{
		make(true, false, true);
		auto set = std::make_unique<SharedImageSet>();
		// 200 frames of 640 x 480 bytes are 61440000 bytes, enough to give the save a noticeable
		// duration.
		for (int i = 0; i < 200; ++i)
			set->add(std::make_shared<SharedImage>(ImageDescriptor(PixelTypes::UByte, 640, 480)));
		// The data model takes ownership of the set; the plain pointer kept here is valid until
		// remove().
		Data* raw = window->dataModel()->add(OwningDataList(std::unique_ptr<Data>(set.release()))).items()[0];
		LogCapture log;
		std::future<void> saving = algorithm->saveRecordedDataAsync(DataList({raw}), {dir.path().toStdString() + "/big.qlm"});
		// Ends when the save is seen running or has already finished, since a fast disk may be
		// done before the first look.
		ASSERT_TRUE(Quellmar::Test::waitFor([&] { return algorithm->isDataBeingSaved(raw) || saving.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
		// Asked before the removal, after which the pointer no longer refers to a living object.
		const bool wasSaving = algorithm->isDataBeingSaved(raw);
		window->dataModel()->remove(raw);
		// A zero timeout polls without waiting, so a ready result means that the save had finished
		// by the time remove() returned.
		EXPECT_EQ(saving.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the removal waited for the save";
		if (wasSaving)
		{
			EXPECT_GE(log.count(Log::Info, kCategory, "Waiting for saving task to be complete..."), 1);
		}
	}

	TEST_F(StreamRecorderControllerGui, AQuickPressOfTheMainInstrumentsButtonTogglesTheRecording)
	{
		make(false, true);
		// A packet with the button up sets the starting state, so that the next one is seen as a
		// press.
		sendFlags(*tracking, 0, 0);
		sendFlags(*tracking, 1, 1);   // pressed
		// Both presses are one unit long in packet timestamps, 1001 to 1002 and 1003 to 1004. Only
		// the real time slept tells them apart, so the sleeps cannot be replaced by larger stamps.
		std::this_thread::sleep_for(std::chrono::milliseconds(300));   // the length of the press under test
		sendFlags(*tracking, 0, 2);   // released
		EXPECT_TRUE(Quellmar::Test::waitFor([&] { return algorithm->isRecording(); }));

		sendFlags(*tracking, 1, 3);
		std::this_thread::sleep_for(std::chrono::milliseconds(650));   // too long a press
		sendFlags(*tracking, 0, 4);
		// There is no event to wait for when nothing should happen, so several passes of the event
		// loop give a wrongly queued toggle the chance to arrive.
		for (int i = 0; i < 20; ++i)
			QCoreApplication::processEvents();
		EXPECT_TRUE(algorithm->isRecording()) << "a long press does nothing";
		algorithm->stop();
	}

	TEST_F(StreamRecorderControllerGui, AThousandPacketsASecondLeaveOneRefreshPending)
	{
		make(false, true);
		/// Counts the queued calls that reach the panel.
		struct Counter : QObject
		{
			int calls = 0;
			bool eventFilter(QObject*, QEvent* event) override
			{
				// Qt delivers a queued call to an object as a MetaCall event, so this counts the
				// calls posted to the panel.
				if (event->type() == QEvent::MetaCall)
					++calls;
				// Returning false passes the event on; the filter counts without holding anything
				// back.
				return false;
			}
		};
		auto counter = std::make_unique<Counter>();
		panel->installEventFilter(counter.get());
		form().pushButton_startStop->click();
		tracking->startProducing(1000.0);
		// At least 300 packets arrive during the recording, against the two queued calls allowed
		// below, so a refresh per packet would fail the test clearly.
		ASSERT_TRUE(tracking->waitForPackets(300));
		tracking->stopProducing();
		EXPECT_TRUE(panel->refreshPending());
		QCoreApplication::processEvents();
		EXPECT_LE(counter->calls, 2) << "one refresh, at most one instrument-list update";
		EXPECT_FALSE(panel->refreshPending());
		// The producer has stopped, so the algorithm's count no longer moves and can be compared
		// with the text the refresh wrote.
		EXPECT_EQ(form().counterTrackingData->text().toInt(), algorithm->recordedTrackingData());
		form().pushButton_startStop->click();
		panel->removeEventFilter(counter.get());
	}

	TEST_F(StreamRecorderControllerGui, TheControllerFactoryGivesTheExactClassItsPanel)
	{
		make(true, false);
		StreamAlgorithmControllerFactory factory;
		// The factory returns a plain pointer that the caller owns. This second panel is destroyed
		// at the end of the test, before TearDown() releases the algorithm it was made for.
		std::unique_ptr<AlgorithmController> created(factory.create(algorithm.get()));
		EXPECT_NE(dynamic_cast<StreamRecorderController*>(created.get()), nullptr);
	}
}
