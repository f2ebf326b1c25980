/*
 * Asks an overlay's view to redraw when the overlay changes: both setters store the new value and
 * then go through `requestViewUpdate`, while a setter given the current value returns early and
 * schedules nothing.
 */
#include "host/gui/ViewOverlay.h"

#include "host/gui/View.h"

#include <QPainter>

namespace Quellmar::GUI
{
	ViewOverlay::~ViewOverlay() = default;

	void ViewOverlay::setVisible(bool visible)
	{
		if (m_visible == visible)
			return;
		m_visible = visible;
		requestViewUpdate();
	}

	void ViewOverlay::requestViewUpdate() const
	{
		// `m_view` is null until a view takes the overlay.
		if (m_view)
			m_view->requestUpdate();
	}

	void PixelInfoOverlay::paint(QPainter& painter, const QRect& area) const
	{
		if (m_text.isEmpty())
			return;
		painter.save();
		painter.setPen(QColor(230, 230, 230));
		painter.drawText(area.adjusted(6, 4, -6, -4), Qt::AlignLeft | Qt::AlignBottom, m_text);
		painter.restore();
	}

	void PixelInfoOverlay::setText(const QString& text)
	{
		if (m_text == text)
			return;
		m_text = text;
		requestViewUpdate();
	}
}
