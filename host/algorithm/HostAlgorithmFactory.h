#pragma once

#include "host/algorithm/AlgorithmFactory.h"

namespace Quellmar
{
	/// The host's own algorithms, category "Host", each for one image set and each also run frame by
	/// frame (`SequentialImageProcessor`, as the stream executor does):
	/// - "Host.Threshold" ("Filters;Threshold", `ThresholdAlgorithm`),
	/// - "Host.BasicProcessing" ("Filters;Basic Processing", `BasicImageProcessingAlgorithm`),
	/// - "Host.ImageResampling" ("Filters;Image Resampling", `ImageResamplingAlgorithm`),
	/// - "Host.OperationsSequence" ("Filters;Operations Sequence", `OperationsSequenceAlgorithm`),
	/// - "Host.CommonFilters" ("Filters;Common Filters", `CommonFiltersAlgorithm`),
	/// - "Host.MorphologicalOperations" ("Filters;Morphological Operations",
	///   `MorphologicalOperationsAlgorithm`).
	///
	/// The host registers this factory before it loads any plug-in (see `registerHostFactories`),
	/// so its identifiers and names are found first.
	class HostAlgorithmFactory : public AlgorithmFactory
	{
	public:
		HostAlgorithmFactory();
		~HostAlgorithmFactory() override;
	};
}
