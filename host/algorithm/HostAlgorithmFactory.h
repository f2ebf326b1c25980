#pragma once

#include "host/algorithm/AlgorithmFactory.h"

namespace Quellmar
{
	/// The host's own algorithms, category "Host": "Host.Threshold" ("Filters;Threshold",
	/// `ThresholdAlgorithm`). The host registers this factory before it loads any plug-in (see
	/// `registerHostFactories`), so its identifiers and names are found first.
	class HostAlgorithmFactory : public AlgorithmFactory
	{
	public:
		HostAlgorithmFactory();
		~HostAlgorithmFactory() override;
	};
}
