/*
 * Lets the user crop an image by dragging the edges of a rectangle over a 2D view. The box is kept
 * as two corners in image pixels, while callers pass and receive the amounts cut off at either
 * end. For painting and hit tests the corners are scaled to the rectangle where the view last drew
 * its first image set. A press selects edges, moves and the release shift them, and a signal
 * reports each actual change.
 */
#include "host/gui/InteractiveCroppingBox.h"

#include "host/gui/ImageView2D.h"
#include "host/image/SharedImage.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace Quellmar
{
	InteractiveCroppingBox::InteractiveCroppingBox(const SharedImage* image, const Eigen::Vector3i& lower, const Eigen::Vector3i& upper)
	{
		update(image, lower, upper);
	}

	InteractiveCroppingBox::~InteractiveCroppingBox() = default;

	// `lower` and `upper` count the pixels removed at the start and the end of each axis. For 100
	// pixels, 10 and 20 give the corners 10 and 80. Offsets that overlap, such as 70 and 50,
	// collapse the box at 70 instead of inverting it. Without an image everything becomes 0.
	void InteractiveCroppingBox::update(const SharedImage* image, const Eigen::Vector3i& lower, const Eigen::Vector3i& upper)
	{
		m_extent = image ? Eigen::Vector3i(image->descriptor().dimensions().cwiseMax(0)) : Eigen::Vector3i::Zero();
		for (int axis = 0; axis < 3; ++axis)
		{
			const int lo = std::clamp(lower[axis], 0, m_extent[axis]);
			const int hi = std::clamp(m_extent[axis] - upper[axis], lo, m_extent[axis]);
			m_lowerCorner[axis] = lo;
			m_upperCorner[axis] = hi;
		}
	}

	// Reverses `update`, but may measure against another image: corners 10 and 80 give 10 and 20
	// for 100 pixels, and 10 and 0 for an image of only 50. A null image means the stored extent.
	InteractiveCroppingBox::Offsets InteractiveCroppingBox::cropOffsets(const SharedImage* image) const
	{
		const Eigen::Vector3i extent = image ? Eigen::Vector3i(image->descriptor().dimensions().cwiseMax(0)) : m_extent;
		Eigen::Vector3i lower, upper;
		for (int axis = 0; axis < 3; ++axis)
		{
			const int lo = std::clamp(m_lowerCorner[axis], 0, extent[axis]);
			const int hi = std::clamp(m_upperCorner[axis], lo, extent[axis]);
			lower[axis] = lo;
			upper[axis] = extent[axis] - hi;
		}
		return {lower, upper};
	}

	// A null rectangle, for views that are not 2D, makes painting and mouse handling do nothing.
	QRectF InteractiveCroppingBox::imageArea(const GUI::View& view) const
	{
		const auto* view2D = dynamic_cast<const ImageView2D*>(&view);
		return view2D ? view2D->imageRect(0) : QRectF();
	}

	QRectF InteractiveCroppingBox::boxArea(const QRectF& image) const
	{
		if (image.isNull() || m_extent.x() <= 0 || m_extent.y() <= 0)
			return QRectF();
		// View pixels per image pixel, separate for x and y: 100 pixels drawn 200 wide put corner
		// 10 at 20 from the left.
		const double sx = image.width() / m_extent.x();
		const double sy = image.height() / m_extent.y();
		return QRectF(QPointF(image.left() + m_lowerCorner.x() * sx, image.top() + m_lowerCorner.y() * sy),
					  QPointF(image.left() + m_upperCorner.x() * sx, image.top() + m_upperCorner.y() * sy));
	}

	void InteractiveCroppingBox::paint(QPainter& painter, const GUI::View& view) const
	{
		const QRectF image = imageArea(view);
		const QRectF box = boxArea(image);
		if (box.isNull() && image.isNull())
			return;
		painter.save();
		// Shade what is cut away, outline the box and mark its corners.
		QPainterPath outside;
		outside.addRect(image);
		QPainterPath inside;
		inside.addRect(box);
		painter.fillPath(outside.subtracted(inside), QColor(0, 0, 0, 110));
		painter.setPen(QPen(QColor(255, 200, 0), 2));
		painter.setBrush(Qt::NoBrush);
		painter.drawRect(box);
		painter.setBrush(QColor(255, 200, 0));
		for (const QPointF& corner : {box.topLeft(), box.topRight(), box.bottomLeft(), box.bottomRight()})
			painter.drawRect(QRectF(corner - QPointF(3, 3), QSizeF(6, 6)));
		painter.restore();
	}

	bool InteractiveCroppingBox::mousePress(QMouseEvent* event, GUI::View& view)
	{
		if (event->button() != Qt::LeftButton)
			return false;
		const QRectF box = boxArea(imageArea(view));
		if (imageArea(view).isNull())
			return false;
		const QPointF p = event->localPos();
		const bool withinY = p.y() >= box.top() - kGrabDistance && p.y() <= box.bottom() + kGrabDistance;
		const bool withinX = p.x() >= box.left() - kGrabDistance && p.x() <= box.right() + kGrabDistance;
		// One horizontal and one vertical edge may combine, which is how a corner is dragged. If
		// the box is so small that opposite edges are both in reach, left and top win.
		int edges = 0;
		if (withinY && std::abs(p.x() - box.left()) <= kGrabDistance)
			edges |= Left;
		else if (withinY && std::abs(p.x() - box.right()) <= kGrabDistance)
			edges |= Right;
		if (withinX && std::abs(p.y() - box.top()) <= kGrabDistance)
			edges |= Top;
		else if (withinX && std::abs(p.y() - box.bottom()) <= kGrabDistance)
			edges |= Bottom;
		// Also set when no edge was hit, so that later moves leave the box alone.
		m_dragged = edges;
		return edges != 0;
	}

	bool InteractiveCroppingBox::dragTo(const QPointF& position, const GUI::View& view)
	{
		const QRectF image = imageArea(view);
		if (!m_dragged || image.isNull() || m_extent.x() <= 0 || m_extent.y() <= 0)
			return false;
		// Rounds to the nearest pixel border: with 100 pixels drawn 250 wide, position 33 is 13.2
		// and becomes 13.
		const int x = static_cast<int>(std::lround((position.x() - image.left()) / image.width() * m_extent.x()));
		const int y = static_cast<int>(std::lround((position.y() - image.top()) / image.height() * m_extent.y()));
		const Eigen::Vector3i before[2] = {m_lowerCorner, m_upperCorner};
		// Each edge stops at its opposite one and at the image border, so lower never exceeds
		// upper. The z range is not changed by dragging.
		if (m_dragged & Left)
			m_lowerCorner.x() = std::clamp(x, 0, m_upperCorner.x());
		if (m_dragged & Right)
			m_upperCorner.x() = std::clamp(x, m_lowerCorner.x(), m_extent.x());
		if (m_dragged & Top)
			m_lowerCorner.y() = std::clamp(y, 0, m_upperCorner.y());
		if (m_dragged & Bottom)
			m_upperCorner.y() = std::clamp(y, m_lowerCorner.y(), m_extent.y());
		// True only if a corner moved by at least one whole pixel, which spares listeners signals
		// for smaller movements.
		return before[0] != m_lowerCorner || before[1] != m_upperCorner;
	}

	void InteractiveCroppingBox::mouseMove(QMouseEvent* event, GUI::View& view)
	{
		if (dragTo(event->localPos(), view))
		{
			view.requestUpdate();
			signalChanged.emitSignal();
		}
	}

	void InteractiveCroppingBox::mouseRelease(QMouseEvent* event, GUI::View& view)
	{
		// The final position has to be applied before the edges are cleared, as `dragTo` ignores
		// calls without a dragged edge.
		const bool changed = dragTo(event->localPos(), view);
		m_dragged = 0;
		view.requestUpdate();
		if (changed)
			signalChanged.emitSignal();
	}
}
