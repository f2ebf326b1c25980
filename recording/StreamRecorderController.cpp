/*
 * Drives a StreamRecorderAlgorithm from a Qt panel. init() fills the widgets from the algorithm's
 * settings and then wires the inputs to updateAlgorithm(), which writes the whole form back on a
 * change. A recording is started or stopped by the button or by a short click on a tracked
 * instrument, and passData() then moves the result into the data model and trims older entries
 * from it. Notifications can come from the producing threads, so they post their widget work to
 * the panel instead of doing it in place. m_shownData remembers the entries this panel added,
 * oldest first, and m_lastPacket holds the previous tracking packet under m_packetMutex.
 */
#include "recording/StreamRecorderController.h"

#include "host/algorithm/DataModel.h"
#include "host/core/ByteSize.h"
#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/core/Platform.h"
#include "host/core/QtHelpers.h"
#include "host/gui/DataItemModel.h"
#include "host/gui/MainWindowBase.h"
#include "host/tracking/TrackerID.h"
#include "processing/StreamGUIHelpers.h"
#include "recording/StreamRecorderAlgorithm.h"
#include "recording/TrackingStreamRecorder.h"
#include "stream/ImageStream.h"
#include "stream/TrackingStream.h"
#include "stream/TrackingStreamData.h"
#include "ui_StreamRecorderController.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QSpinBox>

#include <algorithm>
#include <chrono>
#include <thread>

namespace Quellmar
{
	namespace
	{
		const char* const kStreamRecorderControllerCategory = "Stream.StreamRecorderController";

		// Milliseconds since the epoch from the system clock. That clock can be set back, which
		// processTrackingTargetButtons() allows for when it compares two of these times.
		std::int64_t wallClockNowMs()
		{
			return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
		}
	}

	// A null algorithm still gives a panel with its form, but without any connection to streams;
	// the methods that need the recorder test it and return early.
	StreamRecorderController::StreamRecorderController(StreamRecorderAlgorithm* algorithm)
		: QWidget(nullptr)
		, AlgorithmController(algorithm)
		, m_form(std::make_unique<Ui_StreamRecorderController>())
		, m_recorder(algorithm)
	{
		m_form->setupUi(this);
		m_form->comboBoxTrackingInstrument->setAllowPreselection(true);
		if (!m_recorder)
			return;
		for (Stream* stream : m_recorder->recordedStreams())
		{
			if (auto* tracking = dynamic_cast<TrackingStream*>(stream))
				tracking->signalInstrumentsChanged.connect(this, [this] {
					// The signal may be raised off the GUI thread, so the combo box is rebuilt
					// through a posted call.
					QtHelpers::postTo(this, [this]() { updateTrackingInstrumentsCombobox(); });
				});
		}
		// Only the first tracking recorder is watched for instrument clicks. The test also covers
		// trackingStream(0), which is dereferenced without a check of its own. onStreamData() runs
		// directly in the signal, not posted.
		if (m_recorder->trackingRecorder(0))
			m_recorder->trackingStream(0)->signalNewData.connect(this, [this](std::shared_ptr<const StreamData> data) { onStreamData(std::move(data)); });
	}

