#pragma once

#include "processing/StreamControllerBase.h"

#include <atomic>
#include <memory>

class Ui_StreamAlgorithmExecutorController;

namespace Quellmar
{
	class AlgorithmController;
	class SignalConnection;
	class StreamAlgorithmExecutor;

	/// The panel of the stream algorithm executor: the per-frame algorithm's name (an editable
	/// choice), the queue size, blocking mode and GPU upload, and "Start".
	///
	/// "Start" names the per-frame algorithm and, through the controller base, puts the executor's
	/// output stream into the data model. Once the executor has created its per-frame algorithm
	/// (with the first frame it processes), the panel hides the choice and "Start" and shows the
	/// per-frame algorithm's own panel, made by the host's registry, in the main window under the
	/// title "Stream: " + its name, without close button; a panel made for an executor that has
	/// its per-frame algorithm already (created before the panel listened) does so in `init`,
	/// putting the output into the data model if it is not there yet. The queue size and the two
	/// boxes stay editable and reach the executor at once.
	///
	/// Lives on the GUI thread. The executor's signals may fire on its processing threads; both
	/// are handed to the GUI thread through Qt's event system. `init` may run more than once and
	/// keeps one connection per signal.
	class StreamAlgorithmExecutorController : public StreamControllerBase
	{
		Q_OBJECT

	protected:
		explicit StreamAlgorithmExecutorController(StreamAlgorithmExecutor* executor);

	public:
		~StreamAlgorithmExecutorController() override;

		void init() override;

		/// Shows the executor's parameters and its per-frame algorithm's name.
		void updateGUI();
		void onAlgorithmParametersChanged() override;
		/// Replaces the per-frame algorithm's panel with a new one.
		void createDependentController();

		StreamAlgorithmExecutor* executor() const { return m_executor; }
		/// The per-frame algorithm's panel, or null.
		AlgorithmController* dependentController() const { return m_dependentController.get(); }
		/// The form's widgets.
		Ui_StreamAlgorithmExecutorController* form() const { return m_ui.get(); }

	public slots:
		void onQueueSizeChanged(int value);
		void onRunOnGPUChanged(bool value);
		void onBlockingChanged(bool value);
		void onStart();
		void onOutputChanged();

	private:
		/// Takes the dependent panel out of the main window and destroys it.
		void removeDependentController();

		std::unique_ptr<Ui_StreamAlgorithmExecutorController> m_ui;
		StreamAlgorithmExecutor* m_executor = nullptr;
		std::unique_ptr<AlgorithmController> m_dependentController;
		std::shared_ptr<SignalConnection> m_outputChangedConnection;
		/// A refresh of the form is queued on the GUI thread and has not begun.
		std::atomic<bool> m_refreshPending{false};
	};
}
