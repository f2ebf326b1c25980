/*
 * Controls the selected streams from one panel: its buttons start, pause, open, close and record
 * them together, and bars laid over the views show the quality of tracked instruments. Streams may
 * announce packets, state changes and their own deletion from other threads; those handlers store
 * what they need under a mutex and post the widget work to the GUI thread. `m_streams` and
 * `m_data` belong to the GUI thread and list the same streams. Since a stream can vanish before
 * its queued removal runs, GUI-side functions call `leaveGoneStreams` before they touch a stream
 * pointer.
 */
#include "display/StreamController.h"

#include "host/algorithm/Algorithm.h"
#include "host/algorithm/FactoryRegistry.h"
#include "host/algorithm/SelectionWidget.h"
#include "host/algorithm/DataModel.h"
#include "host/core/DataGroup.h"
#include "host/core/Log.h"
#include "host/core/QtHelpers.h"
#include "host/core/Settings.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/QualityBarOverlay.h"
#include "host/gui/View.h"
#include "host/gui/ViewOverlay.h"
#include "stream/ImageStream.h"
#include "stream/StreamSettings.h"
#include "stream/TrackingStream.h"
#include "stream/TrackingStreamData.h"
#include "video/VideoFileStream.h"

#include "ui_StreamControllerWidget.h"

#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <future>

namespace Quellmar
{
	namespace
	{
		/// The candidate streams of a data list: each item that is a stream, or the data object of
		/// a data group when that is a stream; other items (and null ones) are skipped.
		std::vector<Stream*> extractDataType(const DataList& data)
		{
			std::vector<Stream*> result;
			for (Data* item : data)
			{
				if (!item)
					continue;
				if (auto* stream = dynamic_cast<Stream*>(item))
					result.push_back(stream);
				else if (auto* group = dynamic_cast<DataGroup*>(item))
					if (auto* member = dynamic_cast<Stream*>(group->designatedMember()))
						result.push_back(member);
			}
			return result;
		}

		void logError(const std::string& message) { Log::log(Log::Error, "", message); }

		// Loads each icon once per path and reuses it on later button updates. The returned
		// reference stays valid because `std::map` does not move its entries; there is no lock, so
		// calls belong on the GUI thread.
		const QIcon& cachedIcon(const QString& path)
		{
			static std::map<QString, QIcon> icons;
			auto it = icons.find(path);
			if (it == icons.end())
				it = icons.emplace(path, QIcon(path)).first;
			return it->second;
		}
	}

	// Follows the given streams at once, skipping null ones. Overlays, scroll bar and button
	// states are left to `init`, which runs the streams through `onSelectedDataChanged`.
	StreamController::StreamController(const std::vector<Stream*>& streams)
		: QWidget(nullptr)
		, DataController(DataList())
		, m_ui(std::make_unique<Ui_StreamControllerWidget>())
	{
		m_ui->setupUi(this);
		for (Stream* stream : streams)
		{
			if (!stream)
				continue;
			m_streams.push_back(stream);
			m_data.add(stream);
			connectSignalsSelectedData(stream);
			connectOwnSignals(stream);
		}
		connect(m_ui->pauseResumeButton, &QToolButton::clicked, this, &StreamController::onPauseResume);
		connect(m_ui->startStopButton, &QToolButton::clicked, this, &StreamController::onStartStop);
		connect(m_ui->openCloseButton, &QToolButton::clicked, this, &StreamController::onOpenClose);
		connect(m_ui->recordButton, &QToolButton::clicked, this, &StreamController::onRecord);
	}

	StreamController::~StreamController()
	{
		// No producer or state-change call arrives from here on.
		SignalReceiver::disconnectAll();
		if (m_main && m_main->displayWidget())
		{
			// Puts the views back as they were without tracking: the quality bars are taken out
			// and destroyed, and the pixel information they replaced is shown again.
			for (GUI::View* view : m_main->displayWidget()->views(0))
			{
				if (GUI::QualityBarOverlay* overlay = trackingQualityOverlay(view, false))
					view->takeOverlay(overlay).reset();
				for (GUI::ViewOverlay* overlay : view->overlays())
					if (auto* info = dynamic_cast<GUI::PixelInfoOverlay*>(overlay))
						info->setVisible(true);
			}
		}
		// Restores the same step that `pageStepFor` uses when no single video is selected.
		if (QScrollBar* bar = frameScrollBar())
			bar->setPageStep(10);
	}

