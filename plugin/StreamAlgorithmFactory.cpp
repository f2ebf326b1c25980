#include "plugin/StreamAlgorithmFactory.h"

namespace Quellmar
{
	StreamAlgorithmFactory::StreamAlgorithmFactory()
		: AlgorithmFactory("Stream", true)
	{
		// The display handlers, algorithms and data components of the catalogue are registered
		// here, in catalogue order, by the parts that provide them.
	}
}
