#pragma once

#include "host/gui/GlScalarBarOverlay.h"
#include "host/gui/ViewOverlay.h"

namespace Quellmar::GUI
{
	/// The view overlay that shows tracking qualities as labelled bars (through its scalar bar).
	class QualityBarOverlay : public ViewOverlay
	{
	public:
		QualityBarOverlay();
		~QualityBarOverlay() override;

		void paint(QPainter& painter, const QRect& area) const override;

		GlScalarBarOverlay& scalarBar() { return m_bar; }
		const GlScalarBarOverlay& scalarBar() const { return m_bar; }

		GlScalarBarOverlay::RenderMode renderMode() const { return m_bar.renderMode(); }
		/// Sets the scalar bar's render mode and redraws.
		void setRenderMode(GlScalarBarOverlay::RenderMode mode);

	private:
		GlScalarBarOverlay m_bar;
	};
}
