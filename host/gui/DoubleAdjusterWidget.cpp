/*
 * Keeps a spin box and a slider in step over one range: the spin box holds the value, the slider
 * only an integer step index. A change of either control is passed to the other while m_updating
 * is set, so its echo cannot overwrite the value that started it. valueChanged is emitted from the
 * spin box's handler alone, which a slider move reaches by setting the spin box.
 */
#include "host/gui/DoubleAdjusterWidget.h"

#include <QDoubleSpinBox>
#include <QSlider>

#include <algorithm>
#include <cmath>

namespace Quellmar
{
	namespace
	{
		int decimalsFor(double step)
		{
			// Tries 0, 1, 2 and more decimals until the scaled step is a whole number: 0.25 gives
			// 0.25, 2.5, then 25, so 2.
			int decimals = 0;
			while (decimals < 6 && std::abs(step * std::pow(10.0, decimals) - std::round(step * std::pow(10.0, decimals))) > 1e-9)
				++decimals;
			return std::max(decimals, 1);
		}
	}

	DoubleAdjusterWidget::DoubleAdjusterWidget(double minimum, double maximum, double step, QWidget* parent)
		: AdjusterWidgetBase(parent)
		, m_minimum(minimum)
		, m_maximum(std::max(minimum, maximum))
		, m_step(step > 0.0 ? step : (std::max(minimum, maximum) - minimum) / 100.0)
	{
		if (!(m_step > 0.0))
			m_step = 1.0;
		m_spinBox = new QDoubleSpinBox(this);
		// Finer than the step: values between steps (set by code) are kept as they are.
		m_spinBox->setDecimals(decimalsFor(m_step) + 2);
		m_spinBox->setRange(m_minimum, m_maximum);
		m_spinBox->setSingleStep(m_step);
		addSpinBox(m_spinBox);
		m_slider->setRange(0, sliderPosition(m_maximum));
		m_slider->setSingleStep(1);
		m_slider->setValue(sliderPosition(m_spinBox->value()));
		connect(m_spinBox, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this](double v) { onSpinBoxChanged(v); });
		connect(m_slider, &QSlider::valueChanged, this, [this](int p) { onSliderMoved(p); });
	}

	DoubleAdjusterWidget::~DoubleAdjusterWidget() = default;

	double DoubleAdjusterWidget::value() const { return m_spinBox->value(); }

	void DoubleAdjusterWidget::setValue(double value)
	{
		if (std::isnan(value))
			return;
		m_spinBox->setValue(std::clamp(value, m_minimum, m_maximum));
	}

	int DoubleAdjusterWidget::sliderPosition(double value) const
	{
		// A small tolerance keeps values on a step from rounding up past it.
		return static_cast<int>(std::ceil((value - m_minimum) / m_step - 1e-9));
	}

	void DoubleAdjusterWidget::onSpinBoxChanged(double value)
	{
		// Without this guard a value of 0.3 (range 0 to 1, step 0.25) would put the slider at 2,
		// and its signal would turn the value into 0.5.
		if (!m_updating)
		{
			m_updating = true;
			m_slider->setValue(sliderPosition(value));
			m_updating = false;
		}
		emit valueChanged(value);
	}

	void DoubleAdjusterWidget::onSliderMoved(int position)
	{
		if (m_updating)
			return;
		m_updating = true;
		// The last position can lie past the maximum: range 0 to 1 with step 0.3 has position 4,
		// which is 1.2 before clamping.
		m_spinBox->setValue(std::clamp(m_minimum + position * m_step, m_minimum, m_maximum));
		m_updating = false;
	}
}