	bool StreamController::createCompatible(const DataList& data, DataController** out)
	{
		if (data.empty())
			return false;
		std::vector<Stream*> streams = extractDataType(data);
		// Streams that decline the default controller are dropped first; one remaining stream is
		// enough for a match. With a null `out` the call is only a check and creates nothing.
		streams.erase(std::remove_if(streams.begin(), streams.end(), [](Stream* s) { return !s->createDefaultStreamController(); }), streams.end());
		if (streams.empty())
			return false;
		if (out)
			*out = new StreamController(streams);
		return true;
	}

	// Connects the two signals that stay connected after a stream is deselected. The deletion
	// handler captures the stream pointer, as the signal itself passes only the base type.
	void StreamController::connectOwnSignals(Stream* stream)
	{
		stream->signalStateChanged.connect(this, [this](const Stream::StateChange& change) { onStreamStateChanged(change); });
		// A stream that goes without leaving the data model first (a substream removed from its
		// group) leaves the panel here.
		stream->signalDeleted.connect(this, [this, stream](const Data*) { forgetStream(stream); });
	}

	// Connects the signals that matter only while the stream is selected. The main instrument is
	// stored under the mutex, because the quality update reads it on the GUI thread.
	void StreamController::connectSignalsSelectedData(Stream* stream)
	{
		stream->signalNewData.connect(this, [this](std::shared_ptr<const StreamData> data) { onNewStreamData(data); });
		if (auto* tracking = dynamic_cast<TrackingStream*>(stream))
			tracking->signalMainInstrumentChanged.connect(this, [this, stream](const std::string& id) {
				std::lock_guard<std::mutex> lock(m_trackingDataMutex);
				m_mainInstrumentIds[stream] = id;
			});
	}

	void StreamController::disconnectSignalsSelectedData(Stream* stream)
	{
		stream->signalNewData.disconnect(this);
		if (auto* tracking = dynamic_cast<TrackingStream*>(stream))
			tracking->signalMainInstrumentChanged.disconnect(this);
	}

	void StreamController::forgetStream(Stream* stream)
	{
		// Announced by the data part's destructor: the stream's own signals are gone already and
		// took their connections with them; only the pointer is left, used as a key.
		{
			std::lock_guard<std::mutex> lock(m_trackingDataMutex);
			m_lastTrackingData.erase(stream);
			m_mainInstrumentIds.erase(stream);
		}
		// Works on the pointer value alone and never dereferences it. The buttons are refreshed
		// only if the stream was still listed, which is no longer so when `leaveGoneStreams` has
		// already removed it.
		auto drop = [this, stream]() {
			const bool controlled = std::find(m_streams.begin(), m_streams.end(), stream) != m_streams.end();
			m_streams.erase(std::remove(m_streams.begin(), m_streams.end(), stream), m_streams.end());
			m_data.remove(stream);
			if (controlled)
				updateButtonState();
		};
		if (QThread::currentThread() == thread())
			drop();
		else
		{
			// Until the queued drop runs, every GUI-thread entry point leaves the stream out first
			// (`leaveGoneStreams`), so no queued or user call reaches it in between.
			{
				std::lock_guard<std::mutex> lock(m_goneMutex);
				m_goneStreams.push_back(stream);
			}
			QtHelpers::postTo(this, drop);
		}
	}

	// Removes the streams that were deleted on another thread while their queued drop was still
	// waiting. Call it before any access to `m_streams` on the GUI thread.
	void StreamController::leaveGoneStreams()
	{
		std::vector<Stream*> gone;
		{
			std::lock_guard<std::mutex> lock(m_goneMutex);
			// Swapping empties the shared list in one step, so the lock is not held while the
			// panel's own lists are edited.
			gone.swap(m_goneStreams);
		}
		for (Stream* stream : gone)
		{
			m_streams.erase(std::remove(m_streams.begin(), m_streams.end(), stream), m_streams.end());
			m_data.remove(stream);
		}
	}

