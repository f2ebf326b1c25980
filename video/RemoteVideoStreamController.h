#pragma once

#include "host/gui/DataController.h"

#include <QWidget>

#include <cstdint>
#include <memory>

class QTimer;
class Ui_RemoteVideoStreamController;

namespace Quellmar
{
	class RemoteVideoStream;
	class SignalConnection;

	/// The panel of a remote video stream ("Stream;Remote Video Stream"): host and ports of the
	/// server, the hardware-decoding choice, connect and disconnect, and once a second the
	/// received byte rate and frame rate.
	///
	/// The panel follows the stream's state changes (queued to the GUI thread), so a stream that
	/// stopped by itself (its server vanished) shows "Start" again. A stream deleted while the
	/// panel is shown is forgotten and the panel disables itself. GUI thread only.
	class RemoteVideoStreamController
		: public QWidget
		, public DataController
	{
		Q_OBJECT

	public:
		explicit RemoteVideoStreamController(RemoteVideoStream* stream);
		~RemoteVideoStreamController() override;

		/// True for a list of exactly one remote video stream; with a non-null `out` it creates
		/// a panel for it there, owned by the caller.
		static bool createCompatible(const DataList& data, DataController** out);

		/// Connects the hardware-decoding check box; shows the stream's choice without changing it.
		void init() override;
		/// The first remote video stream of a selection becomes the panel's stream.
		void onSelectedDataChanged(const DataList& data) override;

		/// Shows the stream's host, ports, choice and state.
		void updateUI();
		/// Disables or enables the host, the ports and the check box together.
		void setDisabledForms(bool disabled);

		/// The FPS label's text: the rate truncated to an integer, "---" when that is 0.
		static QString fpsText(double fps);
		/// The byte-rate label's text: the byte size and "/s", "---" for 0.
		static QString bytesPerSecondText(std::uint64_t bytes);

		RemoteVideoStream* stream() const { return m_stream; }
		Ui_RemoteVideoStreamController* form() const { return m_ui.get(); }

	public slots:
		void onStartStop();
		void checkConnection();
		void disconnect();
		void updateStats();

	private slots:
		void onHardwareAccelerationToggled(bool on);

	private:
		void watch(RemoteVideoStream* stream);
		void unwatch();

		RemoteVideoStream* m_stream = nullptr;
		std::unique_ptr<Ui_RemoteVideoStreamController> m_ui;
		QTimer* m_timer = nullptr;
		std::shared_ptr<SignalConnection> m_stateConnection;
		std::shared_ptr<SignalConnection> m_deletedConnection;
	};
}
