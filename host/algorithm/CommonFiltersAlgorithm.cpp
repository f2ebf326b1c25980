/*
 * Smooths an image slice by slice with one of three OpenCV filters. Parameter values reach the
 * processing through a mutex-guarded snapshot, which `refreshSettings` writes and `process` copies
 * once per image before handing it to the static `apply`. `apply` depends on its arguments alone
 * and can be used without an algorithm object.
 */
#include "host/algorithm/CommonFiltersAlgorithm.h"

#include "host/image/OpenCvImage.h"
#include "host/image/SharedImage.h"

#include <opencv2/imgproc.hpp>

namespace Quellmar
{
	CommonFiltersAlgorithm::CommonFiltersAlgorithm(SharedImageSet* input)
		: ImageOperationAlgorithm(input, "CommonFiltersAlgorithm", "Common Filters", "filtered")
	{
		filter.setLabel("Filter");
		filter.setAttribute("tooltip", "Gaussian smoothing, the median of the window, or the mean of the window");
		kernelSize.setLabel("Kernel size");
		kernelSize.setAttribute("tooltip", "Width and height of the filter window in pixels (odd)");
		kernelSize.setAttribute("step", "2");
		sigma.setLabel("Sigma");
		sigma.setAttribute("tooltip", "Standard deviation of the Gaussian in pixels; 0 derives it from the kernel size");
		// The labels must stay in the order of the `Filter` values 0, 1 and 2, which `apply`
		// compares against.
		enumeration(filter, {"Gaussian", "Median", "Box (mean)"});
		limit(kernelSize, 1, 31, true);
		limit(sigma, 0.0, 100.0);
		refreshSettings();
	}

	CommonFiltersAlgorithm::~CommonFiltersAlgorithm() = default;

	void CommonFiltersAlgorithm::refreshSettings()
	{
		std::lock_guard<std::mutex> lock(m_settingsMutex);
		m_settings = Settings{filter.value(), kernelSize.value(), sigma.value()};
	}

	CommonFiltersAlgorithm::Settings CommonFiltersAlgorithm::settings() const
	{
		std::lock_guard<std::mutex> lock(m_settingsMutex);
		return m_settings;
	}

	std::shared_ptr<SharedImage> CommonFiltersAlgorithm::process(const SharedImage& image, std::string& error) const
	{
		return apply(image, settings(), error);
	}

	std::shared_ptr<SharedImage> CommonFiltersAlgorithm::apply(const SharedImage& image, const Settings& settings, std::string& error)
	{
		// Callers of the static `apply` can pass settings that never went through the parameter
		// limits. An even window such as 4 has no centre pixel and is refused here.
		if (settings.filter < Gaussian || settings.filter > Box || settings.kernelSize < 1 || settings.kernelSize % 2 == 0)
		{
			error = "the filter or the kernel size is invalid";
			return nullptr;
		}
		const Settings s = settings;
		return OpenCvImage::mapSlices(image, image.descriptor(),
			[s](const cv::Mat& source, cv::Mat& target) {
				const cv::Size window(s.kernelSize, s.kernelSize);
				// Tested before the filter kind, so a window of 1 leaves the image unchanged for
				// all three filters, whatever sigma is.
				if (s.kernelSize == 1)
					source.copyTo(target);
				else if (s.filter == Gaussian)
					cv::GaussianBlur(source, target, window, s.sigma, s.sigma);
				else if (s.filter == Median)
					cv::medianBlur(source, target, s.kernelSize);
				else
					cv::blur(source, target, window);
			},
			error);
	}
}
