#pragma once

#include <QRect>

class QPainter;

namespace Quellmar
{
	/// Something drawn over a view's content with a size of its own in virtual pixels (plots,
	/// legends). It is placed in views through a `GUI::InteractiveOverlay`, which scales the
	/// virtual size into the view and does not own it. Used on the GUI thread.
	class GlOverlay
	{
	public:
		GlOverlay();
		virtual ~GlOverlay();
		GlOverlay(const GlOverlay&) = delete;
		GlOverlay& operator=(const GlOverlay&) = delete;

		/// The virtual size (width, height); 200 x 100 by default. Values below 1 become 1.
		virtual void setSize(int width, int height);
		int width() const { return m_width; }
		int height() const { return m_height; }

		/// Shows or hides the overlay in every view it is placed in (the views redraw on
		/// their next update).
		virtual void setVisible(bool visible);
		bool isVisible() const { return m_visible; }

		/// Draws the overlay into `area` (view pixels), which has the aspect of the virtual size
		/// or is wider.
		virtual void paint(QPainter& painter, const QRect& area) const = 0;

	private:
		int m_width = 200;
		int m_height = 100;
		bool m_visible = true;
	};
}
