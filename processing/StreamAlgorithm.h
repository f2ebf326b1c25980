#pragma once

#include "host/algorithm/Algorithm.h"
#include "processing/StreamAlgorithmBase.h"

namespace Quellmar
{
	/// A host algorithm that produces a live stream (see `StreamAlgorithmBase`).
	///
	/// Both bases declare `takeOutput`; a concrete subclass overrides the host's (the one the host
	/// calls), usually by returning `StreamAlgorithmBase::takeOutput()`.
	class StreamAlgorithm
		: public StreamAlgorithmBase
		, public Algorithm
	{
	public:
		StreamAlgorithm();
		~StreamAlgorithm() override;
	};
}
