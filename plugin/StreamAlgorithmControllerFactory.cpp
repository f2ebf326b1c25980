#include "plugin/StreamAlgorithmControllerFactory.h"

namespace Quellmar
{
	StreamAlgorithmControllerFactory::StreamAlgorithmControllerFactory()
		: AlgorithmControllerFactory("Stream", true)
	{
	}

	AlgorithmController* StreamAlgorithmControllerFactory::create(Algorithm* /*algorithm*/) const { return nullptr; }
}
