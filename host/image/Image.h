#pragma once

#include "host/image/ImageDescriptor.h"

#include <Eigen/Core>

namespace Quellmar
{
	/// Base of every image representation: the descriptor and where the pixels live.
	///
	/// Reading the descriptor is safe from many threads at once; changing it (spacing, shift,
	/// scale) is not meant to race with readers.
	class Image
	{
	public:
		/// Where the pixels of an image live. 4, 5 and values above 6 are invalid.
		enum Location : int
		{
			Empty = 0,
			Memory = 1,
			OpenGL = 2,
			OpenCL = 3,
			Custom = 6
		};

		virtual ~Image();
		Image(const Image&) = delete;
		Image& operator=(const Image&) = delete;

		/// Where this representation keeps its pixels.
		virtual Location location() const = 0;

		const ImageDescriptor& descriptor() const { return m_descriptor; }
		int pixelType() const { return m_descriptor.pixelType; }
		int width() const { return m_descriptor.width; }
		int height() const { return m_descriptor.height; }
		int slices() const { return m_descriptor.slices; }
		int channels() const { return m_descriptor.channels; }
		int dimension() const { return m_descriptor.dimension(); }
		int typeSize() const { return m_descriptor.typeSize(); }
		std::size_t byteSize() const { return m_descriptor.byteSize(); }
		Eigen::Vector3i dimensions() const { return m_descriptor.dimensions(); }
		const Eigen::Vector3d& spacing() const { return m_descriptor.spacing; }
		bool isMetric() const { return m_descriptor.isMetric; }

		void setSpacing(const Eigen::Vector3d& spacing, bool metric);
		void setSpacing(double x, double y, double z, bool metric);
		/// Keeps the metric flag.
		void setSpacing(const Eigen::Vector3d& spacing);
		void setShiftScale(double shift, double scale);

		/// True when both images have the same extent and, unless ignored, the same pixel
		/// type and channel count (so that one's pixels can take the other's place);
		/// `ignoreSpacing` false also asks for equal spacing and metric flag.
		bool compatible(const Image& other, bool ignorePixelType = false, bool ignoreChannels = false, bool ignoreSpacing = false) const;

		/// Valid location values: 0, 1, 2, 3 and 6.
		static bool isValidLocation(int location);
		/// "Empty", "Memory", "OpenGL", "OpenCL", "Custom" or "Invalid".
		static const char* locationName(int location);

	protected:
		explicit Image(const ImageDescriptor& descriptor);
		/// Replaces the whole descriptor (used by derived classes that take over other content).
		void setDescriptor(const ImageDescriptor& descriptor) { m_descriptor = descriptor; }

		ImageDescriptor m_descriptor;
	};
}
