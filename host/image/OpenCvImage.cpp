/*
 * Runs an OpenCV operation slice by slice over a memory image. `mapSlices` checks both
 * descriptors, allocates the result and hands the callback matrices from `slice` that lie directly
 * over the two images. The -1 of `matTypeOf` is what turns unsupported formats away before a
 * matrix is built. Failures, OpenCV exceptions included, come back as null with a text.
 */
#include "host/image/OpenCvImage.h"

#include "host/image/MemImage.h"
#include "host/image/PixelType.h"
#include "host/image/SharedImage.h"

#include <opencv2/core.hpp>

#include <utility>

namespace Quellmar
{
	namespace OpenCvImage
	{
		int depthOf(int pixelType)
		{
			switch (pixelType)
			{
			case PixelTypes::Byte: return CV_8S;
			case PixelTypes::UByte: return CV_8U;
			case PixelTypes::Short: return CV_16S;
			case PixelTypes::UShort: return CV_16U;
			case PixelTypes::Int: return CV_32S;
			case PixelTypes::Float: return CV_32F;
			case PixelTypes::Double: return CV_64F;
			default: return -1;
			}
		}

		int matTypeOf(const ImageDescriptor& descriptor)
		{
			const int depth = depthOf(descriptor.pixelType);
			if (depth < 0 || descriptor.channels < 1 || descriptor.channels > 4)
				return -1;
			return CV_MAKETYPE(depth, descriptor.channels);
		}

		cv::Mat slice(MemImage& image, int z)
		{
			const ImageDescriptor d = image.descriptor();
			const int type = matTypeOf(d);
			if (type < 0 || !d.isValid() || !image.data() || z < 0 || z >= d.slices)
				return cv::Mat();
			// The cast on `z` makes the whole product `size_t`. Slice 2 of a 640 x 480 image with
			// 3 bytes per pixel starts at 2 * 480 * 1920 = 1 843 200.
			auto* bytes = static_cast<unsigned char*>(image.data()) + static_cast<std::size_t>(z) * d.height * d.rowBytes();
			// A matrix over external memory does not own it, so the image must outlive the matrix.
			return cv::Mat(d.height, d.width, type, bytes, d.rowBytes());
		}

		// The matrix constructor takes a non-const pointer, hence the cast.
		cv::Mat slice(const MemImage& image, int z) { return slice(const_cast<MemImage&>(image), z); }

		std::string describeType(const ImageDescriptor& descriptor)
		{
			return std::string(PixelTypes::name(descriptor.pixelType)) + " image with " + std::to_string(descriptor.channels) +
				(descriptor.channels == 1 ? " channel" : " channels");
		}

		std::shared_ptr<SharedImage> mapSlices(const SharedImage& input, const ImageDescriptor& output, const SliceOperation& operation,
			std::string& error)
		{
			const MemImage* in = input.isEmpty() ? nullptr : input.mem();
			if (!in || !in->descriptor().isValid())
			{
				error = "the image is empty";
				return nullptr;
			}
			const ImageDescriptor d = in->descriptor();
			if (matTypeOf(d) < 0)
			{
				error = "a " + describeType(d) + " is not supported";
				return nullptr;
			}
			// Only the slice count has to match; width, height and type may differ, as for scaling
			// or conversion.
			if (matTypeOf(output) < 0 || output.slices != d.slices || !output.isValid())
			{
				error = "the result would be a " + describeType(output) + " of " + std::to_string(output.width) + " x " +
					std::to_string(output.height) + " x " + std::to_string(output.slices);
				return nullptr;
			}
			std::shared_ptr<MemImage> out(MemImage::create(output));
			if (!out)
			{
				error = "no memory for the result";
				return nullptr;
			}
			try
			{
				for (int z = 0; z < d.slices; ++z)
				{
					const cv::Mat source = slice(*in, z);
					cv::Mat target = slice(*out, z);
					// OpenCV functions reallocate an output whose size or type does not suit them,
					// which leaves `target` pointing away from the image. Comparing addresses
					// afterwards reveals that.
					const uchar* place = target.data;
					operation(source, target);
					if (target.data != place)
					{
						// The operation gave a new matrix instead of filling the slice.
						cv::Mat own = slice(*out, z);
						// Checked before copying because `copyTo` would reallocate `own` on a
						// mismatch and leave the slice unwritten.
						if (target.size() != own.size() || target.type() != own.type())
						{
							error = "the operation gave a result of another size or type";
							return nullptr;
						}
						target.copyTo(own);
					}
				}
			}
			catch (const cv::Exception& e)
			{
				// Only OpenCV's exceptions are turned into a text; others thrown by the operation
				// pass to the caller.
				error = e.err.empty() ? std::string(e.what()) : e.err;
				return nullptr;
			}
			return std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(out)));
		}
	}
}
