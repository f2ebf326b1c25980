#pragma once

#include "processing/CreateStreamIoAlgorithm.h"
#include "simulated/FakeImageStream.h"

#include <memory>

namespace Quellmar
{
	/// The simulated image stream made by its IO algorithm: 100 x 100, one slice, one channel.
	template <>
	struct CreateStreamTraits<FakeImageStream>
	{
		static std::unique_ptr<FakeImageStream> create() { return std::make_unique<FakeImageStream>(100, 100, 1, 1); }
	};

	/// The IO algorithm "IO;Streaming;Fake Image Stream" (identifier "CreateStreamIoFakeImage"):
	/// creates a simulated image stream, configures it with the stored block, opens and starts it.
	/// Include this header wherever the algorithm type is used, so that the stream is made as above.
	using CreateStreamIoFakeImage = CreateStreamIoAlgorithm<FakeImageStream, true, true>;

	extern template class CreateStreamIoAlgorithm<FakeImageStream, true, true>;
}
