/*
 * Holds the descriptor part shared by the image representations: setters that change spacing and
 * intensity mapping in place, and checks on compatibility and location codes.
 */
#include "host/image/Image.h"

namespace Quellmar
{
	Image::Image(const ImageDescriptor& descriptor)
		: m_descriptor(descriptor)
	{
	}

	Image::~Image() = default;

	void Image::setSpacing(const Eigen::Vector3d& spacing, bool metric)
	{
		m_descriptor.setSpacing(spacing, metric);
	}

	void Image::setSpacing(double x, double y, double z, bool metric)
	{
		m_descriptor.setSpacing(x, y, z, metric);
	}

	void Image::setSpacing(const Eigen::Vector3d& spacing)
	{
		// Writes the field directly because the descriptor's own setter would also need a metric
		// flag.
		m_descriptor.spacing = spacing;
	}

	void Image::setShiftScale(double shift, double scale)
	{
		m_descriptor.shift = shift;
		m_descriptor.scale = scale;
	}

	bool Image::compatible(const Image& other, bool ignorePixelType, bool ignoreChannels, bool ignoreSpacing) const
	{
		const ImageDescriptor& a = m_descriptor;
		const ImageDescriptor& b = other.m_descriptor;
		if (a.width != b.width || a.height != b.height || a.slices != b.slices)
			return false;
		if (!ignorePixelType && a.pixelType != b.pixelType)
			return false;
		if (!ignoreChannels && a.channels != b.channels)
			return false;
		// Spacing is compared exactly, so values that differ only by rounding make the images
		// incompatible; `ImageDescriptor::isApprox` has the tolerant comparison.
		if (!ignoreSpacing && (a.spacing != b.spacing || a.isMetric != b.isMetric))
			return false;
		return true;
	}

	bool Image::isValidLocation(int location)
	{
		// Listed one by one because the codes have a gap: a range test from 0 to 6 would let 4 and
		// 5 through.
		return location == Empty || location == Memory || location == OpenGL || location == OpenCL || location == Custom;
	}

	const char* Image::locationName(int location)
	{
		switch (location)
		{
		case Empty:
			return "Empty";
		case Memory:
			return "Memory";
		case OpenGL:
			return "OpenGL";
		case OpenCL:
			return "OpenCL";
		case Custom:
			return "Custom";
		default:
			return "Invalid";
		}
	}
}
