#pragma once

#include "host/gui/AlgorithmController.h"

#include <QWidget>

class QLineEdit;
class QPushButton;

namespace Quellmar
{
	class IoAlgorithm;

	/// The host's panel of an IO algorithm: a location field with a browse button and a button
	/// that runs the load or save (`run`).
	///
	/// `run` (the default one) hands the location to the algorithm, runs `compute` and, for an
	/// input algorithm that succeeded, puts its output into the data model; then it closes the
	/// algorithm. A failed load shows the message "Could not load data" when the panel was built
	/// with `showFailureMessage` (and the algorithm has a location); otherwise it is only logged.
	/// With `runOnInit` the panel runs as soon as it is initialised; without it, an IO algorithm
	/// chosen from the main window's menu still runs at once (the window queues `run`), and the
	/// panel's button runs it again.
	class IoController
		: public QWidget
		, public AlgorithmController
	{
		Q_OBJECT

	protected:
		IoController(IoAlgorithm* algorithm, bool showFailureMessage = false, bool runOnInit = false);

	public:
		~IoController() override;

		void init() override;

		IoAlgorithm* ioAlgorithm() const { return m_ioAlgorithm; }
		bool showsFailureMessage() const { return m_showFailureMessage; }
		bool runsOnInit() const { return m_runOnInit; }
		void setShowFailureMessage(bool show) { m_showFailureMessage = show; }

		QLineEdit* locationEdit() const { return m_location; }
		QPushButton* runButton() const { return m_runButton; }

	public slots:
		/// Performs the load or save (see the class description).
		virtual void run();

	private slots:
		void browse();

	private:
		IoAlgorithm* m_ioAlgorithm = nullptr;
		QLineEdit* m_location = nullptr;
		QPushButton* m_runButton = nullptr;
		bool m_showFailureMessage = false;
		bool m_runOnInit = false;
	};
}
