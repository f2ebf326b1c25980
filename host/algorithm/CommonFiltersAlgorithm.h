#pragma once

#include "host/algorithm/ImageOperationAlgorithm.h"

#include <mutex>

namespace Quellmar
{
	/// "Common Filters": an image smoothed by a Gaussian, median or box (mean) filter. Registered by
	/// the host's algorithm factory as "Host.CommonFilters" with the menu path "Filters;Common
	/// Filters", for one image set; the stream executor runs it frame by frame.
	///
	/// The filters are OpenCV's (`GaussianBlur`, `medianBlur`, `blur`) over a square window of
	/// "kernelSize" pixels, with the border reflected; volumes are filtered slice by slice. A
	/// window of 1 copies the image. OpenCV's limits apply: the median takes 8-bit, 16-bit
	/// unsigned and 32-bit float images up to a window of 5 and only 8-bit images beyond it;
	/// other images give no result, with OpenCV's reason.
	///
	/// Configuration: "filter" (int: 0 Gaussian, 1 median, 2 box; default 0), "kernelSize" (odd
	/// int, 1 to 31, default 5), "sigma" (double, 0 to 100, default 0: derived from the window;
	/// Gaussian only).
	class CommonFiltersAlgorithm : public ImageOperationAlgorithm
	{
	public:
		enum Filter
		{
			Gaussian = 0,
			Median = 1,
			Box = 2
		};

		struct Settings
		{
			int filter = Gaussian;
			int kernelSize = 5;
			double sigma = 0.0;
		};

		explicit CommonFiltersAlgorithm(SharedImageSet* input = nullptr);
		~CommonFiltersAlgorithm() override;

		static bool createCompatible(const DataList& data, Algorithm** out) { return createFor<CommonFiltersAlgorithm>(data, out); }

		std::shared_ptr<SharedImage> process(const SharedImage& image, std::string& error) const override;

		/// The settings the processing threads use.
		Settings settings() const;

		/// The operation on one image with the given settings; null with the reason in `error`.
		static std::shared_ptr<SharedImage> apply(const SharedImage& image, const Settings& settings, std::string& error);

		Parameter<int> filter{"filter", static_cast<int>(Gaussian), this};
		Parameter<int> kernelSize{"kernelSize", 5, this};
		Parameter<double> sigma{"sigma", 0.0, this};

	protected:
		void refreshSettings() override;

	private:
		mutable std::mutex m_settingsMutex;
		Settings m_settings;
	};
}
