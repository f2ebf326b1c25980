#pragma once

#include "host/gui/ViewOverlay.h"

namespace Quellmar
{
	class GlOverlay;
}

namespace Quellmar::GUI
{
	/// Places a `GlOverlay` in a view (`View::addInteractiveOverlay`). The view owns this wrapper;
	/// the wrapped overlay stays its creator's, who takes the wrapper out of every view
	/// (`View::takeInteractiveOverlay`) before destroying the overlay. Used on the GUI thread.
	///
	/// The anchor point says where the overlay sits:
	/// 0 top left, 1 top right, 2 bottom left, 3 bottom right: at the virtual size, shrunk to fit;
	/// 4 along the top edge, 5 along the bottom edge: scaled to the view's width (at least 40
	/// pixels high); 6 centred at the virtual size, shrunk to fit.
	class InteractiveOverlay : public ViewOverlay
	{
	public:
		InteractiveOverlay(GlOverlay* overlay, int anchorPoint);
		~InteractiveOverlay() override;

		GlOverlay* glOverlay() const { return m_overlay; }
		int anchorPoint() const { return m_anchorPoint; }

		/// The rectangle the overlay takes in a view area.
		QRect placement(const QRect& area) const;

		/// Draws the wrapped overlay when it is visible.
		void paint(QPainter& painter, const QRect& area) const override;

	private:
		GlOverlay* m_overlay = nullptr;
		int m_anchorPoint = 0;
	};
}
