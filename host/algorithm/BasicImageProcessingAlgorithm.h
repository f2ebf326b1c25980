#pragma once

#include "host/algorithm/ImageOperationAlgorithm.h"

#include <mutex>

namespace Quellmar
{
	/// "Basic Processing": the intensities of an image scaled, shifted and, when asked, inverted.
	/// Registered by the host's algorithm factory as "Host.BasicProcessing" with the menu path
	/// "Filters;Basic Processing", for one image set; the stream executor runs it frame by frame.
	///
	/// Each value becomes value * "scale" + "offset", rounded and saturated to the image's pixel
	/// type (OpenCV's `convertTo`). With "invert" the result is then mirrored within its range:
	/// integer types within the type's range (OpenCV's `bitwise_not`: 255 - v for 8-bit unsigned
	/// values, -1 - v for signed ones), floating-point images within the image's own smallest and
	/// largest value (min + max - v). Every pixel type OpenCV takes (not 32-bit unsigned or half
	/// float) with 1 to 4 channels; volumes slice by slice.
	///
	/// Configuration: "scale" (double, -1000 to 1000, default 1), "offset" (double, -1e9 to 1e9,
	/// default 0), "invert" (bool, default false).
	class BasicImageProcessingAlgorithm : public ImageOperationAlgorithm
	{
	public:
		struct Settings
		{
			double scale = 1.0;
			double offset = 0.0;
			bool invert = false;
		};

		explicit BasicImageProcessingAlgorithm(SharedImageSet* input = nullptr);
		~BasicImageProcessingAlgorithm() override;

		static bool createCompatible(const DataList& data, Algorithm** out) { return createFor<BasicImageProcessingAlgorithm>(data, out); }

		std::shared_ptr<SharedImage> process(const SharedImage& image, std::string& error) const override;

		/// The settings the processing threads use.
		Settings settings() const;

		/// The operation on one image with the given settings; null with the reason in `error`.
		static std::shared_ptr<SharedImage> apply(const SharedImage& image, const Settings& settings, std::string& error);

		Parameter<double> scale{"scale", 1.0, this};
		Parameter<double> offset{"offset", 0.0, this};
		Parameter<bool> invert{"invert", false, this};

	protected:
		void refreshSettings() override;

	private:
		mutable std::mutex m_settingsMutex;
		Settings m_settings;
	};
}