	// Tears down in a fixed order: first the connections, then the recording, then the stored
	// packet, and the form last, because the steps before it may still lead to code that uses the
	// widgets.
	StreamRecorderController::~StreamRecorderController()
	{
		// No packet and no notification reaches the panel from here on.
		disconnectAll();
		m_closing = true;
		if (m_recorder)
		{
			// Has to be asked before stop(), which ends the recording; afterwards the answer would
			// no longer tell whether there is fresh output to rescue.
			const bool wasRecording = m_recorder->isRecording();
			m_recorder->stop();
			if (wasRecording)
			{
				// What was recorded stays: on disk when it was saved, in the data model otherwise.
				OwningDataList output = m_recorder->takeOutput();
				// Output that was saved in full is simply dropped with the local list. Otherwise
				// it is handed to the data model, which needs a main window; without one the data
				// is lost and an error is logged.
				if (!output.empty() && !m_recorder->lastOutputSavedInFull())
				{
					if (mainWindow())
					{
						QLM_LOG_WARN(kStreamRecorderControllerCategory, "The panel was closed while recording; the recording is kept in the data panel");
						addToDataAndAnnotationModels(std::move(output));
					}
					else
						QLM_LOG_ERROR(kStreamRecorderControllerCategory, "The panel was closed while recording and the recording could not be kept: it was not saved and there is no data panel");
				}
			}
		}
		{
			// onStreamData() writes m_lastPacket under the same mutex, possibly on another thread.
			std::lock_guard<std::recursive_mutex> lock(m_packetMutex);
			m_lastPacket.reset();
		}
		m_shownData.clear();
		m_form.reset();
	}

