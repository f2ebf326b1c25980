#pragma once

#include "host/algorithm/ImageOperationAlgorithm.h"

#include <mutex>

namespace Quellmar
{
	/// "Image Resampling": an image resized in its plane by a factor. Registered by the host's
	/// algorithm factory as "Host.ImageResampling" with the menu path "Filters;Image Resampling",
	/// for one image set; the stream executor runs it frame by frame.
	///
	/// The result has round(width * "factor") columns and round(height * "factor") rows (at least
	/// one each), sampled with OpenCV's `resize` and the chosen interpolation; volumes keep their
	/// slices and are resampled slice by slice. The spacing grows as the pixel count shrinks, so
	/// the image keeps its physical extent. Results beyond 1 GiB are refused.
	///
	/// Configuration: "factor" (double, 0.01 to 16, default 0.5), "interpolation" (int: 0 nearest
	/// neighbour, 1 linear, 2 cubic, 3 area; default 1).
	class ImageResamplingAlgorithm : public ImageOperationAlgorithm
	{
	public:
		enum Interpolation
		{
			Nearest = 0,
			Linear = 1,
			Cubic = 2,
			Area = 3
		};

		struct Settings
		{
			double factor = 0.5;
			int interpolation = Linear;
		};

		explicit ImageResamplingAlgorithm(SharedImageSet* input = nullptr);
		~ImageResamplingAlgorithm() override;

		static bool createCompatible(const DataList& data, Algorithm** out) { return createFor<ImageResamplingAlgorithm>(data, out); }

		std::shared_ptr<SharedImage> process(const SharedImage& image, std::string& error) const override;

		/// The settings the processing threads use.
		Settings settings() const;

		/// The operation on one image with the given settings; null with the reason in `error`.
		static std::shared_ptr<SharedImage> apply(const SharedImage& image, const Settings& settings, std::string& error);

		Parameter<double> factor{"factor", 0.5, this};
		Parameter<int> interpolation{"interpolation", static_cast<int>(Linear), this};

	protected:
		void refreshSettings() override;

	private:
		mutable std::mutex m_settingsMutex;
		Settings m_settings;
	};
}
