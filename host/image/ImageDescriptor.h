#pragma once

#include "host/image/PixelType.h"

#include <Eigen/Core>

#include <cstddef>
#include <string>

namespace Quellmar
{
	class Properties;

	/// Shape and element type of an image: a value type, freely copied.
	///
	/// Pixels are stored channel-interleaved, then along columns, rows and slices: element
	/// (x, y, z, c) lies at ((z * height + y) * width + x) * channels + c.
	/// `shift` and `scale` describe how stored values map to original intensities
	/// (original = stored / scale - shift); the image classes only carry them along.
	class ImageDescriptor
	{
	public:
		/// Unsigned 8-bit, 0 x 0 x 1, one channel, spacing (1, 1, 1), not metric, shift 0, scale 1.
		ImageDescriptor() = default;
		ImageDescriptor(int pixelType, int width, int height, int slices = 1, int channels = 1);
		ImageDescriptor(int pixelType, const Eigen::Vector3i& dimensions, int channels = 1);

		int pixelType = PixelTypes::UByte;   ///< OpenGL type code (5120 ... 5126, 5130, 5131)
		int width = 0;
		int height = 0;
		int slices = 1;
		int channels = 1;
		Eigen::Vector3d spacing = Eigen::Vector3d::Ones();
		bool isMetric = false;   ///< spacing is in millimetres
		double shift = 0.0;
		double scale = 1.0;

		/// Bytes of one value (1 for 8-bit types, ... 8 for double); 0 for an unknown type.
		int typeSize() const { return PixelTypes::typeSize(pixelType); }
		/// 3 for a volume (more than one slice), else 2.
		int dimension() const { return slices > 1 ? 3 : 2; }
		/// Width, height and slices.
		Eigen::Vector3i dimensions() const { return Eigen::Vector3i(width, height, slices); }
		/// Width, height and slices as doubles.
		Eigen::Vector3d extent() const { return Eigen::Vector3d(width, height, slices); }
		void setDimensions(const Eigen::Vector3i& dims);
		void setDimensions(int w, int h, int s = 1);
		void setSpacing(const Eigen::Vector3d& s, bool metric);
		void setSpacing(double x, double y, double z, bool metric);

		/// Pixels of the image (width x height x slices); 0 when an extent is not positive.
		std::size_t pixelCount() const;
		/// Values of the image (pixels x channels).
		std::size_t elementCount() const { return pixelCount() * static_cast<std::size_t>(channels > 0 ? channels : 0); }
		/// Bytes of the whole image, tightly packed.
		std::size_t byteSize() const { return elementCount() * static_cast<std::size_t>(typeSize()); }
		/// Bytes of one row (width x channels values).
		std::size_t rowBytes() const;

		bool isFloatingPoint() const { return PixelTypes::isFloatingPoint(pixelType); }
		bool isSigned() const { return PixelTypes::isSigned(pixelType); }
		/// Known pixel type, positive extents and at least one channel.
		bool isValid() const;

		/// Image coordinates (origin at the image centre, in spacing units) of a pixel position
		/// (column, row, slice; fractions allowed): per axis ((p - 0.5 * extent) + 0.5) * spacing.
		Eigen::Vector3d pixelToImage(const Eigen::Vector3d& pixel) const;
		/// The inverse of `pixelToImage`; a zero spacing gives 0 on that axis.
		Eigen::Vector3d imageToPixel(const Eigen::Vector3d& image) const;

		/// Every field equal (spacing, shift and scale compared exactly).
		bool operator==(const ImageDescriptor& other) const;
		bool operator!=(const ImageDescriptor& other) const { return !(*this == other); }
		/// Integer fields and the metric flag equal; spacing, shift and scale equal within
		/// `maxUlps` units in the last place.
		bool isApprox(const ImageDescriptor& other, int maxUlps = 64) const;
		/// Same pixel type, extents and channels (same memory layout); spacing and the rest may differ.
		bool sameLayout(const ImageDescriptor& other) const;

		/// Reads the descriptor from a block (the "descriptor" sub-block of its owner): keys
		/// "pixelType", "width", "height", "slices", "channels", "spacing", "isMetric", "shift",
		/// "scale". Missing keys keep their values; invalid values (unknown pixel type, negative
		/// extents, fewer than one channel, non-finite or zero numbers where a factor is needed)
		/// are refused with a logged warning and keep theirs too. Returns false when something
		/// was refused. A null block changes nothing and returns false.
		bool configure(const Properties* properties);
		/// Writes every key listed at `configure` into the block. A null block is ignored.
		void configuration(Properties* properties) const;

		/// Readable one-line form, e.g. "640 x 480 x 1, 3 channels, uint8, spacing 1 1 1".
		std::string toString() const;
	};
}