	// The order matters: values are filled in first and the inputs are connected to
	// updateAlgorithm() at the very end, so a half-filled form is not written back over the
	// settings. The capture mode and frames-in-memory handlers are connected earlier and do react
	// while the form is being filled.
	void StreamRecorderController::init()
	{
		if (!m_recorder)
			return;
		Ui_StreamRecorderController& f = *m_form;
		if (mainWindow() && mainWindow()->dataItemModel())
			connect(mainWindow()->dataItemModel(), &DataItemModel::dataAboutToBeRemoved, this, &StreamRecorderController::onDataDeleting);
		connect(f.pushButton_saveDir, &QPushButton::clicked, this, &StreamRecorderController::onSaveDirClicked);
		connect(f.pushButton_startStop, &QPushButton::clicked, this, &StreamRecorderController::onStartStop);
		connect(f.pushButtonCaptureNextSample, &QPushButton::clicked, this, &StreamRecorderController::onCaptureNextSample);
		f.groupBox_stopOnImageSizeChanged->hide();
		connect(f.comboBoxCaptureMode, qOverload<int>(&QComboBox::currentIndexChanged), this, &StreamRecorderController::onCaptureModeChanged);
		connect(f.spinBox_framesInMemory, qOverload<int>(&QSpinBox::valueChanged), this, &StreamRecorderController::onKeepMinFramesOnMemoryChanged);

		f.counterFrames->setText(QString::number(0));
		f.counterTrackingData->setText(QString::number(0));
		f.counterMemory->setText(QString::number(0.0, 'f', 2) + "%");
		f.counterFileSize->setText("0.0 MB");
		f.counterTime->setText("0.00 s");

		const double memoryLimit = m_recorder->systemMemLimit();
		const double timeLimit = m_recorder->timeLimit();
		const int frames = m_recorder->imageSamplesLimit();
		const int samples = m_recorder->trackingSamplesLimit();
		const std::uint64_t bytes = m_recorder->recordedBytesLimit();
		// A limit has no separate on/off setting: a positive value, or nonzero bytes, means on.
		// updateAlgorithm() does the reverse and sends 0 for an unchecked box.
		f.memoryLimitCheckBox->setChecked(memoryLimit > 0.0);
		f.timeLimitCheckBox->setChecked(timeLimit > 0.0);
		f.frameLimitCheckBox->setChecked(frames > 0);
		f.trackingLimitCheckBox->setChecked(samples > 0);
		f.fileSizeLimitCheckBox->setChecked(bytes != 0);
		// A limit that is off keeps the form's value (95 %, 100 frames, 5 s, 1024 MB), so that
		// checking its box gives a usable limit rather than the box's minimum.
		if (memoryLimit > 0.0)
			f.memoryLimitDoubleSpinBox->setValue(memoryLimit * 100.0);
		if (samples > 0)
			f.trackingLimitSpinBox->setValue(samples);
		if (frames > 0)
			f.frameLimitSpinBox->setValue(frames);
		if (timeLimit > 0.0)
			f.timeLimitDoubleSpinBox->setValue(timeLimit);
		// Bytes become whole units of 1048576, rounded down: 5000000 bytes show as 4, and the next
		// updateAlgorithm() stores 4194304. The cap of 262144 keeps the number well inside an int
		// before the cast.
		if (bytes != 0)
			f.fileSizeLimitSpinBox->setValue(static_cast<int>(std::min<std::uint64_t>(bytes >> 20, 262144)));

		f.comboBoxCombinationMode->clear();
		// The index of an entry is used as the number of the mode, here and in updateAlgorithm(),
		// so the entries must stay in the order of the DataCombinationMode values.
		f.comboBoxCombinationMode->addItem(tr("Individual"));
		f.comboBoxCombinationMode->addItem(tr("all"));
		f.comboBoxCombinationMode->addItem(tr("FirstTracking"));
		f.comboBoxCombinationMode->addItem(tr("OneOnOne"));
		f.comboBoxCombinationMode->setCurrentIndex(static_cast<int>(m_recorder->dataCombinationMode()));

		f.checkBox_restartAfterStop->setChecked(m_recorder->automaticLimitRestart());
		f.checkbox_restartNewImageSize->setChecked(m_recorder->automaticImageChangeRestart());
		f.comboBoxCaptureMode->setCurrentIndex(static_cast<int>(m_recorder->captureMode()));
		const bool onRequest = m_recorder->captureMode() == StreamRecorder::CaptureMode::OnRequest;
		f.pushButtonCaptureNextSample->setVisible(onRequest);
		f.pushButtonCaptureNextSample->setEnabled(onRequest && m_recorder->isRecording());
		// Qt shows this text in place of the number while the spin box stands at its minimum.
		f.spinBox_framesInMemory->setSpecialValueText(tr("all"));
		updateTrackingInstrumentsCombobox();

		// Device time is entry 0 here, but updateAlgorithm() recognizes it by the text "Device".
		// Entry 0 must therefore keep exactly that text, or the setting would not survive a round
		// trip.
		f.comboBoxTimestampImages->setCurrentIndex(m_recorder->imageTimeUseDevice() ? 0 : 1);
		f.comboBoxTimestampTracking->setCurrentIndex(m_recorder->trackingTimeUseDevice() ? 0 : 1);

		f.groupBox_saveSweeps->setChecked(m_recorder->saveToFile());
		f.groupBox_liveStreamRecording->setChecked(m_recorder->liveStreamRecording());
		f.lineEdit_saveDirectory->setText(QString::fromStdString(m_recorder->savePath()));
		f.checkBoxSaveAsync->setChecked(m_recorder->saveRecordingsAsync());
		const std::optional<int>& keep = m_recorder->dataToKeepParameter().value();
		// An empty optional, meaning no limit, is shown as -1; updateAlgorithm() turns -1 back
		// into the empty optional.
		f.spinBox_nDataKeep->setValue(keep ? *keep : -1);
		f.checkBox_compress->setChecked(m_recorder->compressSave());
		f.groupBox_stopOnImageSizeChanged->setChecked(m_recorder->isStopOnImageSizeChanged());
		f.checkbox_restartNewImageSize->setEnabled(f.groupBox_stopOnImageSizeChanged->isChecked());

		m_recorder->setAutomaticLimitRestart(f.checkBox_restartAfterStop->isChecked());
		f.checkBoxBothTimestamps->setChecked(m_recorder->recordBothTimestamps());
		if (TrackingStreamRecorder* tracking = m_recorder->trackingRecorder(0))
			f.checkBoxAllInstruments->setChecked(tracking->recordAllInstruments());

		// Reserves one and a half times the width of a long sample text, so the counters do not
		// shift the layout as their numbers grow.
		const int width = static_cast<int>(1.5 * QFontMetrics(f.counterFrames->font()).horizontalAdvance("9999.99 GB"));
		for (QLabel* counter : {f.counterFrames, f.counterTrackingData, f.counterMemory, f.counterTime, f.counterFileSize})
			counter->setMinimumWidth(width);

		// Each flag stays true until a stream of another kind turns up. One image and one tracking
		// stream clear both, so nothing is hidden; an image stream alone leaves allImages set and
		// hides the tracking widgets. With no streams both stay true and both groups are hidden.
		bool allImages = true;
		bool allTracking = true;
		for (Stream* stream : m_recorder->recordedStreams())
		{
			allImages = allImages && dynamic_cast<ImageStream*>(stream);
			allTracking = allTracking && dynamic_cast<TrackingStream*>(stream);
		}
		if (allImages)
			for (QWidget* w : std::initializer_list<QWidget*>{f.trackingCounterLabel, f.counterTrackingData, f.trackingLimitCheckBox,
					 f.trackingLimitSpinBox, f.trackingInstrumentLabel, f.comboBoxTrackingInstrument, f.checkBoxAllInstruments})
				w->hide();
		if (allTracking)
			for (QWidget* w : std::initializer_list<QWidget*>{f.frameCounterLabel, f.counterFrames, f.frameLimitCheckBox, f.frameLimitSpinBox,
					 f.checkBox_compress, f.groupBox_liveStreamRecording, f.groupBox_stopOnImageSizeChanged})
				w->hide();
		// With one kind of stream there are no images and trackings to combine, so the choice is
		// hidden.
		if (allImages || allTracking)
		{
			f.combinationModeLabel->hide();
			f.comboBoxCombinationMode->hide();
		}
		connectAllChildWidgetsToUpdateAlgorithm(this);
	}

