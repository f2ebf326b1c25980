#pragma once

#include "host/algorithm/ImageOperationAlgorithm.h"

#include <mutex>

namespace Quellmar
{
	/// "Morphological Operations": erosion, dilation, opening or closing of an image. Registered by
	/// the host's algorithm factory as "Host.MorphologicalOperations" with the menu path
	/// "Filters;Morphological Operations", for one image set; the stream executor runs it frame by
	/// frame.
	///
	/// OpenCV's `morphologyEx` with a structuring element of "kernelSize" pixels of the chosen
	/// shape (`getStructuringElement`), repeated "iterations" times, with OpenCV's default border
	/// (pixels beyond the image never win); volumes slice by slice. Takes 8-bit unsigned, 16-bit,
	/// 32-bit float and 64-bit float images (OpenCV's limits).
	///
	/// Configuration: "operation" (int: 0 erosion, 1 dilation, 2 opening, 3 closing; default 0),
	/// "kernelSize" (odd int, 1 to 31, default 3), "shape" (int: 0 rectangle, 1 ellipse, 2 cross;
	/// default 0), "iterations" (int, 1 to 20, default 1).
	class MorphologicalOperationsAlgorithm : public ImageOperationAlgorithm
	{
	public:
		enum Operation
		{
			Erosion = 0,
			Dilation = 1,
			Opening = 2,
			Closing = 3
		};

		enum Shape
		{
			Rectangle = 0,
			Ellipse = 1,
			Cross = 2
		};

		struct Settings
		{
			int operation = Erosion;
			int kernelSize = 3;
			int shape = Rectangle;
			int iterations = 1;
		};

		explicit MorphologicalOperationsAlgorithm(SharedImageSet* input = nullptr);
		~MorphologicalOperationsAlgorithm() override;

		static bool createCompatible(const DataList& data, Algorithm** out) { return createFor<MorphologicalOperationsAlgorithm>(data, out); }

		std::shared_ptr<SharedImage> process(const SharedImage& image, std::string& error) const override;

		/// The settings the processing threads use.
		Settings settings() const;

		/// The operation on one image with the given settings; null with the reason in `error`.
		static std::shared_ptr<SharedImage> apply(const SharedImage& image, const Settings& settings, std::string& error);

		Parameter<int> operation{"operation", static_cast<int>(Erosion), this};
		Parameter<int> kernelSize{"kernelSize", 3, this};
		Parameter<int> shape{"shape", static_cast<int>(Rectangle), this};
		Parameter<int> iterations{"iterations", 1, this};

	protected:
		void refreshSettings() override;

	private:
		mutable std::mutex m_settingsMutex;
		Settings m_settings;
	};
}
