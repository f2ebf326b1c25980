/*
 * Constructs the two bases and adds no state of its own.
 */
#include "processing/StreamAlgorithm.h"

namespace Quellmar
{
	StreamAlgorithm::StreamAlgorithm()
		: StreamAlgorithmBase()
		, Algorithm()
	{
	}

	StreamAlgorithm::~StreamAlgorithm() = default;
}
