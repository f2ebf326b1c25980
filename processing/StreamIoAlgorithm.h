#pragma once

#include "host/algorithm/IoAlgorithm.h"
#include "processing/StreamAlgorithmBase.h"

namespace Quellmar
{
	/// A host IO algorithm that creates a live stream out of nothing (see `StreamAlgorithmBase`).
	/// Constructed as an input algorithm that needs no location.
	///
	/// Both bases declare `takeOutput`; a concrete subclass overrides the host's (the one the host
	/// calls), usually by returning `StreamAlgorithmBase::takeOutput()`.
	class StreamIoAlgorithm
		: public StreamAlgorithmBase
		, public IoAlgorithm
	{
	public:
		StreamIoAlgorithm();
		~StreamIoAlgorithm() override;
	};
}
