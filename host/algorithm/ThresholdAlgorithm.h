#pragma once

#include "host/algorithm/Algorithm.h"
#include "host/algorithm/SequentialImageProcessor.h"
#include "host/core/Parameter.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace Quellmar
{
	class SharedImageSet;

	/// The host's binary threshold of unsigned 8-bit images: every sample at or above "threshold"
	/// becomes 255, every other sample 0 (each channel on its own). Registered by the host's
	/// algorithm factory as "Host.Threshold" with the menu path "Filters;Threshold", for one
	/// image set.
	///
	/// Run as a whole, `compute` thresholds every image of the input set into a new set, which
	/// `takeOutput` hands out. Run frame by frame (`SequentialImageProcessor`), `processImage`
	/// thresholds one image; images of other pixel types give no result (a warning, thinned out).
	///
	/// Configuration: "threshold" (int, 0 to 255, default 128). A value outside that range is
	/// refused with a warning and the previous value kept. The value is mirrored into an atomic,
	/// so `processImage` may run on a processing thread while the GUI thread configures.
	class ThresholdAlgorithm
		: public Algorithm
		, public SequentialImageProcessor
	{
	public:
		/// `input` is the set `compute` works on (not owned; may be null for frame-by-frame use).
		explicit ThresholdAlgorithm(SharedImageSet* input = nullptr);
		~ThresholdAlgorithm() override;

		/// True for exactly one image set; creates the algorithm for it when `out` is not null.
		static bool createCompatible(const DataList& data, Algorithm** out);

		void compute() override;
		OwningDataList takeOutput() override;
		void configure(const Properties* properties) override;

		Result processImage(SharedImage* image, const DataComponentList& components) override;
		void setSequentialMode(bool sequential) override;
		bool isSequentialMode() const { return m_sequential.load(); }

		/// The threshold as the processing threads see it.
		int thresholdValue() const { return m_thresholdValue.load(); }

		/// Thresholds one unsigned 8-bit image; null for an empty image or another pixel type.
		static std::shared_ptr<SharedImage> thresholdImage(const SharedImage& image, int level);

		Parameter<int> threshold{"threshold", 128, this};

	private:
		SharedImageSet* m_input = nullptr;
		std::unique_ptr<SharedImageSet> m_output;
		std::atomic<int> m_thresholdValue{128};
		std::atomic<bool> m_sequential{false};
		std::atomic<std::uint64_t> m_refusedImages{0};
	};
}