	// Walks the widget tree depth first and connects each known input type by its own change
	// signal. It recurses into every child, so inputs inside group boxes are reached as well.
	// Meant to run once: a second pass would add a second set of connections and updateAlgorithm()
	// would run twice per change.
	void StreamRecorderController::connectAllChildWidgetsToUpdateAlgorithm(QObject* parent)
	{
		for (QObject* child : parent->children())
		{
			if (auto* edit = qobject_cast<QLineEdit*>(child))
				connect(edit, &QLineEdit::textChanged, this, &StreamRecorderController::updateAlgorithm);
			else if (auto* box = qobject_cast<QCheckBox*>(child))
				connect(box, &QCheckBox::toggled, this, &StreamRecorderController::updateAlgorithm);
			else if (auto* combo = qobject_cast<QComboBox*>(child))
				connect(combo, qOverload<int>(&QComboBox::currentIndexChanged), this, &StreamRecorderController::updateAlgorithm);
			else if (auto* spin = qobject_cast<QSpinBox*>(child))
				connect(spin, qOverload<int>(&QSpinBox::valueChanged), this, &StreamRecorderController::updateAlgorithm);
			else if (auto* doubleSpin = qobject_cast<QDoubleSpinBox*>(child))
				connect(doubleSpin, qOverload<double>(&QDoubleSpinBox::valueChanged), this, &StreamRecorderController::updateAlgorithm);
			else if (auto* button = qobject_cast<QPushButton*>(child))
			{
				// These two buttons trigger actions rather than change settings, and onStartStop()
				// calls updateAlgorithm() itself before it starts.
				if (button != m_form->pushButton_startStop && button != m_form->pushButtonCaptureNextSample)
					connect(button, &QPushButton::clicked, this, &StreamRecorderController::updateAlgorithm);
			}
			else if (auto* group = qobject_cast<QGroupBox*>(child))
				connect(group, &QGroupBox::toggled, this, &StreamRecorderController::updateAlgorithm);
			connectAllChildWidgetsToUpdateAlgorithm(child);
		}
	}

