#pragma once

#include "processing/CreateStreamIoAlgorithm.h"
#include "simulated/FakePolyDataStream.h"

namespace Quellmar
{
	/// The IO algorithm "IO;Streaming;Fake PolyData Stream" (identifier "CreateStreamIoFakePolyData"):
	/// creates a simulated poly-data stream (it names itself), configures it with the stored block,
	/// opens and starts it. It has no controller of its own.
	using CreateStreamIoFakePolyData = CreateStreamIoAlgorithm<FakePolyDataStream, true, true>;

	extern template class CreateStreamIoAlgorithm<FakePolyDataStream, true, true>;
}
