#pragma once

#include "host/image/ImageDescriptor.h"

#include <opencv2/core/mat.hpp>

#include <functional>
#include <memory>
#include <string>

namespace Quellmar
{
	class MemImage;
	class SharedImage;

	/// Memory images seen as OpenCV matrices, for the host's image operations that run on OpenCV.
	/// Only host sources include this header: it brings OpenCV's headers along.
	namespace OpenCvImage
	{
		/// OpenCV's element depth (CV_8U ... CV_64F) of a pixel type; -1 for the types OpenCV's
		/// image functions do not take (32-bit unsigned and half float) and unknown codes.
		int depthOf(int pixelType);

		/// OpenCV's matrix type (depth and channel count) of an image; -1 when the pixel type has
		/// no depth (see `depthOf`) or the channel count is not 1 to 4.
		int matTypeOf(const ImageDescriptor& descriptor);

		/// Slice `z` of a memory image as a matrix of `height` rows and `width` columns over the
		/// image's own memory: no copy, writes through the matrix change the image. The matrix
		/// is empty when the image has no matrix type (`matTypeOf`), no pixels or no slice `z`.
		/// The read-only form hands out a matrix that callers must only read.
		cv::Mat slice(MemImage& image, int z);
		cv::Mat slice(const MemImage& image, int z);

		/// The operation of one slice: reads `source`, writes `target` (allocated, of the output
		/// descriptor's size and type, over the new image's memory). OpenCV functions given
		/// `target` as their output write into it in place.
		using SliceOperation = std::function<void(const cv::Mat& source, cv::Mat& target)>;

		/// A new memory image of the descriptor `output`, each slice made by `operation` from
		/// the same slice of `input` (its current memory copy, read back from OpenGL when
		/// needed). `output` must have the input's slice count. Null, with the reason in
		/// `error`, for an empty input, a pixel type or channel count OpenCV does not take
		/// (`matTypeOf`), an output that cannot be allocated, or an OpenCV error.
		std::shared_ptr<SharedImage> mapSlices(const SharedImage& input, const ImageDescriptor& output, const SliceOperation& operation,
			std::string& error);

		/// "uint8 image with 3 channels": the type of an image in words, for messages.
		std::string describeType(const ImageDescriptor& descriptor);
	}
}
