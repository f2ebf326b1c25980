/*
 * Resizes each slice of an image by a factor and adapts the spacing to the new pixel counts. The
 * GUI thread writes the parameters into a mutex-guarded settings copy; process takes a snapshot of
 * it and passes that to the static apply, which touches no object state.
 */
#include "host/algorithm/ImageResamplingAlgorithm.h"

#include "host/image/OpenCvImage.h"
#include "host/image/SharedImage.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace Quellmar
{
	namespace
	{
		/// The largest result `ImageResamplingAlgorithm` makes.
		constexpr double kMaximumResamplingBytes = 1024.0 * 1024.0 * 1024.0;
	}

	ImageResamplingAlgorithm::ImageResamplingAlgorithm(SharedImageSet* input)
		: ImageOperationAlgorithm(input, "ImageResamplingAlgorithm", "Image Resampling", "resampled")
	{
		factor.setLabel("Factor");
		factor.setAttribute("tooltip", "Width and height of the result relative to the image (0.5 halves them)");
		factor.setAttribute("step", "0.1");
		interpolation.setLabel("Interpolation");
		interpolation.setAttribute("tooltip", "How new pixels are sampled from the image");
		// The labels have to be set before this, because limit copies the label for use in the
		// warnings of configure.
		limit(factor, 0.01, 16.0);
		enumeration(interpolation, {"Nearest neighbour", "Linear", "Cubic", "Area"});
		// No change signal has fired yet, so this first copy brings the settings in line with the
		// parameters.
		refreshSettings();
	}

	ImageResamplingAlgorithm::~ImageResamplingAlgorithm() = default;

	void ImageResamplingAlgorithm::refreshSettings()
	{
		// Both values are stored under one lock, so a processing thread never pairs a new factor
		// with an old interpolation.
		std::lock_guard<std::mutex> lock(m_settingsMutex);
		m_settings = Settings{factor.value(), interpolation.value()};
	}

	ImageResamplingAlgorithm::Settings ImageResamplingAlgorithm::settings() const
	{
		std::lock_guard<std::mutex> lock(m_settingsMutex);
		return m_settings;
	}

	std::shared_ptr<SharedImage> ImageResamplingAlgorithm::process(const SharedImage& image, std::string& error) const
	{
		return apply(image, settings(), error);
	}

	std::shared_ptr<SharedImage> ImageResamplingAlgorithm::apply(const SharedImage& image, const Settings& settings, std::string& error)
	{
		// The order must match the Interpolation enumeration, whose value is used as the index.
		static const int methods[] = {cv::INTER_NEAREST, cv::INTER_LINEAR, cv::INTER_CUBIC, cv::INTER_AREA};
		// The limits act only in configure, while apply can be given any settings, so the index
		// and the factor are checked again here.
		if (settings.interpolation < 0 || settings.interpolation > 3 || !std::isfinite(settings.factor) || settings.factor <= 0)
		{
			error = "the factor or the interpolation is invalid";
			return nullptr;
		}
		const ImageDescriptor in = image.descriptor();
		ImageDescriptor out = in;
		// Halves round away from zero: 101 columns at factor 0.5 give 50.5 and so 51. The minimum
		// of one matters for small images, where 20 columns at 0.01 would round to 0.
		const double width = std::max(1.0, std::round(in.width * settings.factor));
		const double height = std::max(1.0, std::round(in.height * settings.factor));
		// Computed in double, so the product cannot overflow an int, and tested before the casts
		// below. For example, 40000 x 40000 single-channel pixels of 2 bytes need 3.2 billion
		// bytes and are refused.
		if (width * height * in.slices * in.channels * in.typeSize() > kMaximumResamplingBytes)
		{
			error = "the result of " + std::to_string(static_cast<long long>(width)) + " x " + std::to_string(static_cast<long long>(height)) +
				" pixels would exceed 1 GiB";
			return nullptr;
		}
		out.width = static_cast<int>(width);
		out.height = static_cast<int>(height);
		// Uses the rounded size rather than the factor, so the extent stays exact: 101 columns of
		// spacing 1 become 51 of about 1.98. The slice spacing is unchanged.
		if (in.width > 0 && in.height > 0)
			out.spacing = Eigen::Vector3d(in.spacing.x() * in.width / out.width, in.spacing.y() * in.height / out.height, in.spacing.z());
		const int method = methods[settings.interpolation];
		// The target's size alone decides the scaling; the two zeros leave OpenCV's own scale
		// factors unused.
		return OpenCvImage::mapSlices(image, out,
			[method](const cv::Mat& source, cv::Mat& target) { cv::resize(source, target, target.size(), 0, 0, method); }, error);
	}
}