	void StreamController::init()
	{
		{
			// The timeout must be known before `onSelectedDataChanged` below, since overlays
			// created there copy it. Overlays that already exist get it from the loop that
			// follows.
			StreamSettings settings;
			int timeout = settings.m_streamInactivityTimeout.value();
			if (timeout < 1)
			{
				Log::log(Log::Warning, "", "Stream inactivity timeout " + std::to_string(timeout) + " ms is below 1 ms; 1 ms is used");
				timeout = 1;
			}
			m_inactivityTimeoutMs = timeout;
		}
		for (GUI::QualityBarOverlay* overlay : allTrackingQualityOverlays())
			overlay->scalarBar().setTimeoutInterval(m_inactivityTimeoutMs);

		if (!m_streams.empty())
		{
			// A list of its own is needed because `onSelectedDataChanged` clears `m_streams`
			// before filling it again.
			DataList list;
			for (Stream* s : m_streams)
				list.add(s);
			onSelectedDataChanged(list);
		}

		// The pause button looks grey while disabled.
		QPixmap pixmap(QStringLiteral(":/PlaybackPause.png"));
		if (!pixmap.isNull())
		{
			QPainter painter(&pixmap);
			// SourceIn keeps the alpha of the pixmap and replaces its colour, so the fill turns
			// the symbol grey and leaves the background transparent.
			painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
			painter.fillRect(pixmap.rect(), QColor(96, 96, 96));
			painter.end();
			QIcon icon = m_ui->pauseResumeButton->icon();
			icon.addPixmap(pixmap, QIcon::Disabled, QIcon::Off);
			m_ui->pauseResumeButton->setIcon(icon);
		}

		updateButtonState();

		if (m_main && m_main->dataModel())
		{
			DataModel* model = m_main->dataModel();
			// This arrives while the stream is still whole, so its signals can be disconnected
			// properly; `forgetStream` covers streams that go without it.
			model->signalDataAboutToBeRemoved.connect(this, [this](Data* d) { onDataDeleting(d); });
			model->signalDataAdded.connect(this, [this](Data* d) { onDataAdded(d); });
		}

		// Applied last so that the overlays created by the selection above receive the stored mode
		// too.
		Settings settings;
		setTrackingQualityBarVisibilityMode(settings.qualityBarRenderMode.value());
	}

	// Replaces the controlled streams by those found in the selection and adapts overlays, scroll
	// bar and buttons. Deselected streams lose their data connections but remain followed for
	// state changes and deletion, so their stored entries are still cleaned up.
	void StreamController::onSelectedDataChanged(const DataList& selected)
	{
		// Must come first: the loop below calls into every listed stream, and a deleted one would
		// be a dangling pointer.
		leaveGoneStreams();
		for (Stream* s : m_streams)
			disconnectSignalsSelectedData(s);
		m_streams.clear();
		m_streams = extractDataType(selected);
		for (Stream* s : m_streams)
		{
			connectSignalsSelectedData(s);
			// Streams new to the panel are followed too (state and deletion), once each.
			s->signalStateChanged.disconnect(this);
			// Disconnecting before connecting keeps one connection per signal, for a stream that
			// was selected before as well as for one that `onDataAdded` already follows.
			s->signalDeleted.disconnect(this);
			connectOwnSignals(s);
		}
		m_data = DataList();
		for (Stream* s : m_streams)
			m_data.add(s);

		bool haveTracking = false;
		for (Stream* s : m_streams)
			if (auto* tracking = dynamic_cast<TrackingStream*>(s))
			{
				// Asked before the lock is taken, so the stream is not called while holding the
				// mutex that its main-instrument handler needs.
				const std::string id = tracking->mainInstrumentId();
				std::lock_guard<std::mutex> lock(m_trackingDataMutex);
				m_mainInstrumentIds[s] = id;
				haveTracking = true;
			}

		if (m_main && m_main->displayWidget())
			for (GUI::View* view : m_main->displayWidget()->views(0))
			{
				// Every view gets an overlay here even without a tracking stream; it then stays
				// hidden until a selection contains one.
				if (GUI::QualityBarOverlay* overlay = trackingQualityOverlay(view, true))
					overlay->setVisible(haveTracking);
				// The bars take the place of the pixel information while shown.
				for (GUI::ViewOverlay* overlay : view->overlays())
					if (auto* info = dynamic_cast<GUI::PixelInfoOverlay*>(overlay))
						info->setVisible(!haveTracking);
			}

		if (QScrollBar* bar = frameScrollBar())
			bar->setPageStep(pageStepFor(m_streams));

		updateButtonState();
	}

