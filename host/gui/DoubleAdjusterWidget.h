#pragma once

#include "host/gui/AdjusterWidgetBase.h"

class QDoubleSpinBox;

namespace Quellmar
{
	/// Adjusts a double between a minimum and a maximum in steps: a spin box holding the value
	/// and a slider at position ceil((value - minimum) / step). Values outside the range cannot
	/// be entered (they are clamped). `valueChanged` announces every change, by either control
	/// or by `setValue`. GUI thread.
	class DoubleAdjusterWidget : public AdjusterWidgetBase
	{
		Q_OBJECT

	public:
		/// A step that is not positive is taken as (maximum - minimum) / 100; a maximum below the
		/// minimum as the minimum.
		DoubleAdjusterWidget(double minimum, double maximum, double step, QWidget* parent = nullptr);
		~DoubleAdjusterWidget() override;

		double value() const;
		/// Clamps to the range; emits `valueChanged` when the value changes.
		void setValue(double value);

		double minimum() const { return m_minimum; }
		double maximum() const { return m_maximum; }
		double step() const { return m_step; }
		QDoubleSpinBox* spinBox() const { return m_spinBox; }

	signals:
		void valueChanged(double value);

	private:
		int sliderPosition(double value) const;
		void onSpinBoxChanged(double value);
		void onSliderMoved(int position);

		double m_minimum;
		double m_maximum;
		double m_step;
		QDoubleSpinBox* m_spinBox = nullptr;
		bool m_updating = false;
	};
}
