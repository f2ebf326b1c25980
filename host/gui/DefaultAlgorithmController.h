#pragma once

#include "host/core/OwningDataList.h"
#include "host/gui/AlgorithmController.h"

#include <QString>
#include <QWidget>

#include <atomic>

#include <string>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace Quellmar
{
	class PropertiesWidget;

	/// The host's generic algorithm panel: the algorithm's configuration as a generated form and
	/// a "Compute" button.
	///
	/// Edits in the form are applied to the algorithm at once (its `configure` with the form's
	/// values). "Compute" runs the algorithm's `compute`; with `addOutputToDataModel` the output
	/// (after `postprocessOutput`) is then put into the main window's data model. With
	/// `showStatus` the panel shows the outcome of the last computation below the button.
	class DefaultAlgorithmController
		: public QWidget
		, public AlgorithmController
	{
		Q_OBJECT

	protected:
		/// `name` replaces the algorithm's display name as the panel's title when not empty.
		DefaultAlgorithmController(Algorithm* algorithm, const QString& name = QString(), bool showStatus = false,
			bool addOutputToDataModel = true);

	public:
		~DefaultAlgorithmController() override;

		/// Loads the algorithm's configuration into the form.
		void init() override;

		std::string title() const override;

		/// Hides or shows the "Compute" button.
		void hideComputeButton(bool hide);

		/// Reloads the form from the algorithm's configuration.
		void updatePropertiesWidget();

		PropertiesWidget* propertiesWidget() const { return m_propertiesWidget; }
		QPushButton* computeButton() const { return m_computeButton; }
		QVBoxLayout* mainLayout() const { return m_layout; }
		/// The status line (shown only with `showStatus`).
		QLabel* statusLabel() const { return m_statusLabel; }

		bool showsStatus() const { return m_showStatus; }
		bool addsOutputToDataModel() const { return m_addOutput; }

		/// Gives a derived panel the chance to change the output before it enters the data model.
		virtual OwningDataList postprocessOutput(OwningDataList output) { return output; }

		void onAlgorithmParametersChanged() override;

	public slots:
		/// Runs the algorithm (the "Compute" button).
		void compute();

	private slots:
		void onParameterChanged();
		void reloadFromAlgorithm();

	private:
		PropertiesWidget* m_propertiesWidget = nullptr;
		QPushButton* m_computeButton = nullptr;
		QLabel* m_statusLabel = nullptr;
		QVBoxLayout* m_layout = nullptr;
		QString m_name;
		bool m_showStatus = false;
		bool m_addOutput = true;
		/// Set on the GUI thread while the form's values go into the algorithm; read on any thread.
		std::atomic<bool> m_applying{false};
		/// A reload of the form is queued on the GUI thread and has not begun.
		std::atomic<bool> m_reloadPending{false};
	};
}