	// Makes one page of the scroll bar about one second of a single selected video; any other
	// selection gives 10.
	int StreamController::pageStepFor(const std::vector<Stream*>& streams)
	{
		if (streams.size() == 1)
			if (auto* video = dynamic_cast<VideoFileStream*>(streams.front()))
			{
				// The limits reject rates that are not finite and keep the cast within int. 29.97
				// gives 30 and 0.5 falls through to 10; subtracting 1e-9 lets a rate of
				// 25.0000000001 give 25 instead of 26.
				const double fps = video->nominalFps();
				if (std::isfinite(fps) && fps >= 1.0 && fps < 1e6)
					return static_cast<int>(std::ceil(fps - 1e-9));
			}
		return 10;
	}

	QScrollBar* StreamController::frameScrollBar() const
	{
		if (!m_main || !m_main->selectionWidget())
			return nullptr;
		return m_main->selectionWidget()->scrollBar();
	}

	// Derives label, icons, tips and enabled states from the streams' common state. It runs after
	// selection changes, posted state changes and refused requests, and it is the one place that
	// decides which buttons can be used.
	void StreamController::updateButtonState()
	{
		leaveGoneStreams();
		if (m_main)
			m_main->statusBar()->repaint();
		Ui_StreamControllerWidget& ui = *m_ui;
		QToolButton* buttons[] = {ui.startStopButton, ui.pauseResumeButton, ui.openCloseButton, ui.recordButton};
		// The rest of the function reads the first stream, so an empty list has to end here.
		if (m_streams.empty())
		{
			for (QToolButton* b : buttons)
				b->setEnabled(false);
			ui.statusLabel->setText(QString());
			return;
		}
		const Stream::State s = m_streams.front()->currentState();
		bool same = true;
		bool pausing = true;
		for (Stream* stream : m_streams)
		{
			same = same && stream->currentState() == s;
			// Pausing is offered only if all streams support it; a single one that does not
			// disables the button.
			pausing = pausing && stream->supportsPausing();
		}
		// Streams in different states share no sensible label or action, so one Running and one
		// Closed give "multiple" and four disabled buttons.
		if (!same)
		{
			ui.statusLabel->setText(tr("multiple"));
			for (QToolButton* b : buttons)
				b->setEnabled(false);
			return;
		}

		// The label never shrinks below the width of "Running".
		ui.statusLabel->setText(QStringLiteral("Running"));
		const int width = ui.statusLabel->sizeHint().width();
		ui.statusLabel->setText(tr(Stream::stateToString(s).c_str()));
		ui.statusLabel->setMinimumWidth(width);

		const bool transitional = Stream::isTransitional(s);
		const bool running = s == Stream::State::Running;
		const bool paused = s == Stream::State::Paused;
		const bool closed = s == Stream::State::Closed;

		ui.startStopButton->setCheckable(true);
		ui.openCloseButton->setCheckable(true);

		// A transitional state blocks start and stop, matching the check in `onStartStop`. A
		// paused stream gets the play icon and the tip "Start", although the button's state is set
		// as for a running one; clicking it resumes.
		ui.startStopButton->setEnabled(!transitional);
		ui.startStopButton->setIcon(cachedIcon(running ? QStringLiteral(":/PlaybackStop.png") : QStringLiteral(":/PlaybackPlay.png")));
		ui.startStopButton->setToolTip(running ? tr("Stop") : tr("Start"));
		QtHelpers::setSilent(ui.startStopButton, running || paused);

		ui.pauseResumeButton->setEnabled(pausing && (running || paused));
		ui.pauseResumeButton->setToolTip(!pausing ? tr("Pausing not supported") : (paused ? tr("Resume") : tr("Pause")));
		QtHelpers::setSilent(ui.pauseResumeButton, paused);

		// The button's state stands for "not closed", so it is set for every state except Closed.
		ui.openCloseButton->setEnabled(!transitional);
		ui.openCloseButton->setToolTip(closed ? tr("Open") : tr("Close"));
		QtHelpers::setSilent(ui.openCloseButton, !closed);
		static const QIcon ioIcon = QtHelpers::generateMultiSizeIcon(QStringLiteral("IO.png"));
		ui.openCloseButton->setIcon(ioIcon);

		ui.recordButton->setEnabled(true);
	}