	// Writes the complete form each time, whichever widget changed. The form is tested too, since
	// the destructor releases it.
	void StreamRecorderController::updateAlgorithm()
	{
		if (!m_recorder || !m_form)
			return;
		Ui_StreamRecorderController& f = *m_form;
		const int frames = f.frameLimitCheckBox->isChecked() ? f.frameLimitSpinBox->value() : 0;
		const int samples = f.trackingLimitCheckBox->isChecked() ? f.trackingLimitSpinBox->value() : 0;
		// The form shows percent and the algorithm takes a ratio, so 95 becomes 0.95.
		const double memory = f.memoryLimitCheckBox->isChecked() ? f.memoryLimitDoubleSpinBox->value() / 100.0 : 0.0;
		const double time = f.timeLimitCheckBox->isChecked() ? f.timeLimitDoubleSpinBox->value() : 0.0;
		// The cast comes before the multiplication so that it is done in 64 bits. In 32 bits a
		// value of 4096 would give exactly 2^32 and wrap to 0, which means no limit.
		const std::uint64_t bytes = f.fileSizeLimitCheckBox->isChecked() ? static_cast<std::uint64_t>(f.fileSizeLimitSpinBox->value()) * 1048576u : 0;

		if (TrackingStreamRecorder* tracking = m_recorder->trackingRecorder(0))
		{
			tracking->setRecordingInstrument(f.comboBoxTrackingInstrument->selectedInstrument());
			tracking->setRecordAllInstruments(f.checkBoxAllInstruments->isChecked());
		}
		m_recorder->setTimestampSource(f.comboBoxTimestampImages->currentText() == "Device", f.comboBoxTimestampTracking->currentText() == "Device");
		m_recorder->setRecordBothTimestamps(f.checkBoxBothTimestamps->isChecked());
		m_recorder->setSaveToFile(f.groupBox_saveSweeps->isChecked());
		m_recorder->setSavePath(f.lineEdit_saveDirectory->text().toUtf8().toStdString());
		m_recorder->setSaveRecordingsAsync(f.checkBoxSaveAsync->isChecked());
		m_recorder->setLiveStreamRecording(f.groupBox_liveStreamRecording->isChecked());
		const int keep = f.spinBox_nDataKeep->value();
		m_recorder->dataToKeepParameter().setValue(keep == -1 ? std::nullopt : std::optional<int>(keep));
		// Must come before setLimits() and setSaveStreamingFramesKeptInMemory(), which may switch
		// compression off. With compression checked and a time limit of 5 s, this line stores true
		// and the next one turns it into false.
		m_recorder->setCompressSave(f.checkBox_compress->isChecked());
		m_recorder->setLimits(time, memory, frames, samples, bytes);
		m_recorder->setDataCombinationMode(f.comboBoxCombinationMode->currentIndex());
		m_recorder->setCaptureMode(static_cast<StreamRecorder::CaptureMode>(f.comboBoxCaptureMode->currentIndex()));
		m_recorder->setSaveStreamingFramesKeptInMemory(f.spinBox_framesInMemory->value());
		m_recorder->setAutomaticLimitRestart(f.checkBox_restartAfterStop->isChecked());
		m_recorder->setAutomaticImageChangeRestart(f.checkbox_restartNewImageSize->isChecked());
		// Shows what the rules left of the user's choice. It is set silently because a toggled
		// signal would call updateAlgorithm() again.
		QtHelpers::setSilent(f.checkBox_compress, m_recorder->compressSave());
	}

