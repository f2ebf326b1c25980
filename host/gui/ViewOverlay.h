#pragma once

#include <QRect>
#include <QString>

class QPainter;

namespace Quellmar::GUI
{
	class View;

	/// Something drawn over a view's content in view pixels (legends, info texts). A view owns
	/// the overlays added to it (`View::addOverlay`) and hands them back on request
	/// (`View::takeOverlay`). Used on the GUI thread.
	class ViewOverlay
	{
	public:
		virtual ~ViewOverlay();

		/// Draws the overlay; `area` is the view's rectangle.
		virtual void paint(QPainter& painter, const QRect& area) const = 0;

		bool isVisible() const { return m_visible; }
		/// Shows or hides the overlay and asks its view (if any) to redraw.
		void setVisible(bool visible);

		/// The view the overlay was added to, or null.
		View* view() const { return m_view; }
		/// Where in the view it sits (0: top left, 1: top right, 2: bottom left, 3: bottom right)
		/// and its distance from that corner in pixels.
		int anchor() const { return m_anchor; }
		int offset() const { return m_offset; }

	protected:
		/// Asks the view to redraw.
		void requestViewUpdate() const;

	private:
		friend class View;
		View* m_view = nullptr;
		int m_anchor = 0;
		int m_offset = 0;
		bool m_visible = true;
	};

	/// Text about the pixel under the mouse pointer (position and value), drawn in a corner of
	/// a 2D view; the view sets the text.
	class PixelInfoOverlay : public ViewOverlay
	{
	public:
		void paint(QPainter& painter, const QRect& area) const override;
		void setText(const QString& text);
		const QString& text() const { return m_text; }

	private:
		QString m_text;
	};
}
