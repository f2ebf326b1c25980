/*
 * Sets up the host's IO base as an input without location.
 */
#include "processing/StreamIoAlgorithm.h"

namespace Quellmar
{
	StreamIoAlgorithm::StreamIoAlgorithm()
		: StreamAlgorithmBase()
		, IoAlgorithm(IoAlgorithm::Input, IoAlgorithm::LocationNone)
	{
	}

	StreamIoAlgorithm::~StreamIoAlgorithm() = default;
}
