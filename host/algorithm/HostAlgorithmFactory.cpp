/*
 * Registers the host's built-in image algorithms under the category "Host" when the factory is
 * constructed. Each entry pairs a short identifier with a menu path whose segments are separated
 * by semicolons.
 */
#include "host/algorithm/HostAlgorithmFactory.h"

#include "host/algorithm/BasicImageProcessingAlgorithm.h"
#include "host/algorithm/CommonFiltersAlgorithm.h"
#include "host/algorithm/ImageResamplingAlgorithm.h"
#include "host/algorithm/MorphologicalOperationsAlgorithm.h"
#include "host/algorithm/OperationsSequenceAlgorithm.h"
#include "host/algorithm/ThresholdAlgorithm.h"

namespace Quellmar
{
	HostAlgorithmFactory::HostAlgorithmFactory()
		: AlgorithmFactory("Host", true)
	{
		// The last path segment doubles as the display name by which the registry can find an
		// algorithm, so "Filters;Basic Processing" is also found as "Basic Processing". Changing a
		// segment or an identifier breaks lookups by names that callers have stored.
		registerAlgorithm<ThresholdAlgorithm>("Threshold", "Filters;Threshold");
		// The per-frame algorithms the stream executor's panel offers by these display names.
		registerAlgorithm<BasicImageProcessingAlgorithm>("BasicProcessing", "Filters;Basic Processing");
		registerAlgorithm<ImageResamplingAlgorithm>("ImageResampling", "Filters;Image Resampling");
		registerAlgorithm<OperationsSequenceAlgorithm>("OperationsSequence", "Filters;Operations Sequence");
		registerAlgorithm<CommonFiltersAlgorithm>("CommonFilters", "Filters;Common Filters");
		registerAlgorithm<MorphologicalOperationsAlgorithm>("MorphologicalOperations", "Filters;Morphological Operations");
	}

	HostAlgorithmFactory::~HostAlgorithmFactory() = default;
}
