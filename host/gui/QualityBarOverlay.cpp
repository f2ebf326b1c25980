/*
 * Forwards painting and render mode to the scalar bar it owns, asking for a view update after a
 * mode change.
 */
#include "host/gui/QualityBarOverlay.h"

namespace Quellmar::GUI
{
	QualityBarOverlay::QualityBarOverlay() = default;

	QualityBarOverlay::~QualityBarOverlay() = default;

	void QualityBarOverlay::paint(QPainter& painter, const QRect& area) const { m_bar.paint(painter, area); }

	void QualityBarOverlay::setRenderMode(GlScalarBarOverlay::RenderMode mode)
	{
		m_bar.setRenderMode(mode);
		requestViewUpdate();
	}
}
