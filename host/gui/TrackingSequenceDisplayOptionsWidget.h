#pragma once

#include "host/gui/GlTrackingSequence.h"

#include <QWidget>

#include <memory>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QPushButton;

namespace Quellmar
{
	class SignalConnection;
	namespace GUI
	{
		class DisplayBase;
	}

	/// Editor of the display options of tracking sequences (`GlTrackingSequence::DisplayOptions`),
	/// edited in place: every edit changes the options and asks the display to redraw; changes
	/// made elsewhere show in the fields. Options destroyed before the editor leave it disabled.
	/// Used on the GUI thread.
	class TrackingSequenceDisplayOptionsWidget : public QWidget
	{
		Q_OBJECT

	public:
		TrackingSequenceDisplayOptionsWidget(GlTrackingSequence::DisplayOptions& options, GUI::DisplayBase& display, QWidget* parent = nullptr);
		~TrackingSequenceDisplayOptionsWidget() override;

		/// The edited options; null once they were destroyed.
		GlTrackingSequence::DisplayOptions* displayOptions() const { return m_options; }

		/// The fields, with the object names of the options' keys.
		QCheckBox* showZeroQualityBox() const { return m_showZeroQuality; }
		QCheckBox* medianSkipBox() const { return m_medianSkip; }
		QComboBox* indicatorTypeBox() const { return m_indicatorType; }
		QComboBox* indicatorVisibilityBox() const { return m_indicatorVisibility; }
		QDoubleSpinBox* indicatorScaleBox() const { return m_indicatorScale; }
		QPushButton* indicatorColorButton() const { return m_indicatorColor; }
		QDoubleSpinBox* lineWidthBox() const { return m_lineWidth; }
		QComboBox* colorOptionBox() const { return m_colorOption; }

		/// Sets the indicator colour as the colour button's dialog does.
		void setIndicatorColor(const QColor& color);

	private:
		/// Shows the options' values (writes nothing back).
		void load();
		/// Writes the fields into the options and redraws.
		void store();
		void chooseColor();

		GlTrackingSequence::DisplayOptions* m_options;
		GUI::DisplayBase& m_display;
		std::shared_ptr<SignalConnection> m_changed;
		std::shared_ptr<SignalConnection> m_destroyed;
		bool m_loading = false;
		QCheckBox* m_showZeroQuality = nullptr;
		QCheckBox* m_medianSkip = nullptr;
		QComboBox* m_indicatorType = nullptr;
		QComboBox* m_indicatorVisibility = nullptr;
		QDoubleSpinBox* m_indicatorScale = nullptr;
		QPushButton* m_indicatorColor = nullptr;
		QDoubleSpinBox* m_lineWidth = nullptr;
		QComboBox* m_colorOption = nullptr;
	};
}
