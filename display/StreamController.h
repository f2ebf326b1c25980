#pragma once

#include "host/core/DataList.h"
#include "host/gui/DataController.h"
#include "stream/Stream.h"

#include <QWidget>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QScrollBar;
class QToolButton;
class Ui_StreamControllerWidget;

namespace Quellmar
{
	class StreamData;
	class VideoFileStream;
	namespace GUI
	{
		class QualityBarOverlay;
		class View;
	}

	/// The control panel offered for any selection of streams: a status label and four buttons
	/// that open or close, start or stop, pause or resume the streams together and open a
	/// recorder for them. Beside the buttons it keeps a tracking-quality overlay in every view of
	/// the main window: one bar per instrument of each controlled tracking stream, live only
	/// while the stream runs, its newest packet is recent and the instrument is active.
	///
	/// The panel never waits for a stream: it fires the streams' requests and follows their
	/// state-change signals. A request that a stream refuses at once changes nothing and announces
	/// nothing: the panel logs it and sets the buttons again from the states (a click has toggled a
	/// checkable button). Stop is a stop that ends at the first record: the reset asked for right
	/// after the stop is carried out by it (a playback's `reset`; a live source has no place and
	/// ignores it). Producers only store their newest packet under a mutex and post one queued
	/// overlay update at a time; everything else runs on the GUI thread.
	class StreamController
		: public QWidget
		, public DataController
	{
		Q_OBJECT

	public:
		explicit StreamController(const std::vector<Stream*>& streams);
		~StreamController() override;

		/// True when `data` holds at least one stream that offers this panel (items themselves, or
		/// the data object of a data group); `*out` (when given) receives a new panel over them.
		static bool createCompatible(const DataList& data, DataController** out);

		void init() override;
		void onSelectedDataChanged(const DataList& selected) override;
		bool supportsToolBar() const override { return true; }

		/// The controlled streams, in selection order.
		const std::vector<Stream*>& streams() const { return m_streams; }

		/// One of the panel's buttons as the user finds it now: what a click does (its tool tip as
		/// the state sets it: "Start", "Stop", "Pause", "Resume", "Open", "Close"; "Recorder" for the
		/// record button), and whether it can be clicked.
		struct Action
		{
			QString name;
			QToolButton* button = nullptr;
			bool enabled = false;
		};
		/// The panel's actions, one per button in the form's order, as `updateButtonState` left them.
		std::vector<Action> actions() const;
		Ui_StreamControllerWidget* form() const { return m_ui.get(); }

		int trackingQualityBarVisibilityMode() const { return m_qualityBarRenderMode; }
		/// Stores the render mode and gives it to every quality bar overlay.
		void setTrackingQualityBarVisibilityMode(int mode);
		/// The quality bar overlay of the view; created (and added) when missing and `create` is set.
		GUI::QualityBarOverlay* trackingQualityOverlay(GUI::View* view, bool create);
		/// The quality bar overlays of the main window's views, in view order.
		std::vector<GUI::QualityBarOverlay*> allTrackingQualityOverlays() const;
		int inactivityTimeoutMs() const { return m_inactivityTimeoutMs; }

		/// The frame-selection page step for a selection of streams: the frame rate (rounded up)
		/// of a single video file stream, else 10.
		static int pageStepFor(const std::vector<Stream*>& streams);

		/// Number of streams with a stored packet / main instrument ID (diagnostics and tests).
		std::size_t storedPacketCount() const;
		std::size_t storedMainInstrumentCount() const;

		/// Number of `updateQualityOverlay` runs so far (diagnostics and tests).
		int qualityOverlayUpdates() const { return m_qualityUpdates; }

	public slots:
		void onPauseResume();
		void onStartStop();
		void onOpenClose();
		void onRecord();
		void updateButtonState();
		void updateQualityOverlay();
		void updateStatusBar(QString text);
		void onDataDeleting(Data* data);
		void onDataAdded(Data* data);

	private:
		void onStreamStateChanged(const Stream::StateChange& change);
		void onNewStreamData(const std::shared_ptr<const StreamData>& data);
		void connectSignalsSelectedData(Stream* stream);
		void disconnectSignalsSelectedData(Stream* stream);
		void connectOwnSignals(Stream* stream);
		/// A stream being destroyed: its map entries are dropped; its list entry goes now on the
		/// GUI thread, else through a queued call.
		void forgetStream(Stream* stream);
		/// Takes streams destroyed on other threads out of the lists (GUI thread).
		void leaveGoneStreams();
		void postQualityUpdate();
		QScrollBar* frameScrollBar() const;
		/// Reads the answer of a request just made: refused at once, it is logged (`what`: "start",
		/// "stop", ...) and true is returned; otherwise the state changes tell the rest.
		static bool refusedAtOnce(const std::shared_future<bool>& answer, const Stream& stream, const char* what);

		std::unique_ptr<Ui_StreamControllerWidget> m_ui;
		std::vector<Stream*> m_streams;
		/// Streams destroyed on other threads whose queued removal has not run yet.
		std::mutex m_goneMutex;
		std::vector<Stream*> m_goneStreams;
		mutable std::mutex m_trackingDataMutex;
		std::map<Stream*, std::shared_ptr<const StreamData>> m_lastTrackingData;
		std::map<Stream*, std::string> m_mainInstrumentIds;
		int m_qualityBarRenderMode = 1;
		int m_inactivityTimeoutMs = 2000;
		/// An `updateQualityOverlay` call is queued and has not started yet.
		std::atomic<bool> m_qualityUpdatePending{false};
		int m_qualityUpdates = 0;
	};
}
