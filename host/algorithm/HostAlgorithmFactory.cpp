#include "host/algorithm/HostAlgorithmFactory.h"

#include "host/algorithm/ThresholdAlgorithm.h"

namespace Quellmar
{
	HostAlgorithmFactory::HostAlgorithmFactory()
		: AlgorithmFactory("Host", true)
	{
		registerAlgorithm<ThresholdAlgorithm>("Threshold", "Filters;Threshold");
	}

	HostAlgorithmFactory::~HostAlgorithmFactory() = default;
}
