#pragma once

#include "host/gui/View.h"

#include <QImage>

namespace Quellmar
{
	class SharedImage;
	class SharedImageSet;

	/// The host's 2D view: draws the focused image of every visible image set side by side
	/// (volumes by their middle slice), scaled to fit and with the pixel spacing's aspect, then
	/// the view's objects on top.
	///
	/// Images are drawn from their memory copy (a GPU-only image is downloaded first). 8-bit
	/// images with 1, 3 or 4 channels are shown as they are; other types are mapped linearly
	/// from their value range to grey (or colour) levels.
	class ImageView2D : public GUI::View
	{
		Q_OBJECT

	public:
		explicit ImageView2D(QWidget* parent = nullptr);
		~ImageView2D() override;

		Type type() const override { return Type2D; }
		/// Image sets (any data object that is a `SharedImageSet`).
		bool canShow(const Data* data) const override;

		/// 0: fit the images to the view (the only zoom mode of this view).
		int zoomMode() const { return 0; }
		/// Recomputes the image scale (the view always fits its images): schedules a redraw.
		void updateScale() { requestUpdate(); }

		/// The picture of one image: its middle slice as an 8-bit grey, RGB or RGBA image;
		/// a null image when the image has no pixels or cannot be read. `topDown` false flips rows.
		static QImage toQImage(const SharedImage& image, bool topDown = true);

		/// Where the image set at `index` of the visible image sets was drawn last (view pixels).
		QRectF imageRect(int index) const;

	protected:
		void paintView(QPainter& painter) override;

	private:
		std::vector<QRectF> m_imageRects;
	};
}
