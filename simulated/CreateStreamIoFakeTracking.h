#pragma once

#include "processing/CreateStreamIoAlgorithm.h"
#include "simulated/FakeTrackingStream.h"

#include <memory>

namespace Quellmar
{
	/// The simulated tracking stream made by its IO algorithm, named "Fake Tracking Stream".
	template <>
	struct CreateStreamTraits<FakeTrackingStream>
	{
		static std::unique_ptr<FakeTrackingStream> create() { return std::make_unique<FakeTrackingStream>("Fake Tracking Stream"); }
	};

	/// The IO algorithm "IO;Streaming;Fake Tracking Stream" (identifier "CreateStreamIoFakeTracking"):
	/// creates a simulated tracking stream, configures it with the stored block, opens and starts it.
	/// Include this header wherever the algorithm type is used, so that the stream is made as above.
	using CreateStreamIoFakeTracking = CreateStreamIoAlgorithm<FakeTrackingStream, true, true>;

	extern template class CreateStreamIoAlgorithm<FakeTrackingStream, true, true>;
}
