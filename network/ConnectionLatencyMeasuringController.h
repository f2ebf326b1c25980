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
		/// What the algorithm's announcements change on the panel, as bits of `m_pendingChanges`.
		enum ButtonChange : int
		{
			DisableStart = 1,          ///< "START" arrived
			EnableStart = 2,           ///< "STOP" arrived, or a connection was created
			ConnectionCreated = 4      ///< Stop Test disabled and Compute hidden
		};

		void onFormParameterChanged(const std::string& name);
		/// Applies a change of the table above on the GUI thread, from any thread (the algorithm
		/// announces on the thread that computes and on the connection's I/O thread): the call is
		/// handed to the GUI thread (`QtHelpers::runOnMainThread`), and finds the panel and its
		/// buttons through guarded pointers, or nothing.
		/// One call waits at a time, holding what the changes made meanwhile amount to (the
		/// newest state of Start Test), however fast the peer's texts come.
		void postChange(int change);
		/// Takes the waiting changes and applies them (on the GUI thread).
		void applyPendingChanges();

		ConnectionLatencyMeasuringAlgorithm* m_algorithm;
		QPointer<QPushButton> m_startButton;
		QPointer<QPushButton> m_stopButton;
		/// This panel, for the calls handed to the GUI thread; set in `init`, on the GUI thread.
		QPointer<ConnectionLatencyMeasuringController> m_self;
		/// The changes a queued call is to apply (`ButtonChange` bits); 0 while none waits.
		std::atomic<int> m_pendingChanges{0};
		std::string m_shownProtocol;   ///< the protocol whose settings the form shows
	};
}
