/*
 * Holds an overlay's virtual size and visibility; each side is at least 1, so the size is never
 * empty.
 */
#include "host/gui/GlOverlay.h"

#include <algorithm>

namespace Quellmar
{
	GlOverlay::GlOverlay() = default;

	GlOverlay::~GlOverlay() = default;

	void GlOverlay::setSize(int width, int height)
	{
		m_width = std::max(1, width);
		m_height = std::max(1, height);
	}

	void GlOverlay::setVisible(bool visible) { m_visible = visible; }
}
