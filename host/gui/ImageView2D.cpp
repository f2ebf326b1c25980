/*
 * Paints image sets side by side in equal tiles, one slice of each, with the view's objects on
 * top. A paint gathers the sets from the visible data and the slice list, converts each to a
 * picture while working out a common scale, then places the pictures and records their rectangles.
 * Label sets are coloured by value; others are mapped through a value range narrowed by window and
 * level. The zoom mode decides whether pictures fit their own tiles or share a scale that is held
 * between paints.
 */
#include "host/gui/ImageView2D.h"

#include "host/gui/ViewObject.h"
#include "host/image/DisplayOptions2d.h"
#include "host/image/LabelDataComponent.h"
#include "host/image/MemImage.h"
#include "host/image/PixelType.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Quellmar
{
	ImageView2D::ImageView2D(QWidget* parent)
		: GUI::View(parent)
	{
	}

	ImageView2D::~ImageView2D() = default;

	void ImageView2D::setZoomMode(int mode)
	{
		m_zoomMode = mode;
		// Zero means no scale is held, so the next paint in a non-zero mode takes a new one from
		// the tiles.
		m_fixedScale = 0.0;
		requestUpdate();
	}

	// Drops the held scale without changing the mode. In mode 0 the scale is worked out at each
	// paint anyway, so there this amounts to a repaint.
	void ImageView2D::updateScale()
	{
		++m_scaleUpdates;
		m_fixedScale = 0.0;
		requestUpdate();
	}

	// The view keeps ownership; the pointer is valid until the options for this data are replaced
	// or removed.
	DisplayOptions2d* ImageView2D::displayOptions(const Data* data) const
	{
		const auto it = m_viewOptions.find(data);
		return it == m_viewOptions.end() ? nullptr : it->second.get();
	}

	// Takes ownership. Null removes the view's own options, and painting falls back to those among
	// the set's components.
	void ImageView2D::setDisplayOptions(const Data* data, std::unique_ptr<DisplayOptions2d> options)
	{
		if (options)
			m_viewOptions[data] = std::move(options);
		else
			m_viewOptions.erase(data);
		requestUpdate();
	}

	QImage ImageView2D::toLabelImage(const SharedImage& image, const LabelDataComponent* labels, bool topDown)
	{
		image.syncMem();
		// Holding the shared pointer keeps the pixels alive while they are read below.
		const std::shared_ptr<MemImage> mem = image.sharedMem();
		if (!mem || !mem->data())
			return QImage();
		const ImageDescriptor d = mem->descriptor();
		if (d.width <= 0 || d.height <= 0 || d.channels <= 0 || !PixelTypes::isKnown(d.pixelType))
			return QImage();
		// The middle slice: 5 slices give index 2, a single one gives 0.
		const int slice = std::max(0, d.slices / 2);
		const std::size_t sliceElements = static_cast<std::size_t>(d.width) * d.height * d.channels;
		const auto* data = static_cast<const unsigned char*>(mem->data()) + sliceElements * slice * d.typeSize();
		QImage result(d.width, d.height, QImage::Format_ARGB32);
		for (int y = 0; y < d.height; ++y)
		{
			auto* line = reinterpret_cast<QRgb*>(result.scanLine(topDown ? y : d.height - 1 - y));
			for (int x = 0; x < d.width; ++x)
			{
				const double v = PixelTypes::elementAsDouble(data, d.pixelType, (static_cast<std::size_t>(y) * d.width + x) * d.channels);
				// Labels are whole numbers, so 2.6 counts as 3; NaN and infinity count as label 0.
				const int value = std::isfinite(v) ? static_cast<int>(std::lround(v)) : 0;
				const LabelDataComponent::Rgba c = labels ? labels->colorOf(value) : LabelDataComponent::paletteColor(value);
				line[x] = qRgba(c[0], c[1], c[2], c[3]);
			}
		}
		return result;
	}

	bool ImageView2D::canShow(const Data* data) const { return dynamic_cast<const SharedImageSet*>(data) != nullptr; }

	QImage ImageView2D::toQImage(const SharedImage& image, bool topDown, double window, double level)
	{
		image.syncMem();
		const std::shared_ptr<MemImage> mem = image.sharedMem();
		if (!mem || !mem->data())
			return QImage();
		const ImageDescriptor d = mem->descriptor();
		if (d.width <= 0 || d.height <= 0 || d.channels <= 0 || !PixelTypes::isKnown(d.pixelType))
			return QImage();
		const int slice = std::max(0, d.slices / 2);
		const std::size_t sliceElements = static_cast<std::size_t>(d.width) * d.height * d.channels;
		const auto* data = static_cast<const unsigned char*>(mem->data()) + sliceElements * slice * d.typeSize();
		// Two channels are shown as grey from the first one, and channels beyond the fourth are
		// ignored.
		const int shownChannels = d.channels >= 4 ? 4 : (d.channels >= 3 ? 3 : 1);
		const QImage::Format format = shownChannels == 4 ? QImage::Format_RGBA8888 : (shownChannels == 3 ? QImage::Format_RGB888 : QImage::Format_Grayscale8);
		QImage result(d.width, d.height, format);

		// Unsigned bytes keep the fixed range 0 to 255, so their brightness does not depend on the
		// content. Other types are stretched between the smallest and largest finite value of this
		// slice.
		double lo = 0;
		double hi = 255;
		if (d.pixelType != PixelTypes::UByte)
		{
			lo = std::numeric_limits<double>::infinity();
			hi = -std::numeric_limits<double>::infinity();
			for (std::size_t i = 0; i < sliceElements; ++i)
			{
				// The fourth channel is alpha, which must not widen the range of the colours.
				if (d.channels >= 4 && i % static_cast<std::size_t>(d.channels) == 3)
					continue;
				const double v = PixelTypes::elementAsDouble(data, d.pixelType, i);
				if (std::isfinite(v))
				{
					lo = std::min(lo, v);
					hi = std::max(hi, v);
				}
			}
			// A constant slice of 7 gets the range 7 to 8 and turns black. Without a single finite
			// value the range becomes 0 to 1. Either way the division for the scale stays defined.
			if (!(lo < hi))
			{
				hi = std::isfinite(lo) ? lo + 1 : 1;
				lo = std::isfinite(lo) ? lo : 0;
			}
		}
		// The window (fractions of the value range) picks the part of the range shown.
		if (!(window == 1.0 && level == 0.5) && std::isfinite(window) && std::isfinite(level))
		{
			// For a range of 0 to 255, window 0.5 and level 0.5 show 63.75 to 191.25. The lower
			// limit on the window keeps the range from collapsing to zero width.
			const double range = hi - lo;
			const double w = std::max(window, 1e-6);
			const double newLo = lo + (level - w / 2) * range;
			hi = lo + (level + w / 2) * range;
			lo = newLo;
		}
		const double scale = 255.0 / (hi - lo);
		for (int y = 0; y < d.height; ++y)
		{
			const int row = topDown ? y : d.height - 1 - y;
			uchar* line = result.scanLine(row);
			for (int x = 0; x < d.width; ++x)
			{
				const std::size_t base = (static_cast<std::size_t>(y) * d.width + x) * d.channels;
				for (int c = 0; c < shownChannels; ++c)
				{
					double v = PixelTypes::elementAsDouble(data, d.pixelType, base + c);
					// Byte alpha is copied as it is, untouched by window and level; for other
					// pixel types the picture is made opaque.
					if (!(shownChannels == 4 && c == 3 && d.pixelType == PixelTypes::UByte))
						v = (v - lo) * scale;
					if (shownChannels == 4 && c == 3 && d.pixelType != PixelTypes::UByte)
						v = 255;
					// Values outside the window saturate at black or white instead of wrapping
					// around in the byte, and non-finite ones become 0.
					line[x * shownChannels + c] = static_cast<uchar>(std::clamp(std::isfinite(v) ? v : 0.0, 0.0, 255.0));
				}
			}
		}
		return result;
	}

	QRectF ImageView2D::imageRect(int index) const
	{
		return index >= 0 && index < static_cast<int>(m_imageRects.size()) ? m_imageRects[static_cast<std::size_t>(index)] : QRectF();
	}

	void ImageView2D::paintView(QPainter& painter)
	{
		painter.fillRect(rect(), QColor(20, 20, 24));
		struct Item
		{
			const SharedImageSet* set;
			const DisplayOptions2d* options;
		};
		// The order here fixes both the tiles from left to right and the index that imageRect
		// takes: visible data first, then the slice list.
		std::vector<Item> items;
		for (Data* d : visibleData())
			if (const auto* set = dynamic_cast<const SharedImageSet*>(d))
			{
				const DisplayOptions2d* options = displayOptions(set);
				items.push_back({set, options ? options : set->components().get<DisplayOptions2d>()});
			}
		for (const auto& [data, options] : m_glView.slice()->data())
			if (const auto* set = dynamic_cast<const SharedImageSet*>(data))
				items.push_back({set, options});
		m_imageRects.clear();
		const int count = static_cast<int>(items.size());
		// Becomes the smallest scale over all pictures, so that with a shared scale each one still
		// fits its tile. It stays infinite when there is no picture.
		double fitScale = std::numeric_limits<double>::infinity();
		std::vector<std::pair<QImage, double>> pictures;
		for (int i = 0; i < count; ++i)
		{
			const Item& item = items[static_cast<std::size_t>(i)];
			const QRectF tile(width() * i / double(count), 0, width() / double(count), height());
			SharedImage* image = item.set->get(-1);
			QImage picture;
			double aspect = 1.0;
			if (image && (!item.options || item.options->visible.value()))
			{
				bool topDown = true;
				item.set->properties().param("topDown", topDown);
				if (item.set->modality() == Data::Modality::Label)
					picture = toLabelImage(*image, item.set->components().get<LabelDataComponent>(), topDown);
				else if (item.options)
					picture = toQImage(*image, topDown, item.options->window.value(), item.options->level.value());
				else
					picture = toQImage(*image, topDown);
				const Eigen::Vector3d spacing = image->spacing();
				// Pixels need not be square: with spacing 1 across and 2 down, the picture is
				// drawn twice as high. Spacing that is not positive counts as square.
				aspect = spacing.x() > 0 && spacing.y() > 0 ? spacing.y() / spacing.x() : 1.0;
				if (!picture.isNull())
					fitScale = std::min(fitScale, std::min((tile.width() - 4) / picture.width(), (tile.height() - 4) / (picture.height() * aspect)));
			}
			pictures.emplace_back(picture, aspect);
		}
		if (m_zoomMode != 0 && std::isfinite(fitScale))
		{
			// The first paint with a picture sets the scale, and later ones reuse it even if the
			// widget or the number of tiles changes, until setZoomMode or updateScale clears it.
			if (m_fixedScale <= 0.0)
				m_fixedScale = fitScale;
			fitScale = m_fixedScale;
		}
		for (int i = 0; i < count; ++i)
		{
			const Item& item = items[static_cast<std::size_t>(i)];
			const QRectF tile(width() * i / double(count), 0, width() / double(count), height());
			const auto& [picture, aspect] = pictures[static_cast<std::size_t>(i)];
			QRectF target;
			if (!picture.isNull())
			{
				const double w = picture.width();
				const double h = picture.height() * aspect;
				const double s = m_zoomMode != 0 ? fitScale : std::min((tile.width() - 4) / w, (tile.height() - 4) / h);
				target = QRectF(tile.center().x() - w * s / 2, tile.center().y() - h * s / 2, w * s, h * s);
				painter.save();
				// Shrinking is always smoothed; enlarged pixels keep hard edges unless the options
				// ask for interpolation.
				painter.setRenderHint(QPainter::SmoothPixmapTransform, s < 1 || (item.options && item.options->interpolation.value()));
				painter.setOpacity(item.options ? std::clamp(item.options->opacity.value(), 0.0, 1.0) : 1.0);
				painter.drawImage(target, picture);
				painter.restore();
			}
			else if (!item.options || item.options->visible.value())
			{
				painter.setPen(QColor(160, 160, 160));
				painter.drawText(tile, Qt::AlignCenter, tr("(no image)"));
			}
			// An empty rectangle is stored for sets not drawn too, so that indices keep matching
			// the items.
			m_imageRects.push_back(target);
		}
		// Painted last, so that objects lie over the images and find the rectangles of this paint
		// already in place.
		for (const GUI::ViewObject* object : objects())
			if (object && object->isVisible())
				object->paint(painter, *this);
	}
}
