/*
 * Implements the arithmetic, comparison and storage of an image's shape. Sizes and coordinates are
 * derived from the public fields on each call, so nothing cached can go stale when a field is
 * changed directly. The setters and constructors accept any values; `isValid` is the check for a
 * usable shape, while `configure` refuses bad values one key at a time. `configuration` writes the
 * same keys that `configure` reads.
 */
#include "host/image/ImageDescriptor.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>

namespace Quellmar
{
	namespace
	{
		const char* const kImageDescriptorCategory = "ImageDescriptor";

		/// Distance of two doubles in units in the last place; NaN against anything but NaN is far.
		bool withinUlps(double a, double b, int maxUlps)
		{
			// Also settles +0 against -0 and infinities of the same sign.
			if (a == b)
				return true;
			if (std::isnan(a) || std::isnan(b))
				return std::isnan(a) && std::isnan(b);
			// Without this, the largest finite double would count as one step away from infinity.
			if (std::isinf(a) || std::isinf(b))
				return false;
			std::int64_t ia = 0;
			std::int64_t ib = 0;
			std::memcpy(&ia, &a, sizeof a);
			std::memcpy(&ib, &b, sizeof b);
			// map the sign-magnitude bit patterns onto a monotonic integer line
			if (ia < 0)
				ia = std::numeric_limits<std::int64_t>::min() - ia;
			// Negative doubles have the sign bit set, so their raw integers run backwards. After
			// the mapping -0 becomes 0 and the smallest negative value becomes -1, right next to
			// the positive ones.
			if (ib < 0)
				ib = std::numeric_limits<std::int64_t>::min() - ib;
			// Two values of opposite sign can lie further apart than a 64-bit integer can hold, so
			// the subtraction is done in floating point.
			const long double diff = static_cast<long double>(ia) - static_cast<long double>(ib);
			return std::fabs(diff) <= static_cast<long double>(maxUlps < 0 ? 0 : maxUlps);
		}

		void refuse(const std::string& key, const std::string& why)
		{
			QLM_LOG_WARN(kImageDescriptorCategory, "Ignoring image descriptor value \"" + key + "\": " + why);
		}
	}

	ImageDescriptor::ImageDescriptor(int pixelType_, int width_, int height_, int slices_, int channels_)
		: pixelType(pixelType_)
		, width(width_)
		, height(height_)
		, slices(slices_)
		, channels(channels_)
	{
	}

	ImageDescriptor::ImageDescriptor(int pixelType_, const Eigen::Vector3i& dims, int channels_)
		: ImageDescriptor(pixelType_, dims.x(), dims.y(), dims.z(), channels_)
	{
	}

	void ImageDescriptor::setDimensions(const Eigen::Vector3i& dims)
	{
		setDimensions(dims.x(), dims.y(), dims.z());
	}

	void ImageDescriptor::setDimensions(int w, int h, int s)
	{
		width = w;
		height = h;
		slices = s;
	}

	void ImageDescriptor::setSpacing(const Eigen::Vector3d& s, bool metric)
	{
		spacing = s;
		isMetric = metric;
	}

	void ImageDescriptor::setSpacing(double x, double y, double z, bool metric)
	{
		setSpacing(Eigen::Vector3d(x, y, z), metric);
	}

	std::size_t ImageDescriptor::pixelCount() const
	{
		// A negative extent cast to an unsigned type would become a huge count, so it is caught
		// before the casts.
		if (width <= 0 || height <= 0 || slices <= 0)
			return 0;
		// Each factor is widened before multiplying: 50000 x 50000 is 2500000000, too much for a
		// 32-bit int.
		return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * static_cast<std::size_t>(slices);
	}

	std::size_t ImageDescriptor::rowBytes() const
	{
		if (width <= 0 || channels <= 0)
			return 0;
		return static_cast<std::size_t>(width) * static_cast<std::size_t>(channels) * static_cast<std::size_t>(typeSize());
	}

	bool ImageDescriptor::isValid() const
	{
		return PixelTypes::isKnown(pixelType) && width > 0 && height > 0 && slices > 0 && channels > 0;
	}

	Eigen::Vector3d ImageDescriptor::pixelToImage(const Eigen::Vector3d& p) const
	{
		const Eigen::Vector3d e = extent();
		Eigen::Vector3d r;
		// The added 0.5 moves from a pixel's edge to its centre. With width 4 and spacing 2,
		// column 0 gives (0 - 2 + 0.5) * 2 = -3 and column 3 gives +3, symmetric about the image
		// centre.
		for (int k = 0; k < 3; ++k)
			r[k] = ((p[k] - 0.5 * e[k]) + 0.5) * spacing[k];
		return r;
	}

