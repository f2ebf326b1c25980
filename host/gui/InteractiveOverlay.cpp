/*
 * Works out the rectangle of a wrapped overlay from its size, the view area and the anchor point,
 * and paints the overlay clipped to it.
 */
#include "host/gui/InteractiveOverlay.h"

#include "host/gui/GlOverlay.h"

#include <QPainter>

#include <algorithm>

namespace Quellmar::GUI
{
	InteractiveOverlay::InteractiveOverlay(GlOverlay* overlay, int anchorPoint)
		: m_overlay(overlay)
		, m_anchorPoint(anchorPoint)
	{
	}

	InteractiveOverlay::~InteractiveOverlay() = default;

	QRect InteractiveOverlay::placement(const QRect& area) const
	{
		if (!m_overlay || area.width() <= 0 || area.height() <= 0)
			return QRect();
		const double w = m_overlay->width();
		const double h = m_overlay->height();
		if (m_anchorPoint == 4 || m_anchorPoint == 5)
		{
			// The height keeps the aspect ratio: a 400x100 overlay in an area 800 wide becomes 200
			// high. The area's height is applied last, so it wins over the minimum of 40.
			const int height = std::min(area.height(), std::max(40, static_cast<int>(h * area.width() / w)));
			// QRect::bottom() is top + height - 1, hence the + 1 here and in the cases below.
			const int top = m_anchorPoint == 4 ? area.top() : area.bottom() + 1 - height;
			return QRect(area.left(), top, area.width(), height);
		}
		// The 1.0 prevents enlarging: 400x100 in a 200x200 area gives min(1, 0.5, 2) = 0.5, so
		// 200x50.
		const double scale = std::min({1.0, area.width() / w, area.height() / h});
		const int width = std::max(1, static_cast<int>(w * scale));
		const int height = std::max(1, static_cast<int>(h * scale));
		switch (m_anchorPoint)
		{
		case 1:
			return QRect(area.right() + 1 - width, area.top(), width, height);
		case 2:
			return QRect(area.left(), area.bottom() + 1 - height, width, height);
		case 3:
			return QRect(area.right() + 1 - width, area.bottom() + 1 - height, width, height);
		case 6:
			return QRect(area.center().x() - width / 2, area.center().y() - height / 2, width, height);
		default:
			return QRect(area.left(), area.top(), width, height);
		}
	}

	void InteractiveOverlay::paint(QPainter& painter, const QRect& area) const
	{
		if (!m_overlay || !m_overlay->isVisible())
			return;
		const QRect rect = placement(area);
		if (rect.isEmpty())
			return;
		painter.save();
		painter.setClipRect(rect);
		m_overlay->paint(painter, rect);
		painter.restore();
	}
}