	void StreamRecorderController::updateButtons()
	{
		if (!m_recorder || !m_form)
			return;
		Ui_StreamRecorderController& f = *m_form;
		const bool recording = m_recorder->isRecording();
		f.pushButton_startStop->setChecked(recording);
		f.pushButton_startStop->setText(recording ? tr("Stop") : tr("Record"));
		// Settings that must hold still during a recording are locked while it runs and released
		// when it ends.
		for (QWidget* w : std::initializer_list<QWidget*>{f.comboBoxTrackingInstrument, f.checkBoxAllInstruments, f.frameLimitCheckBox,
				 f.trackingLimitCheckBox, f.memoryLimitCheckBox, f.timeLimitCheckBox, f.fileSizeLimitCheckBox, f.frameLimitSpinBox,
				 f.trackingLimitSpinBox, f.memoryLimitDoubleSpinBox, f.timeLimitDoubleSpinBox, f.fileSizeLimitSpinBox, f.comboBoxCaptureMode,
				 f.comboBoxTimestampImages, f.comboBoxTimestampTracking, f.checkBoxBothTimestamps, f.groupBox_liveStreamRecording,
				 f.lineEdit_saveDirectory, f.checkBoxSaveAsync})
			w->setEnabled(!recording);
		const bool onRequest = m_recorder->captureMode() == StreamRecorder::CaptureMode::OnRequest;
		f.pushButtonCaptureNextSample->setVisible(onRequest);
		f.pushButtonCaptureNextSample->setEnabled(onRequest && recording);
		// Brings the box in line with the stored count. Qt emits valueChanged only if the number
		// differs, so an equal value sets off no handler.
		f.spinBox_framesInMemory->setValue(m_recorder->saveStreamingFramesKeptInMemory());
		// These four are locked only for live stream recording; otherwise they stay usable while
		// recording.
		if (m_recorder->liveStreamRecording())
			for (QWidget* w : std::initializer_list<QWidget*>{f.pushButton_saveDir, f.checkBox_compress, f.spinBox_nDataKeep, f.comboBoxCombinationMode})
				w->setEnabled(!recording);
	}

	void StreamRecorderController::updateGUI()
	{
		// Cleared before the counters are read: a sample that arrives during the read can then
		// post a new refresh. Cleared at the end, that sample's refresh could be lost.
		m_refreshPending.store(false);
		if (!m_recorder || !m_form)
			return;
		Ui_StreamRecorderController& f = *m_form;
		f.counterFrames->setText(QString::number(m_recorder->recordedFrames()));
		f.counterTrackingData->setText(QString::number(m_recorder->recordedTrackingData()));
		f.counterTime->setText(QString::number(m_recorder->passedTime(), 'f', 2) + " s");
		f.counterFileSize->setText(QString::fromStdString(ByteSize::toString(m_recorder->recordedBytes())));
		f.counterMemory->setText(QString::number(Platform::memoryInfo().usageRatio() * 100.0, 'f', 2) + "%");
	}

	// Toggles by the recorder's own state, not the button's, because a click on the tracked
	// instrument comes here as well.
	void StreamRecorderController::onStartStop()
	{
		if (!m_recorder)
			return;
		if (m_recorder->isRecording())
		{
			m_recorder->stop();
			updateButtons();
			passData();
		}
		else
		{
			// Sends the form once more, so the recording starts with what is on screen even if no
			// input was changed.
			updateAlgorithm();
			m_recorder->start();
			updateButtons();
		}
	}

	void StreamRecorderController::onCaptureNextSample()
	{
		if (m_recorder)
			m_recorder->setCaptureNextSample();
	}

