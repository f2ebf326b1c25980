/*
 * Makes rotated copies of 2D images by walking over the output pixels and fetching the source
 * pixel for each, so the output has no holes. Quarter turns use exact integer index maps; other
 * angles go through physical coordinates and nearest-neighbour lookup. Pixels are copied as opaque
 * blocks of bytes, which is why pixel type and channel count don't matter.
 */
#include "host/image/ImageProcessing.h"

#include "host/image/MemImage.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Quellmar::ImageProcessing
{
	std::unique_ptr<MemImage> createRotated(const MemImage& image, int axis, double degrees, int /*reserved*/)
	{
		const ImageDescriptor& in = image.descriptor();
		if (axis != 2 || !std::isfinite(degrees) || !in.isValid() || in.pixelCount() == 0 || in.slices != 1 || !image.data())
			return nullptr;

		// `fmod` keeps the sign of its input, so -90 becomes 270 by the addition below.
		double angle = std::fmod(degrees, 360.0);
		if (angle < 0.0)
			angle += 360.0;
		const std::size_t pixelBytes = static_cast<std::size_t>(in.typeSize()) * static_cast<std::size_t>(in.channels);
		const auto* src = static_cast<const unsigned char*>(image.data());
		const int w = in.width;
		const int h = in.height;

		ImageDescriptor out = in;
		if (std::fmod(angle, 90.0) == 0.0)
		{
			// A tiny negative angle can round up to exactly 360, giving quarter 4; that takes the
			// default branch and is a plain copy.
			const int quarter = static_cast<int>(angle / 90.0);
			if (quarter % 2 == 1)
			{
				out.width = h;
				out.height = w;
				out.spacing = Eigen::Vector3d(in.spacing.y(), in.spacing.x(), in.spacing.z());
			}
			auto result = MemImage::create(out, nullptr, MemImage::Copy);
			if (!result)
				return nullptr;
			auto* dst = static_cast<unsigned char*>(result->data());
			for (int y = 0; y < out.height; ++y)
				for (int x = 0; x < out.width; ++x)
				{
					int sx = x, sy = y;
					switch (quarter)
					{
					// Source position for an output pixel. For a 3 x 2 source turned by 90
					// degrees, output (0, 0) reads source (0, 1): the bottom left corner moves to
					// the top left.
					case 1: sx = y; sy = h - 1 - x; break;
					case 2: sx = w - 1 - x; sy = h - 1 - y; break;
					case 3: sx = w - 1 - y; sy = x; break;
					default: break;
					}
					std::memcpy(dst + (static_cast<std::size_t>(y) * out.width + x) * pixelBytes,
						src + (static_cast<std::size_t>(sy) * w + sx) * pixelBytes, pixelBytes);
				}
			return result;
		}

		// Rotation in physical coordinates about the centre; the output grid is isotropic.
		const double radians = angle * M_PI / 180.0;
		const double c = std::cos(radians);
		const double s = std::sin(radians);
		const double sx = in.spacing.x() > 0.0 ? in.spacing.x() : 1.0;
		const double sy = in.spacing.y() > 0.0 ? in.spacing.y() : 1.0;
		const double step = std::min(sx, sy);
		const double physW = w * sx;
		const double physH = h * sy;
		const double boundW = std::abs(physW * c) + std::abs(physH * s);
		const double boundH = std::abs(physW * s) + std::abs(physH * c);
		// The small subtraction stops rounding noise just above a whole number from adding a
		// column. A 100 x 100 image with spacing 1 turned by 45 degrees needs 141.42, so 142.
		out.width = std::max(1, static_cast<int>(std::ceil(boundW / step - 1e-6)));
		out.height = std::max(1, static_cast<int>(std::ceil(boundH / step - 1e-6)));
		out.spacing = Eigen::Vector3d(step, step, in.spacing.z());
		auto result = MemImage::create(out, nullptr, MemImage::Copy);
		if (!result)
			return nullptr;
		// The loop skips pixels without a source, so they must be zero beforehand.
		result->setZero();
		auto* dst = static_cast<unsigned char*>(result->data());
		// Centres are in pixel index units: for width 4 the middle is 1.5, between columns 1 and
		// 2.
		const double outCx = 0.5 * (out.width - 1);
		const double outCy = 0.5 * (out.height - 1);
		const double inCx = 0.5 * (w - 1);
		const double inCy = 0.5 * (h - 1);
		for (int y = 0; y < out.height; ++y)
			for (int x = 0; x < out.width; ++x)
			{
				// Output pixel -> physical -> rotated back -> source pixel.
				const double px = (x - outCx) * step;
				const double py = (y - outCy) * step;
				// This is the inverse rotation, as the loop goes from output to source; swapping
				// the signs of the `s` terms would turn the image the other way.
				const double qx = c * px + s * py;
				const double qy = -s * px + c * py;
				const long srcX = std::lround(qx / sx + inCx);
				const long srcY = std::lround(qy / sy + inCy);
				// Checked while still signed, before the casts below could turn a negative index
				// into a huge offset.
				if (srcX < 0 || srcY < 0 || srcX >= w || srcY >= h)
					continue;
				std::memcpy(dst + (static_cast<std::size_t>(y) * out.width + x) * pixelBytes,
					src + (static_cast<std::size_t>(srcY) * w + static_cast<std::size_t>(srcX)) * pixelBytes, pixelBytes);
			}
		return result;
	}
}
