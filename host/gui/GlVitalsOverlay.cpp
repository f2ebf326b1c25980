/*
 * Keeps a copy of one vital-sign series and plots it as a line on a translucent background.
 * Updates replace the copy, so painting never goes back to the component the samples came from.
 */
#include "host/gui/GlVitalsOverlay.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <chrono>

namespace Quellmar
{
	GlVitalsOverlay::GlVitalsOverlay(VitalsDataComponent::Kind kind)
		: m_kind(kind)
	{
		setSize(2000, 100);
	}

	GlVitalsOverlay::~GlVitalsOverlay() = default;

	void GlVitalsOverlay::updateSignal(const VitalsDataComponent& vitals, std::optional<double> spanSeconds)
	{
		const auto& series = vitals.timeSeries(m_kind);
		m_trace = series.empty() ? VitalsDataComponent::TimeSeries() : series.front();
		m_span = spanSeconds;
		++m_updateCount;
	}

	void GlVitalsOverlay::clearSignal()
	{
		m_trace.clear();
		m_span.reset();
	}

	void GlVitalsOverlay::paint(QPainter& painter, const QRect& area) const
	{
		painter.save();
		painter.setRenderHint(QPainter::Antialiasing, true);
		painter.fillRect(area, QColor(0, 0, 0, 140));
		if (m_trace.size() >= 2)
		{
			const auto newest = m_trace.back().first;
			double span = std::chrono::duration<double>(newest - m_trace.front().first).count();
			// A span that is zero or negative falls back to the duration of the trace.
			if (m_span && *m_span > 0.0)
				span = *m_span;
			// The extremes come from the whole trace, including samples too old to be drawn, so
			// the vertical scale does not depend on the span.
			double low = m_trace.front().second;
			double high = low;
			for (const auto& sample : m_trace)
			{
				low = std::min(low, sample.second);
				high = std::max(high, sample.second);
			}
			// A flat trace would divide by zero; with 1 it runs along the bottom.
			const double range = high > low ? high - low : 1.0;
			const double margin = 4.0;
			const double left = area.left();
			const double width = area.width();
			const double top = area.top() + margin;
			const double height = std::max(1.0, area.height() - 2 * margin);
			QPainterPath path;
			bool started = false;
			for (const auto& sample : m_trace)
			{
				const double age = std::chrono::duration<double>(newest - sample.first).count();
				if (span > 0.0 && age > span)
					continue;
				// With a span of 10 s, a sample 2.5 s old lands at 0.75 of the width. If all
				// samples share one time, they sit at the right edge.
				const double x = left + width * (span > 0.0 ? 1.0 - age / span : 1.0);
				const double y = top + height * (1.0 - (sample.second - low) / range);
				if (started)
					path.lineTo(x, y);
				else
					path.moveTo(x, y);
				started = true;
			}
			painter.setPen(QPen(QColor(60, 230, 90), 1.5));
			painter.drawPath(path);
		}
		painter.restore();
	}
}
