#pragma once

#include "host/gui/DefaultAlgorithmController.h"

#include <QPointer>
#include <QPushButton>

#include <atomic>
#include <string>

namespace Quellmar::Network
{
	class ConnectionLatencyMeasuringAlgorithm;

	/// The panel of the latency test: the generic algorithm panel (form and Compute) with a
	/// "Start Test" and a "Stop Test" button.
	///
	/// | event                                   | Start Test | Stop Test |
	/// |-----------------------------------------|------------|-----------|
	/// | after `init()`                          | disabled   | disabled  |
	/// | connection created                      | enabled    | disabled  |
	/// | Start clicked                           | disabled   | enabled   |
	/// | Stop clicked                            | enabled    | unchanged |
	/// | "START" arrived (this side is receiver) | disabled   | unchanged |
	/// | "STOP" arrived                          | enabled    | unchanged |
	///
	/// Compute is hidden once a connection was made. Choosing another protocol in the form
	/// rebuilds the form with that protocol's settings.
	class ConnectionLatencyMeasuringController : public DefaultAlgorithmController
	{
	protected:
		explicit ConnectionLatencyMeasuringController(ConnectionLatencyMeasuringAlgorithm* algorithm);

	public:
		~ConnectionLatencyMeasuringController() override;

		void init() override;

		QPushButton* startButton() const { return m_startButton; }
		QPushButton* stopButton() const { return m_stopButton; }

	private:
		void onFormParameterChanged(const std::string& name);
		/// Enables or disables "Start Test" on the GUI thread, from any thread: the call is posted
		/// to the panel, so it is dropped with the panel, and finds the button or nothing. One
		/// call waits at a time, with the newest state, however fast the peer's texts come.
		void postStartEnabled(bool enabled);

		ConnectionLatencyMeasuringAlgorithm* m_algorithm;
		QPointer<QPushButton> m_startButton;
		QPointer<QPushButton> m_stopButton;
		/// The state a queued `postStartEnabled` call is to set: -1 none waits, 0 disabled, 1 enabled.
		std::atomic<int> m_startEnabledPending{-1};
		std::string m_shownProtocol;   ///< the protocol whose settings the form shows
	};
}