	void StreamRecorderController::passData()
	{
		if (!m_recorder)
			return;
		if (m_recorder->recordedFrames() <= 0 && m_recorder->recordedTrackingData() <= 0)
		{
			QLM_LOG_WARN(kStreamRecorderControllerCategory, "No frame was recorded! Make sure the image stream is not paused.");
			return;
		}
		const DataList selection = mainWindow() ? mainWindow()->selectedData() : DataList();
		// The output is owned by this local list from here on. Unless it is moved into the data
		// model below, it is destroyed when the method returns.
		OwningDataList output = m_recorder->takeOutput();
		if (output.empty())
		{
			QLM_LOG_ERROR(kStreamRecorderControllerCategory, "Received no stream data.");
			return;
		}
		const bool saved = m_recorder->lastOutputSavedInFull();
		const bool storage = m_recorder->saveToFile();
		const std::optional<int> keep = m_recorder->dataToKeepParameter().value();
		const int newItems = static_cast<int>(output.size());
		// Older entries are trimmed only with automatic storage on; with it off, the panel may
		// hold the only copy of them.
		if (storage && keep)
		{
			// Makes room for the new entries beforehand: with a limit of 3 and 1 new item, 2 old
			// ones may stay. The max() is needed because a limit of 2 with 4 new items gives -2,
			// which as a size_t would be huge and stop the trimming.
			const std::size_t allowed = static_cast<std::size_t>(std::max(0, *keep - newItems));
			while (m_shownData.size() > allowed)
			{
				Data* oldest = m_shownData.front();
				// The pointer leaves the list before the model removes the data, so the list does
				// not keep a pointer to a deleted entry.
				m_shownData.pop_front();
				if (mainWindow() && mainWindow()->dataModel()->remove(oldest))
					QLM_LOG_DEBUG(kStreamRecorderControllerCategory, "Data deleted by Controller!");
			}
		}

		// No limit or a limit of at least 1 keeps the new output. The whole output is added even
		// when it alone exceeds the limit; the surplus is trimmed on a later pass.
		if (!keep || *keep >= 1)
		{
			const DataList added = addToDataAndAnnotationModels(std::move(output));
			for (Data* data : added)
				m_shownData.push_back(data);
		}
		else if (!storage || !saved)
		{
			// Not kept in the panel, but it exists nowhere else: the data model keeps it anyway.
			QLM_LOG_WARN(kStreamRecorderControllerCategory, storage ? "The recording could not be saved; it is kept in the data panel"
											: "Automatic storage is off; the recording is kept in the data panel");
			// These entries are not put into m_shownData, so later trimming does not remove what
			// may be the only copy.
			addToDataAndAnnotationModels(std::move(output));
		}
		if (mainWindow())
			mainWindow()->setSelectedData(selection);
	}

	void StreamRecorderController::onDataDeleting(Data* data)
	{
		// Holds up the removal until the saving task no longer uses the data, asking every 200 ms.
		// The calling thread is blocked for that time.
		while (m_recorder && m_recorder->isDataBeingSaved(data))
		{
			QLM_LOG_INFO(kStreamRecorderControllerCategory, "Waiting for saving task to be complete...");
			std::this_thread::sleep_for(std::chrono::milliseconds(200));
		}
		// Drops the pointer, so passData() does not later ask the model to remove data that is
		// gone. Data this panel did not add is not in the list, and nothing changes.
		m_shownData.erase(std::remove(m_shownData.begin(), m_shownData.end(), data), m_shownData.end());
	}

	void StreamRecorderController::onCaptureModeChanged()
	{
		// Only visibility is decided here; whether the button can be pressed depends on a running
		// recording and is set in updateButtons().
		m_form->pushButtonCaptureNextSample->setVisible(m_form->comboBoxCaptureMode->currentIndex() == 1);
	}

	void StreamRecorderController::onKeepMinFramesOnMemoryChanged(int frames)
	{
		// From -1 the step is 1, so the first step up lands on 0 and not on 99; after that it goes
		// 100, 200 and so on.
		m_form->spinBox_framesInMemory->setSingleStep(frames == -1 ? 1 : 100);
		m_form->label_framesInMemorySuffix->setText((frames == 1 ? tr("frame") : tr("frames")) + tr(" in memory."));
		if (m_recorder)
			m_recorder->setSaveStreamingFramesKeptInMemory(frames);
	}

	void StreamRecorderController::onSaveDirClicked()
	{
		// An empty result leaves the directory as it is. Otherwise the new text emits textChanged,
		// and through it updateAlgorithm() stores the path.
		const QString folder = QtHelpers::getExistingDirectory(this, "Data Saving Directory", "Saving Directory", QString(), nullptr, true);
		if (!folder.isEmpty())
			m_form->lineEdit_saveDirectory->setText(folder);
	}

