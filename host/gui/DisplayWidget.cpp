/*
 * Counts each redraw request, then has the derived class redraw its views before the widget itself
 * repaints.
 */
#include "host/gui/DisplayWidget.h"

namespace Quellmar
{
	GUI::DisplayBase::~DisplayBase() = default;

	DisplayWidget::DisplayWidget(QWidget* parent)
		: QWidget(parent)
	{
	}

	DisplayWidget::~DisplayWidget() = default;

	void DisplayWidget::update()
	{
		++m_updateCount;
		updateViews();
		QWidget::update();
	}
}