	// Stops and rewinds the streams if all are running; otherwise resumes the paused ones and
	// starts the rest. With one Running and one Paused stream nothing is stopped: the second is
	// resumed and the first is asked to start.
	void StreamController::onStartStop()
	{
		leaveGoneStreams();
		// All streams are checked before the first request, so one stream in transition leaves the
		// whole group untouched.
		for (Stream* s : m_streams)
			if (Stream::isTransitional(s->currentState()))
			{
				logError("Can't start/stop stream during a state transition");
				return;
			}
		const bool allRunning = !m_streams.empty()
			&& std::all_of(m_streams.begin(), m_streams.end(), [](Stream* s) { return s->currentState() == Stream::State::Running; });
		// Collects refusals over all streams. In the combined expressions below the request stands
		// left of `||`, because the other order would skip the remaining streams after the first
		// refusal.
		bool refused = false;
		for (Stream* s : m_streams)
		{
			if (allRunning)
			{
				if (refusedAtOnce(s->stopAsync(), *s, "stop"))
				{
					// A stream that refused to stop is not reset, so it keeps its position.
					refused = true;
					continue;
				}
				// The stop ends at the first record: a playback's reset asked for while its stop is
				// under way is carried out by the stop. A stream without a place to go back to (a
				// live source) answers false, which changes nothing.
				(void)s->reset();
			}
			else if (s->currentState() == Stream::State::Paused)
				refused = refusedAtOnce(s->resumeAsync(), *s, "resume") || refused;
			else
				refused = refusedAtOnce(s->startAsync(), *s, "start") || refused;
		}
		// A click has already toggled the checkable button, and a refused request may bring no
		// state change to correct it, so the buttons are set again here.
		if (refused)
			updateButtonState();
	}

	// True only when the answer is already there and is false. An invalid future or one still
	// pending counts as accepted.
	bool StreamController::refusedAtOnce(const std::shared_future<bool>& answer, const Stream& stream, const char* what)
	{
		// Not waited for: an answer still to come is told by the state changes (a transition that
		// fails announces the state it leaves the stream in).
		if (!answer.valid() || answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready || answer.get())
			return false;
		logError("Stream '" + stream.name() + "' refused to " + what + "; it stays " + Stream::stateToString(stream.currentState()));
		return true;
	}

	// Offers the four buttons as labelled actions. The label is the current tool tip, for example
	// "Stop" while running, or the button text if there is none. Label and enabled flag are a
	// snapshot, so ask again after `updateButtonState`; the button pointers still belong to the
	// panel.
	std::vector<StreamController::Action> StreamController::actions() const
	{
		std::vector<Action> list;
		const Ui_StreamControllerWidget& ui = *m_ui;
		for (QToolButton* button : {ui.pauseResumeButton, ui.startStopButton, ui.openCloseButton, ui.recordButton})
		{
			const QString tip = button->toolTip();
			list.push_back(Action{tip.isEmpty() ? button->text() : tip, button, button->isEnabled()});
		}
		return list;
	}

	void StreamController::onPauseResume()
	{
		leaveGoneStreams();
		for (Stream* s : m_streams)
			if (Stream::isTransitional(s->currentState()))
			{
				logError("Can't pause/resume stream during a state transition");
				return;
			}
		// A second pass before any request: a single closed stream, for example, makes the click
		// do nothing for the whole group.
		for (Stream* s : m_streams)
			if (!s->isStateOneOf({Stream::State::Running, Stream::State::Paused}))
			{
				logError("Can't pause/resume a stream which is not running or paused");
				return;
			}
		// Resumes only if all are paused. One Running and one Paused stream are both asked to
		// pause, which brings them to a common state.
		const bool allPaused = std::all_of(m_streams.begin(), m_streams.end(), [](Stream* s) { return s->currentState() == Stream::State::Paused; });
		bool refused = false;
		for (Stream* s : m_streams)
		{
			// The request comes before `|| refused` so that each stream is asked even after an
			// earlier refusal.
			if (allPaused)
				refused = refusedAtOnce(s->resumeAsync(), *s, "resume") || refused;
			else
				refused = refusedAtOnce(s->pauseAsync(), *s, "pause") || refused;
		}
		if (refused)
			updateButtonState();
	}