	void StreamRecorderController::onStopOnImageSizeChanged(bool on)
	{
		if (!m_recorder)
			return;
		m_recorder->setStopOnImageSizeChanged(on);
		const bool liveRunning = m_recorder->liveStreamRecording() && m_recorder->isRecording();
		// Restarting on a new image size is offered only when such a change stops the recording,
		// and not during a running live stream recording.
		m_form->checkbox_restartNewImageSize->setEnabled(!liveRunning && m_recorder->isStopOnImageSizeChanged());
	}

	void StreamRecorderController::updateTrackingInstrumentsCombobox()
	{
		// May be reached through a posted call, so the form is checked again at the time it runs.
		if (!m_recorder || !m_form)
			return;
		std::vector<TrackerID> ids;
		for (const TrackingInstrument& instrument : m_recorder->allTrackingInstruments())
			ids.push_back(instrument.id);
		using Options = TrackingInstrumentComboBox::FormattingOptions;
		m_form->comboBoxTrackingInstrument->initFromInstruments(ids, Flags<Options>(0xff), false);
	}

	// exchange() returns the old flag, so of fifty calls before the GUI thread gets its turn only
	// the first finds false and posts. updateGUI() clears the flag again.
	void StreamRecorderController::onAlgorithmParametersChanged()
	{
		// Once per recorded sample, on the producing thread: one refresh waits at a time.
		if (!m_refreshPending.exchange(true))
			QtHelpers::postTo(this, [this]() { updateGUI(); });
	}

	void StreamRecorderController::onAlgorithmOutputChanged()
	{
		if (!m_recorder)
			return;
		// During an automatic restart the recording goes on, so the buttons keep their recording
		// state. The finished part is still passed on below in both cases.
		if (!m_recorder->isRecording() && !m_recorder->isRestarting())
		{
			QtHelpers::postTo(this, [this]() { updateButtons(); });
			QtHelpers::postTo(this, [this]() { updateGUI(); });
		}
		QtHelpers::postTo(this, [this]() { passData(); });
	}

	void StreamRecorderController::onStreamData(std::shared_ptr<const StreamData> data)
	{
		auto packet = std::dynamic_pointer_cast<const TrackingStreamData>(data);
		if (!packet)
			return;
		// The lock covers comparison and replacement together, so packets are compared pair by
		// pair. The first packet has no predecessor and is only stored.
		std::lock_guard<std::recursive_mutex> lock(m_packetMutex);
		if (m_lastPacket)
			processTrackingTargetButtons(*packet, *m_lastPacket);
		m_lastPacket = std::move(packet);
	}

	// Finds a click as a rise and a later fall of the main instrument's flags between two
	// successive packets. It runs on the thread that delivers the stream data, under
	// m_packetMutex.
	void StreamRecorderController::processTrackingTargetButtons(const TrackingStreamData& newest, const TrackingStreamData& previous)
	{
		const std::string id = m_recorder->trackingStream(0)->mainInstrumentId();
		const std::int64_t now = wallClockNowMs();
		const std::optional<TrackingInstrument> current = newest.instrument(id);
		const std::optional<TrackingInstrument> before = previous.instrument(id);
		// An instrument missing from either packet gives no comparison; a press time noted earlier
		// is kept.
		if (!current || !before)
			return;
		// The flags are compared as plain numbers: a lower value is taken as a release, a higher
		// one as a press that notes the time.
		if (before->flags > current->flags)
		{
			// A press time of 0 means that no press was seen yet. With an interval of 300 ms, say,
			// a press at 1000 and a release at 1200 toggle the recording, while a release at 1500
			// does not. If the clock was set back, the negative difference becomes a huge unsigned
			// number and no click is counted.
			if (m_pressTime != 0 && static_cast<std::uint64_t>(now - m_pressTime) < static_cast<std::uint64_t>(m_clickInterval))
				QtHelpers::postTo(this, [this]() { onStartStop(); });
		}
		else if (before->flags < current->flags)
			m_pressTime = now;
	}
}
