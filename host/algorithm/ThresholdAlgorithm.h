#pragma once

#include "host/algorithm/ImageOperationAlgorithm.h"

#include <atomic>
#include <memory>

namespace Quellmar
{
	/// The host's binary threshold of unsigned 8-bit images: every sample at or above "threshold"
	/// becomes 255, every other sample 0 (each channel on its own). Registered by the host's
	/// algorithm factory as "Host.Threshold" with the menu path "Filters;Threshold", for one
	/// image set. Run as a whole or frame by frame as every `ImageOperationAlgorithm`; the set
	/// `compute` makes is named "<input> (threshold)" and is a label map. Images of other pixel
	/// types give no result.
	///
	/// Configuration: "threshold" (int, 0 to 255, default 128). A value outside that range is
	/// refused with a warning and the previous value kept.
	class ThresholdAlgorithm : public ImageOperationAlgorithm
	{
	public:
		/// `input` is the set `compute` works on (not owned; may be null for frame-by-frame use).
		explicit ThresholdAlgorithm(SharedImageSet* input = nullptr);
		~ThresholdAlgorithm() override;

		/// True for exactly one image set; creates the algorithm for it when `out` is not null.
		static bool createCompatible(const DataList& data, Algorithm** out) { return createFor<ThresholdAlgorithm>(data, out); }

		std::shared_ptr<SharedImage> process(const SharedImage& image, std::string& error) const override;

		/// The threshold as the processing threads see it.
		int thresholdValue() const { return m_thresholdValue.load(); }

		/// Thresholds one unsigned 8-bit image; null for an empty image or another pixel type.
		static std::shared_ptr<SharedImage> thresholdImage(const SharedImage& image, int level);

		Parameter<int> threshold{"threshold", 128, this};

	protected:
		void refreshSettings() override;
		Data::Modality outputModality(const SharedImageSet& input) const override;

	private:
		std::atomic<int> m_thresholdValue{128};
	};
}
