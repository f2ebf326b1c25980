#include "host/gui/ImageView2D.h"

#include "host/gui/ViewObject.h"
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

	bool ImageView2D::canShow(const Data* data) const { return dynamic_cast<const SharedImageSet*>(data) != nullptr; }

	QImage ImageView2D::toQImage(const SharedImage& image, bool topDown)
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
		const int shownChannels = d.channels >= 4 ? 4 : (d.channels >= 3 ? 3 : 1);
		const QImage::Format format = shownChannels == 4 ? QImage::Format_RGBA8888 : (shownChannels == 3 ? QImage::Format_RGB888 : QImage::Format_Grayscale8);
		QImage result(d.width, d.height, format);

		double lo = 0;
		double hi = 255;
		if (d.pixelType != PixelTypes::UByte)
		{
			lo = std::numeric_limits<double>::infinity();
			hi = -std::numeric_limits<double>::infinity();
			for (std::size_t i = 0; i < sliceElements; ++i)
			{
				if (d.channels >= 4 && i % static_cast<std::size_t>(d.channels) == 3)
					continue;
				const double v = PixelTypes::elementAsDouble(data, d.pixelType, i);
				if (std::isfinite(v))
				{
					lo = std::min(lo, v);
					hi = std::max(hi, v);
				}
			}
			if (!(lo < hi))
			{
				hi = std::isfinite(lo) ? lo + 1 : 1;
				lo = std::isfinite(lo) ? lo : 0;
			}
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
					if (!(shownChannels == 4 && c == 3 && d.pixelType == PixelTypes::UByte))
						v = (v - lo) * scale;
					if (shownChannels == 4 && c == 3 && d.pixelType != PixelTypes::UByte)
						v = 255;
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
		std::vector<const SharedImageSet*> sets;
		for (Data* d : visibleData())
			if (const auto* set = dynamic_cast<const SharedImageSet*>(d))
				sets.push_back(set);
		m_imageRects.clear();
		const int count = static_cast<int>(sets.size());
		for (int i = 0; i < count; ++i)
		{
			const QRectF tile(width() * i / double(count), 0, width() / double(count), height());
			SharedImage* image = sets[static_cast<std::size_t>(i)]->get(-1);
			QRectF target;
			if (image)
			{
				bool topDown = true;
				sets[static_cast<std::size_t>(i)]->properties().param("topDown", topDown);
				const QImage picture = toQImage(*image, topDown);
				if (!picture.isNull())
				{
					const Eigen::Vector3d spacing = image->spacing();
					const double aspect = spacing.x() > 0 && spacing.y() > 0 ? spacing.y() / spacing.x() : 1.0;
					const double w = picture.width();
					const double h = picture.height() * aspect;
					const double s = std::min((tile.width() - 4) / w, (tile.height() - 4) / h);
					target = QRectF(tile.center().x() - w * s / 2, tile.center().y() - h * s / 2, w * s, h * s);
					painter.setRenderHint(QPainter::SmoothPixmapTransform, s < 1);
					painter.drawImage(target, picture);
				}
			}
			if (target.isNull())
			{
				painter.setPen(QColor(160, 160, 160));
				painter.drawText(tile, Qt::AlignCenter, tr("(no image)"));
			}
			m_imageRects.push_back(target);
		}
		for (const GUI::ViewObject* object : objects())
			if (object && object->isVisible())
				object->paint(painter, *this);
	}
}
