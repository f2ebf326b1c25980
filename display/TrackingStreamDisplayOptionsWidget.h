#pragma once

#include "display/TrackingStreamDisplayHandler.h"

#include <QWidget>

#include <memory>

class QComboBox;
class QLabel;
class QSpinBox;

namespace Quellmar
{
	class SignalConnection;
	class TrackingSequenceDisplayOptionsWidget;
	class TrackingStream;
	class TrackingStreamDisplayOptions;
	namespace GUI
	{
		class DisplayBase;
		class View;
	}

	/// Editor of a tracking stream's `TrackingStreamDisplayOptions` in the display-options panel:
	/// history mode, history length, matrix convention, and below them the drawing options of the
	/// stream's instruments (the host's `TrackingSequenceDisplayOptionsWidget`).
	///
	/// Building it takes the stream's component (created when missing) and points the renderers
	/// of the stream's current instruments at the component's drawing options; it changes no
	/// value. Length and convention reach the views at the display handler's next transfer.
	/// Used on the GUI thread.
	class TrackingStreamDisplayOptionsWidget : public QWidget
	{
		Q_OBJECT

	public:
		TrackingStreamDisplayOptionsWidget(TrackingStream& stream, const TrackingStreamDisplayHandler::Records& records, GUI::DisplayBase* display,
			GUI::View* view);
		~TrackingStreamDisplayOptionsWidget() override;

		QComboBox* historyBox() const { return m_history; }
		QLabel* lengthLabel() const { return m_lengthLabel; }
		QSpinBox* lengthBox() const { return m_length; }
		QComboBox* conventionBox() const { return m_convention; }
		TrackingSequenceDisplayOptionsWidget* sequenceOptionsWidget() const { return m_sequenceWidget; }

		/// The edited component; null once it was destroyed.
		TrackingStreamDisplayOptions* displayOptions() const { return m_options; }

	private:
		const TrackingStreamDisplayHandler::Records& m_records;
		TrackingStreamDisplayOptions* m_options = nullptr;
		std::shared_ptr<SignalConnection> m_destroyed;
		TrackingSequenceDisplayOptionsWidget* m_sequenceWidget = nullptr;
		QComboBox* m_history = nullptr;
		QLabel* m_lengthLabel = nullptr;
		QSpinBox* m_length = nullptr;
		QComboBox* m_convention = nullptr;
	};
}
