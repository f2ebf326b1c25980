#pragma once

#include "host/gui/AlgorithmController.h"

#include <QWidget>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

class QObject;
class Ui_StreamRecorderController;

namespace Quellmar
{
	class Data;
	class StreamData;
	class StreamRecorderAlgorithm;
	class TrackingStreamData;

	/// The panel of "Record Stream": counters and limits, capture mode, the Record/Stop button,
	/// storage (folder, recordings kept in the data panel, asynchronous saving, live recording),
	/// combination mode, recorded instrument, time-stamp sources and restart options. Every
	/// change of a widget reaches the algorithm at once; each stopped recording is taken into the
	/// host's data model (the oldest of this panel's recordings beyond the kept number leave it).
	/// A quick press and release of the main tracked instrument's button toggles the recording.
	///
	/// GUI thread, except the two notification hooks and the tracking packets, which only post
	/// queued calls. Closing the panel stops the recording and keeps what was recorded.
	class StreamRecorderController
		: public QWidget
		, public AlgorithmController
	{
		Q_OBJECT

	protected:
		explicit StreamRecorderController(StreamRecorderAlgorithm* algorithm);

	public:
		~StreamRecorderController() override;

		void init() override;
		void onAlgorithmParametersChanged() override;
		void onAlgorithmOutputChanged() override;

		Ui_StreamRecorderController& form() const { return *m_form; }
		/// The data this panel added to the data model and that still exists, oldest first.
		const std::deque<Data*>& shownData() const { return m_shownData; }
		/// How many queued counter refreshes wait for the GUI thread (at most one).
		bool refreshPending() const { return m_refreshPending.load(); }
		/// Milliseconds between a press and a release of the main instrument's button that toggle
		/// the recording.
		int clickInterval() const { return m_clickInterval; }

	public slots:
		void onStartStop();
		void onCaptureNextSample();
		void updateButtons();
		void updateGUI();
		void passData();
		void onDataDeleting(Data* data);
		void onCaptureModeChanged();
		void onKeepMinFramesOnMemoryChanged(int frames);
		void onSaveDirClicked();
		void updateAlgorithm();
		void updateTrackingInstrumentsCombobox();
		void onStopOnImageSizeChanged(bool on);

	private:
		void processTrackingTargetButtons(const TrackingStreamData& newest, const TrackingStreamData& previous);
		void connectAllChildWidgetsToUpdateAlgorithm(QObject* parent);
		void onStreamData(std::shared_ptr<const StreamData> data);

		std::unique_ptr<Ui_StreamRecorderController> m_form;
		StreamRecorderAlgorithm* m_recorder;
		std::deque<Data*> m_shownData;
		std::recursive_mutex m_packetMutex;
		std::shared_ptr<const TrackingStreamData> m_lastPacket;
		std::int64_t m_pressTime = 0;
		int m_clickInterval = 500;
		std::atomic<bool> m_refreshPending{false};
		bool m_closing = false;
	};
}