	void StreamController::onOpenClose()
	{
		leaveGoneStreams();
		for (Stream* s : m_streams)
			if (Stream::isTransitional(s->currentState()))
			{
				logError("Can't open/close stream during a state transition");
				return;
			}
		// Opens only if all are closed; one Closed and one Running stream are both asked to close.
		const bool allClosed = std::all_of(m_streams.begin(), m_streams.end(), [](Stream* s) { return s->currentState() == Stream::State::Closed; });
		bool refused = false;
		for (Stream* s : m_streams)
		{
			if (allClosed)
				refused = refusedAtOnce(s->openAsync(), *s, "open") || refused;
			else
				refused = refusedAtOnce(s->closeAsync(), *s, "close") || refused;
		}
		if (refused)
			updateButtonState();
	}

	// Creates a recording algorithm over all controlled streams and passes it to the main window.
	// A sweep recorder is tried first when an ultrasound image stream is among them; if it cannot
	// be created, the general stream recorder is used.
	void StreamController::onRecord()
	{
		leaveGoneStreams();
		DataList list;
		for (Stream* s : m_streams)
			list.add(s);
		// Exceptions are logged and turned into null, so a failing sweep recorder still lets the
		// general one be tried.
		const auto instantiate = [&list](const std::string& id) -> std::unique_ptr<Algorithm> {
			try
			{
				return FactoryRegistry::get().instantiateAlgorithm(id, list);
			}
			catch (const std::exception& e)
			{
				Log::log(Log::Error, "", "Could not instantiate " + id + ": " + e.what());
			}
			catch (...)
			{
				Log::log(Log::Error, "", "Could not instantiate " + id + ": unknown exception");
			}
			return nullptr;
		};
		const auto handOver = [this](std::unique_ptr<Algorithm> algorithm) {
			// The main window owns the recorder from here on and shows its panel.
			if (m_main)
				m_main->addAlgorithm(std::move(algorithm), true);
		};

		// One matching stream is enough, but the recorder receives the complete list, including
		// the other streams.
		const bool sweep = std::any_of(m_streams.begin(), m_streams.end(), [](Stream* s) {
			auto* image = dynamic_cast<ImageStream*>(s);
			return image && image->modality() == Data::Modality::Ultrasound && image->kind() == Data::Kind::ImageStream;
		});
		if (sweep)
			if (std::unique_ptr<Algorithm> algorithm = instantiate("Vexilo.USSweepRecorder"))
			{
				handOver(std::move(algorithm));
				return;
			}
		if (std::unique_ptr<Algorithm> algorithm = instantiate("Stream.StreamRecorder"))
		{
			handOver(std::move(algorithm));
			return;
		}
		logError("Could not create stream recording algorithm!");
	}

	// The change may be announced on another thread, so the button update is posted. The bars are
	// refreshed too, because a stream that stops sends no further packet that would mark them
	// inactive.
	void StreamController::onStreamStateChanged(const Stream::StateChange& /*change*/)
	{
		QtHelpers::postTo(this, [this]() { updateButtonState(); });
		postQualityUpdate();
	}

	void StreamController::onNewStreamData(const std::shared_ptr<const StreamData>& data)
	{
		// Runs for every packet of every selected stream, so anything but tracking data is turned
		// away before the lock is taken.
		if (!data || !data->stream() || data->stream()->kind() != Data::Kind::TrackingStream)
			return;
		if (!dynamic_cast<const TrackingStreamData*>(data.get()))
			return;
		{
			std::lock_guard<std::mutex> lock(m_trackingDataMutex);
			// Only the newest packet per stream is kept; it replaces the previous one even if that
			// was never drawn.
			m_lastTrackingData[data->stream()] = data;
		}
		postQualityUpdate();
	}