	Eigen::Vector3d ImageDescriptor::imageToPixel(const Eigen::Vector3d& q) const
	{
		const Eigen::Vector3d e = extent();
		Eigen::Vector3d r;
		// Undoes the steps in reverse: -3 with spacing 2 and width 4 gives -1.5 - 0.5 + 2 = 0.
		for (int k = 0; k < 3; ++k)
			r[k] = spacing[k] == 0.0 ? 0.0 : q[k] / spacing[k] - 0.5 + 0.5 * e[k];
		return r;
	}

	bool ImageDescriptor::operator==(const ImageDescriptor& o) const
	{
		// A NaN in spacing, shift or scale makes a descriptor unequal even to itself; `isApprox`
		// treats two NaNs as equal.
		return pixelType == o.pixelType && width == o.width && height == o.height && slices == o.slices && channels == o.channels &&
			spacing == o.spacing && isMetric == o.isMetric && shift == o.shift && scale == o.scale;
	}

	bool ImageDescriptor::isApprox(const ImageDescriptor& o, int maxUlps) const
	{
		if (!sameLayout(o) || isMetric != o.isMetric)
			return false;
		for (int k = 0; k < 3; ++k)
			if (!withinUlps(spacing[k], o.spacing[k], maxUlps))
				return false;
		return withinUlps(shift, o.shift, maxUlps) && withinUlps(scale, o.scale, maxUlps);
	}

	bool ImageDescriptor::sameLayout(const ImageDescriptor& o) const
	{
		return pixelType == o.pixelType && width == o.width && height == o.height && slices == o.slices && channels == o.channels;
	}

	bool ImageDescriptor::configure(const Properties* p)
	{
		if (!p)
			return false;
		// Refusals are collected, not fatal: later keys are still read, and values accepted before
		// or after a refusal stay applied even though the result is false.
		bool ok = true;

		int type = 0;
		if (p->param("pixelType", type))
		{
			if (PixelTypes::isKnown(type))
				pixelType = type;
			else
			{
				refuse("pixelType", "unknown pixel type " + std::to_string(type));
				ok = false;
			}
		}

		// The value goes through a local first, so a refused number never reaches the field.
		// Extents may be 0, as in a default descriptor, so a true result does not mean that
		// `isValid` holds.
		const auto readCount = [&](const char* key, int& field, int minimum) {
			int v = 0;
			if (!p->param(key, v))
				return;
			if (v < minimum)
			{
				refuse(key, std::to_string(v) + " is below " + std::to_string(minimum));
				ok = false;
				return;
			}
			field = v;
		};
		readCount("width", width, 0);
		readCount("height", height, 0);
		readCount("slices", slices, 0);
		readCount("channels", channels, 1);

		Eigen::Vector3d s;
		if (p->param("spacing", s))
		{
			// Only finiteness is asked for; a zero spacing passes, and `imageToPixel` has its own
			// branch for it.
			if (s.allFinite())
				spacing = s;
			else
			{
				refuse("spacing", "not finite");
				ok = false;
			}
		}
		p->param("isMetric", isMetric);

		double v = 0.0;
		if (p->param("shift", v))
		{
			if (std::isfinite(v))
				shift = v;
			else
			{
				refuse("shift", "not finite");
				ok = false;
			}
		}
		if (p->param("scale", v))
		{
			// Zero is refused because mapping stored values back to original intensities divides
			// by the scale.
			if (std::isfinite(v) && v != 0.0)
				scale = v;
			else
			{
				refuse("scale", "must be finite and not 0");
				ok = false;
			}
		}
		return ok;
	}

	void ImageDescriptor::configuration(Properties* p) const
	{
		if (!p)
			return;
		p->setParam("pixelType", pixelType);
		p->setParam("width", width);
		p->setParam("height", height);
		p->setParam("slices", slices);
		p->setParam("channels", channels);
		p->setParam("spacing", spacing);
		p->setParam("isMetric", isMetric);
		p->setParam("shift", shift);
		p->setParam("scale", scale);
	}

	std::string ImageDescriptor::toString() const
	{
		std::ostringstream s;
		s << width << " x " << height << " x " << slices << ", " << channels << (channels == 1 ? " channel, " : " channels, ")
		  << PixelTypes::name(pixelType) << ", spacing " << spacing.x() << " " << spacing.y() << " " << spacing.z()
		  << (isMetric ? " mm" : "");
		// Left out for the defaults 0 and 1, which keeps the usual line short.
		if (shift != 0.0 || scale != 1.0)
			s << ", shift " << shift << ", scale " << scale;
		return s.str();
	}
}
