/*
 * Runs an OpenCV erosion, dilation, opening or closing on an image. The constructor sets up the
 * parameters, and refreshSettings copies their values into one mutex-guarded struct. process reads
 * only that copy and passes it to the static apply, which works from its arguments alone.
 */
#include "host/algorithm/MorphologicalOperationsAlgorithm.h"

#include "host/image/OpenCvImage.h"
#include "host/image/SharedImage.h"

#include <opencv2/imgproc.hpp>

namespace Quellmar
{
	MorphologicalOperationsAlgorithm::MorphologicalOperationsAlgorithm(SharedImageSet* input)
		: ImageOperationAlgorithm(input, "MorphologicalOperationsAlgorithm", "Morphological Operations", "morphology")
	{
		operation.setLabel("Operation");
		operation.setAttribute("tooltip", "Erosion takes the smallest value under the element, dilation the largest; opening erodes then "
										  "dilates, closing dilates then erodes");
		kernelSize.setLabel("Kernel size");
		kernelSize.setAttribute("tooltip", "Width and height of the structuring element in pixels (odd)");
		kernelSize.setAttribute("step", "2");
		shape.setLabel("Element shape");
		iterations.setLabel("Iterations");
		iterations.setAttribute("tooltip", "How often the operation is repeated");
		enumeration(operation, {"Erosion", "Dilation", "Opening", "Closing"});
		limit(kernelSize, 1, 31, true);
		enumeration(shape, {"Rectangle", "Ellipse", "Cross"});
		limit(iterations, 1, 20);
		// Fills the guarded copy at once, so process starts from the parameters' values.
		refreshSettings();
	}

	MorphologicalOperationsAlgorithm::~MorphologicalOperationsAlgorithm() = default;

	void MorphologicalOperationsAlgorithm::refreshSettings()
	{
		std::lock_guard<std::mutex> lock(m_settingsMutex);
		m_settings = Settings{operation.value(), kernelSize.value(), shape.value(), iterations.value()};
	}

	MorphologicalOperationsAlgorithm::Settings MorphologicalOperationsAlgorithm::settings() const
	{
		// Returned by value under the lock, so one image is processed with one consistent set even
		// if the parameters change meanwhile.
		std::lock_guard<std::mutex> lock(m_settingsMutex);
		return m_settings;
	}

	std::shared_ptr<SharedImage> MorphologicalOperationsAlgorithm::process(const SharedImage& image, std::string& error) const
	{
		return apply(image, settings(), error);
	}

	std::shared_ptr<SharedImage> MorphologicalOperationsAlgorithm::apply(const SharedImage& image, const Settings& settings, std::string& error)
	{
		// Both tables are indexed by enum value, so their order has to follow Operation and Shape:
		// operation 2 (Opening) picks MORPH_OPEN. The range check must come before the lookups.
		static const int operations[] = {cv::MORPH_ERODE, cv::MORPH_DILATE, cv::MORPH_OPEN, cv::MORPH_CLOSE};
		static const int shapes[] = {cv::MORPH_RECT, cv::MORPH_ELLIPSE, cv::MORPH_CROSS};
		if (settings.operation < Erosion || settings.operation > Closing || settings.shape < Rectangle || settings.shape > Cross ||
			settings.kernelSize < 1 || settings.kernelSize % 2 == 0 || settings.iterations < 1)
		{
			error = "the operation, the element or the iterations are invalid";
			return nullptr;
		}
		const cv::Mat element = cv::getStructuringElement(shapes[settings.shape], cv::Size(settings.kernelSize, settings.kernelSize));
		const int op = operations[settings.operation];
		const int iterations = settings.iterations;
		// morphologyEx keeps size and pixel type, so the input's descriptor fits the result too.
		return OpenCvImage::mapSlices(image, image.descriptor(),
			[&element, op, iterations](const cv::Mat& source, cv::Mat& target) {
				// The anchor (-1, -1) is the element's centre, a real pixel only for odd sizes:
				// index 2 of 0 to 4 for size 5. Opening with 2 iterations runs erode, erode,
				// dilate, dilate.
				cv::morphologyEx(source, target, op, element, cv::Point(-1, -1), iterations);
			},
			error);
	}
}