	// Merges requests from all threads into one queued call: `exchange` returns the previous
	// value, so of three packets arriving before the GUI thread gets to run, only the first posts.
	void StreamController::postQualityUpdate()
	{
		// One call at a time: it draws the newest packet of every stream whenever it runs.
		if (!m_qualityUpdatePending.exchange(true))
			QtHelpers::postTo(this, [this]() { updateQualityOverlay(); });
	}

	// Redraws the quality bars from the newest packet of each tracking stream. The streams share
	// one row of bars in list order, and a stream without a packet takes up no bars.
	void StreamController::updateQualityOverlay()
	{
		leaveGoneStreams();
		// Cleared before the packets are read: one that arrives during the drawing then posts
		// another call and is not missed.
		m_qualityUpdatePending.store(false);
		++m_qualityUpdates;
		if (m_streams.empty() || m_qualityBarRenderMode > 2)
			return;
		std::vector<TrackingStream*> tracking;
		for (Stream* s : m_streams)
			if (auto* t = dynamic_cast<TrackingStream*>(s))
				tracking.push_back(t);
		if (tracking.empty())
			return;
		const std::vector<GUI::QualityBarOverlay*> overlays = allTrackingQualityOverlays();
		const auto now = static_cast<long long>(
			std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
		// Index of the current stream's first bar. Streams with 2 and 3 instruments use bars 0 to
		// 1 and 2 to 4, and the offset ends at 5.
		int offset = 0;
		for (TrackingStream* t : tracking)
		{
			bool live = t->currentState() == Stream::State::Running;
			std::shared_ptr<const StreamData> packet;
			std::string mainId;
			{
				// Copying the shared pointer keeps the packet alive, so the drawing below needs no
				// lock and does not hold up the producers.
				std::lock_guard<std::mutex> lock(m_trackingDataMutex);
				const auto it = m_lastTrackingData.find(t);
				if (it != m_lastTrackingData.end())
					packet = it->second;
				const auto main = m_mainInstrumentIds.find(t);
				if (main != m_mainInstrumentIds.end())
					mainId = main->second;
			}
			const auto* trackingData = dynamic_cast<const TrackingStreamData*>(packet.get());
			if (!trackingData)
				continue;
			const unsigned long long arrival = trackingData->timestampArrival();
			// An arrival time of 0 counts as age 0, so such a packet does not expire. The
			// difference only makes sense if arrival times are milliseconds of the same system
			// clock as `now`.
			const long long age = arrival == 0 ? 0 : now - static_cast<long long>(arrival);
			// With a timeout of 1000 ms a packet aged 999 ms still counts as live and one aged
			// 1000 ms does not.
			live = live && age < m_inactivityTimeoutMs;
			const std::vector<TrackingInstrument> instruments = trackingData->instruments();
			const int count = static_cast<int>(instruments.size());
			for (GUI::QualityBarOverlay* overlay : overlays)
			{
				GlScalarBarOverlay& bar = overlay->scalarBar();
				// The count grows stream by stream, in the example above to 2 and then 5, so the
				// last stream drawn leaves the total.
				bar.setNumBars(offset + count);
				for (int i = 0; i < count; ++i)
				{
					const TrackingInstrument& instrument = instruments[static_cast<std::size_t>(i)];
					// The stream's main instrument is marked with "(M):" before its name; the
					// comparison uses the ID, as names are only for display.
					const std::string label = (instrument.id.ID() == mainId ? "(M):" : "") + instrument.id.name();
					bar.setBarValue(offset + i, label, instrument.quality, 0.0, 1.0, live && instrument.active);
				}
			}
			offset += count;
		}
		if (tracking.size() >= 2)
			for (GUI::QualityBarOverlay* overlay : overlays)
			{
				const int mode = overlay->scalarBar().renderMode();
				if (mode == 1 || (mode == 2 && offset > 3))
				{
					// The count is raised by one and set back, for instance from 5 to 6 to 5, so
					// the number of bars ends unchanged.
					overlay->scalarBar().setNumBars(offset + 1);
					overlay->scalarBar().setNumBars(offset);
				}
			}
		if (m_disp)
			m_disp->update();
	}

	// Entries are erased when a stream is removed or deleted, not when it is deselected, so this
	// can exceed the number of controlled streams. Locked because producers insert on their own
	// threads.
	std::size_t StreamController::storedPacketCount() const
	{
		std::lock_guard<std::mutex> lock(m_trackingDataMutex);
		return m_lastTrackingData.size();
	}

	std::size_t StreamController::storedMainInstrumentCount() const
	{
		std::lock_guard<std::mutex> lock(m_trackingDataMutex);
		return m_mainInstrumentIds.size();
	}

	void StreamController::updateStatusBar(QString text)
	{
		if (m_main)
			m_main->setStatusText(text);
	}

	// Drops every connection, stored entry and list position of a stream that is leaving the data
	// model. Unlike `forgetStream` it may still call the stream, and it edits the GUI thread's
	// lists directly, so it has to run there.
	void StreamController::onDataDeleting(Data* data)
	{
		auto* stream = dynamic_cast<Stream*>(data);
		if (!stream)
			return;
		disconnectSignalsSelectedData(stream);
		stream->signalStateChanged.disconnect(this);
		stream->signalDeleted.disconnect(this);
		{
			std::lock_guard<std::mutex> lock(m_trackingDataMutex);
			m_lastTrackingData.erase(stream);
			m_mainInstrumentIds.erase(stream);
		}
		m_streams.erase(std::remove(m_streams.begin(), m_streams.end(), stream), m_streams.end());
		m_data.remove(stream);
	}

	// Follows the new stream's state only; it is not controlled until a selection includes it.
	// `onSelectedDataChanged` replaces this connection, so it is not doubled.
	void StreamController::onDataAdded(Data* data)
	{
		if (auto* stream = dynamic_cast<Stream*>(data))
			stream->signalStateChanged.connect(this, [this](const Stream::StateChange& change) { onStreamStateChanged(change); });
	}

	void StreamController::setTrackingQualityBarVisibilityMode(int mode)
	{
		// Remembered for overlays that `trackingQualityOverlay` creates later; the loop below
		// covers the existing ones.
		m_qualityBarRenderMode = mode;
		for (GUI::QualityBarOverlay* overlay : allTrackingQualityOverlays())
			overlay->setRenderMode(static_cast<GlScalarBarOverlay::RenderMode>(mode));
	}

	// Finds the view's quality overlay, or makes one if `create` is set. Searching first keeps it
	// to one per view, which the destructor relies on when it removes a single overlay from each.
	GUI::QualityBarOverlay* StreamController::trackingQualityOverlay(GUI::View* view, bool create)
	{
		if (!view)
			return nullptr;
		for (GUI::ViewOverlay* overlay : view->overlays())
			if (auto* quality = dynamic_cast<GUI::QualityBarOverlay*>(overlay))
				return quality;
		if (!create)
			return nullptr;
		auto overlay = std::make_unique<GUI::QualityBarOverlay>();
		// Taken before the move below hands the overlay to the view; the caller gets a pointer it
		// does not own.
		GUI::QualityBarOverlay* result = overlay.get();
		// Clamped so that the cast stays within modes 0 to 3: a stored 7 becomes 3 and -1 becomes
		// 0.
		overlay->setRenderMode(static_cast<GlScalarBarOverlay::RenderMode>(std::clamp(m_qualityBarRenderMode, 0, 3)));
		overlay->scalarBar().setTimeoutInterval(m_inactivityTimeoutMs);
		view->addOverlay(std::move(overlay), 0, 0);
		return result;
	}

	std::vector<GUI::QualityBarOverlay*> StreamController::allTrackingQualityOverlays() const
	{
		std::vector<GUI::QualityBarOverlay*> result;
		if (!m_main || !m_main->displayWidget())
			return result;
		// The cast is needed only because `trackingQualityOverlay` can create overlays; with
		// `create` false it merely searches. Views without an overlay are left out, so the result
		// can be shorter than the list of views.
		for (GUI::View* view : m_main->displayWidget()->views(0))
			if (GUI::QualityBarOverlay* overlay = const_cast<StreamController*>(this)->trackingQualityOverlay(view, false))
				result.push_back(overlay);
		return result;
	}
}
