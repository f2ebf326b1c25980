#pragma once

#include "host/gui/GlView.h"
#include "host/gui/View.h"

#include <QImage>

#include <map>
#include <memory>

namespace Quellmar
{
	class DisplayOptions2d;
	class LabelDataComponent;
	class SharedImage;
	class SharedImageSet;

	/// The host's 2D view: draws the focused image of every visible image set side by side
	/// (volumes by their middle slice), then the image sets of its slice (`glView`), each with
	/// its paired display options (visible, opacity, window and level; label maps in the colours
	/// of their `LabelDataComponent`), scaled to fit and with the pixel spacing's aspect, then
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

		/// A `GlSliceView` (type 0).
		GlView* glView() override { return &m_glView; }
		GlSliceView& sliceView() { return m_glView; }

		/// 0: fit the images to the view; 1: keep the scale of the last fit (the images keep
		/// their size on screen until `updateScale`).
		int zoomMode() const { return m_zoomMode; }
		void setZoomMode(int mode);
		/// Fits the images to the view anew and redraws.
		void updateScale();
		/// Number of `updateScale` calls so far (diagnostics and tests).
		int scaleUpdates() const { return m_scaleUpdates; }

		/// The view's own display options for a data object, or null when the view has none
		/// for it (the data object's own options apply then).
		DisplayOptions2d* displayOptions(const Data* data) const;
		/// Gives the view options of its own for a data object (null removes them).
		void setDisplayOptions(const Data* data, std::unique_ptr<DisplayOptions2d> options);

		/// The picture of one image: its middle slice as an 8-bit grey, RGB or RGBA image;
		/// a null image when the image has no pixels or cannot be read. `topDown` false flips rows.
		/// `window` and `level` (fractions of the value range, see `DisplayOptions2d`) map the
		/// values to grey levels.
		static QImage toQImage(const SharedImage& image, bool topDown = true, double window = 1.0, double level = 0.5);
		/// The picture of a label map's middle slice: each value in its label colour (ARGB).
		static QImage toLabelImage(const SharedImage& image, const LabelDataComponent* labels, bool topDown = true);

		/// Where the image set at `index` of the visible image sets was drawn last (view pixels).
		QRectF imageRect(int index) const;

	protected:
		void paintView(QPainter& painter) override;

	private:
		std::vector<QRectF> m_imageRects;
		GlSliceView m_glView{*this};
		std::map<const Data*, std::unique_ptr<DisplayOptions2d>> m_viewOptions;
		int m_zoomMode = 0;
		int m_scaleUpdates = 0;
		double m_fixedScale = 0.0;   ///< scale kept in zoom mode 1 (0: not fixed yet)
	};
}
