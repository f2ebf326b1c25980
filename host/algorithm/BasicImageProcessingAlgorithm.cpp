/*
 * Scales, shifts and optionally inverts an image slice by slice with OpenCV. `refreshSettings`
 * copies the parameters into a mutex-guarded snapshot, and `process` takes one copy of it per
 * image, so a parameter change cannot mix into an image already being processed. Integer images
 * are finished in one pass; inverted floating-point images need two further passes over the
 * result.
 */
#include "host/algorithm/BasicImageProcessingAlgorithm.h"

#include "host/image/MemImage.h"
#include "host/image/OpenCvImage.h"
#include "host/image/SharedImage.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <limits>

namespace Quellmar
{
	BasicImageProcessingAlgorithm::BasicImageProcessingAlgorithm(SharedImageSet* input)
		: ImageOperationAlgorithm(input, "BasicImageProcessingAlgorithm", "Basic Processing", "basic processing")
	{
		scale.setLabel("Scale");
		scale.setAttribute("tooltip", "Every value is multiplied by this factor");
		offset.setLabel("Offset");
		offset.setAttribute("tooltip", "Added to every value after scaling");
		invert.setLabel("Invert");
		invert.setAttribute("tooltip", "Mirror the values within the pixel type's range (floating point: within the image's own range)");
		limit(scale, -1000.0, 1000.0);
		limit(offset, -1e9, 1e9);
		refreshSettings();
	}

	BasicImageProcessingAlgorithm::~BasicImageProcessingAlgorithm() = default;

	void BasicImageProcessingAlgorithm::refreshSettings()
	{
		std::lock_guard<std::mutex> lock(m_settingsMutex);
		m_settings = Settings{scale.value(), offset.value(), invert.value()};
	}

	BasicImageProcessingAlgorithm::Settings BasicImageProcessingAlgorithm::settings() const
	{
		std::lock_guard<std::mutex> lock(m_settingsMutex);
		return m_settings;
	}

	std::shared_ptr<SharedImage> BasicImageProcessingAlgorithm::process(const SharedImage& image, std::string& error) const
	{
		return apply(image, settings(), error);
	}

	std::shared_ptr<SharedImage> BasicImageProcessingAlgorithm::apply(const SharedImage& image, const Settings& settings, std::string& error)
	{
		const ImageDescriptor descriptor = image.descriptor();
		std::shared_ptr<SharedImage> result = OpenCvImage::mapSlices(image, descriptor,
			[&settings](const cv::Mat& source, cv::Mat& target) {
				// With scale 2 and offset 10, an 8-bit unsigned 100 becomes 210 and inverts to 45;
				// 130 gives 270, saturates to 255 and inverts to 0.
				source.convertTo(target, target.type(), settings.scale, settings.offset);
				// Floating-point slices are left out because flipping their bits would not mirror
				// their values.
				if (settings.invert && target.depth() != CV_32F && target.depth() != CV_64F)
					cv::bitwise_not(target, target);
			},
			error);
		if (!result || !settings.invert || !descriptor.isFloatingPoint())
			return result;

		// Floating point: mirrored within the range of the whole scaled image.
		MemImage* mem = result->mem();
		double low = std::numeric_limits<double>::infinity();
		double high = -std::numeric_limits<double>::infinity();
		for (int z = 0; z < descriptor.slices; ++z)
		{
			double sliceLow = 0;
			double sliceHigh = 0;
			// `minMaxLoc` expects a single channel here, so the channels are laid side by side and
			// share one range.
			cv::minMaxLoc(OpenCvImage::slice(*mem, z).reshape(1), &sliceLow, &sliceHigh);
			low = std::min(low, sliceLow);
			high = std::max(high, sliceHigh);
		}
		// This waits for the range of all slices, so that they stay comparable: with slices
		// spanning 0 to 4 and 2 to 10 the sum is 10, and 4 becomes 6 in either.
		for (int z = 0; z < descriptor.slices; ++z)
		{
			cv::Mat slice = OpenCvImage::slice(*mem, z);
			slice.convertTo(slice, slice.type(), -1.0, low + high);
		}
		return result;
	}
}
