#pragma once

#include "host/gui/AlgorithmController.h"

#include <QPointer>
#include <QWidget>

#include <string>

class QVBoxLayout;

namespace Quellmar
{
	class Data;
	class DataGroup;
	class PropertiesWidget;
	class Stream;
	class StreamAlgorithm;
	class StreamAlgorithmBase;
	class StreamIoAlgorithm;

	/// Base of the panels that drive a stream algorithm from the GUI.
	///
	/// `init` makes sure the algorithm's stream exists and sits in the main window's data model:
	/// when the output was not taken yet it runs `compute`, takes the output and adds all of it
	/// to the data model; either way it records the stream the panel controls. It registers the
	/// algorithm with the application controller and follows the data model's removals: when the
	/// controlled stream leaves the model, the panel closes its algorithm. Destroying the panel
	/// deletes a stream it still controls from the data model.
	///
	/// With the generated panel the base shows the stream's configuration in a properties widget
	/// (edits are applied to the stream) and one button per action of the algorithm; a failing
	/// action (a code from 1 to 1000, or below -1) is reported in an information box.
	///
	/// `init` may run more than once (the executor's panel calls it again when its output
	/// changes); each run records the stream anew, but the algorithm is registered once and the
	/// panel follows the data model through one connection only. Used on the GUI thread.
	class StreamControllerBase
		: public QWidget
		, public AlgorithmController
	{
		Q_OBJECT

	protected:
		/// `autoGenerate` builds the generated panel before the constructor returns.
		StreamControllerBase(StreamAlgorithm* algorithm, bool autoGenerate = false);
		StreamControllerBase(StreamIoAlgorithm* algorithm, bool autoGenerate = false);

	public:
		~StreamControllerBase() override;

		void init() override;

		/// Builds the generated panel (properties widget and action buttons). Meant to run once.
		void autoGenerateUi();

		/// Loads the controlled stream's configuration into the properties widget.
		virtual void updatePropertiesWidget();

		void setControllerName(const std::string& name) { m_controllerName = name; }
		const std::string& controllerName() const { return m_controllerName; }

		Stream* controlledStream() const { return m_controlledStream; }
		DataGroup* controlledGroup() const { return m_controlledGroup; }
		PropertiesWidget* propertiesWidget() const { return m_propertiesWidget; }
		QVBoxLayout* mainLayout() const { return m_mainLayout; }
		StreamAlgorithmBase* streamAlgorithm() const { return m_streamAlgorithm; }

	public slots:
		/// The data model is about to remove `data`.
		void onDataDeleting(Data* data);
		/// Applies the properties widget's values to the controlled stream.
		virtual void onParameterChanged();

	protected:
		/// Runs the action and reports a failing code.
		void runActionOf(const std::string& id);

		Stream* m_controlledStream = nullptr;
		DataGroup* m_controlledGroup = nullptr;
		std::string m_controllerName;
		PropertiesWidget* m_propertiesWidget = nullptr;
		QVBoxLayout* m_mainLayout = nullptr;
		StreamAlgorithmBase* m_streamAlgorithm = nullptr;

	private:
		/// The data item model the panel follows (set by the first `init` that found one).
		QPointer<QObject> m_followedModel;
	};
}
