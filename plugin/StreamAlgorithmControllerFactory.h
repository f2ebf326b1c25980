#pragma once

#include "host/algorithm/AlgorithmControllerFactory.h"

namespace Quellmar
{
	/// The plug-in's controller factory, category "Stream": the panels of its algorithms and its
	/// data controllers. The plug-in's start-up builds it once and hands it to the host.
	class StreamAlgorithmControllerFactory : public AlgorithmControllerFactory
	{
	public:
		StreamAlgorithmControllerFactory();

		/// The panel of an algorithm of the plug-in, owned by the caller; null when it has none.
		AlgorithmController* create(Algorithm* algorithm) const override;
	};
}
