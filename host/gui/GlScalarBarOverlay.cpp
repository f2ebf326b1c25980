/*
 * Stores labelled values with the time each was set and draws them as rows or columns. Whether a
 * bar counts as live is worked out from that time whenever it is asked for, so a timed-out bar
 * turns grey at the next paint and not by itself. setNumBars has to come before setBarValue, which
 * ignores bars that do not exist.
 */
#include "host/gui/GlScalarBarOverlay.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

GlScalarBarOverlay::GlScalarBarOverlay() = default;

GlScalarBarOverlay::~GlScalarBarOverlay() = default;

void GlScalarBarOverlay::setNumBars(int count)
{
	// Bars below the new count keep their values.
	m_bars.resize(static_cast<std::size_t>(std::max(0, count)));
	++m_layouts;
}

void GlScalarBarOverlay::setBarValue(int index, const std::string& label, double value, double minimum, double maximum, bool live)
{
	if (index < 0 || index >= numBars())
		return;
	Bar& b = m_bars[static_cast<std::size_t>(index)];
	b.label = label;
	b.value = value;
	b.minimum = minimum;
	b.maximum = maximum;
	b.live = live;
	// The steady clock is not affected by changes of the system time, which could otherwise expire
	// bars or keep them live.
	b.setAt = std::chrono::steady_clock::now();
}

const GlScalarBarOverlay::Bar* GlScalarBarOverlay::bar(int index) const
{
	return index >= 0 && index < numBars() ? &m_bars[static_cast<std::size_t>(index)] : nullptr;
}

bool GlScalarBarOverlay::isLive(int index) const
{
	const Bar* b = bar(index);
	if (!b || !b->live)
		return false;
	if (m_timeoutMs <= 0)
		return true;
	// A bar exactly as old as the time-out is no longer live.
	return std::chrono::steady_clock::now() - b->setAt < std::chrono::milliseconds(m_timeoutMs);
}

void GlScalarBarOverlay::paint(QPainter& painter, const QRect& area) const
{
	if (m_renderMode == Hidden || m_bars.empty())
		return;
	const bool compact = m_renderMode == Compact || (m_renderMode == Auto && numBars() > 3);
	painter.save();
	painter.setRenderHint(QPainter::Antialiasing, false);
	const QFontMetrics metrics = painter.fontMetrics();
	const int lineHeight = metrics.height() + 4;
	int compactX = area.left() + 8;
	for (int i = 0; i < numBars(); ++i)
	{
		const Bar& b = m_bars[static_cast<std::size_t>(i)];
		const double span = b.maximum - b.minimum;
		// An empty, reversed or NaN range and a non-finite value give an empty bar. A value of 15
		// in 10 to 20 gives 0.5.
		const double fraction = span > 0 && std::isfinite(b.value) ? std::clamp((b.value - b.minimum) / span, 0.0, 1.0) : 0.0;
		// A third of the hue circle runs from red at 0 through yellow at 0.5 to green at 1.
		const QColor fill = isLive(i) ? QColor::fromHsvF(fraction / 3.0, 0.8, 0.9) : QColor(128, 128, 128);
		const QString label = QString::fromStdString(b.label);
		QRect barRect;
		QRect labelRect;
		if (compact)
		{
			// A column is as wide as its label (within limits), so instrument names stay readable.
			const int column = std::clamp(metrics.horizontalAdvance(label) + 8, 44, 200);
			const int barHeight = 60;
			const int x = compactX;
			compactX += column;
			// The narrowest column, 44, still leaves 10 pixels on either side of the bar.
			barRect = QRect(x + (column - 24) / 2, area.top() + 8, 24, barHeight);
			labelRect = QRect(x, barRect.bottom() + 2, column, lineHeight);
			painter.fillRect(barRect, QColor(0, 0, 0, 120));
			const int h = static_cast<int>(std::round(barRect.height() * fraction));
			// QRect::bottom() is the last row inside the rectangle, hence the + 1. With the bar at
			// rows 8 to 67 and h = 30, the fill covers rows 38 to 67.
			painter.fillRect(QRect(barRect.left(), barRect.bottom() - h + 1, barRect.width(), h), fill);
			painter.setPen(QColor(230, 230, 230));
			painter.drawText(labelRect, Qt::AlignHCenter | Qt::AlignTop, metrics.elidedText(label, Qt::ElideRight, column));
		}
		else
		{
			const int y = area.top() + 8 + i * lineHeight;
			labelRect = QRect(area.left() + 8, y, 110, lineHeight);
			barRect = QRect(labelRect.right() + 4, y + 2, 100, lineHeight - 4);
			painter.setPen(QColor(230, 230, 230));
			painter.drawText(labelRect, Qt::AlignLeft | Qt::AlignVCenter, metrics.elidedText(label, Qt::ElideRight, labelRect.width()));
			painter.fillRect(barRect, QColor(0, 0, 0, 120));
			painter.fillRect(QRect(barRect.left(), barRect.top(), static_cast<int>(std::round(barRect.width() * fraction)), barRect.height()), fill);
		}
		painter.setPen(QColor(200, 200, 200));
		painter.setBrush(Qt::NoBrush);
		painter.drawRect(barRect);
	}
	painter.restore();
}
