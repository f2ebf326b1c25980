/*
 * Lays out a horizontal slider without margins and appends the subclass's spin box after it.
 */
#include "host/gui/AdjusterWidgetBase.h"

#include <QHBoxLayout>
#include <QSlider>

namespace Quellmar
{
	AdjusterWidgetBase::AdjusterWidgetBase(QWidget* parent)
		: QWidget(parent)
	{
		m_layout = new QHBoxLayout(this);
		m_layout->setContentsMargins(0, 0, 0, 0);
		m_slider = new QSlider(Qt::Horizontal, this);
		// Stretch 1 against the spin box's default 0 gives spare width to the slider.
		m_layout->addWidget(m_slider, 1);
	}

	AdjusterWidgetBase::~AdjusterWidgetBase() = default;

	void AdjusterWidgetBase::addSpinBox(QWidget* spinBox) { m_layout->addWidget(spinBox); }
}
