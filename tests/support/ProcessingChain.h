#pragma once

#include "processing/BasicProcessingStream.h"
#include "simulated/FakeImageStream.h"
#include "stream/Stream.h"

#include <memory>

namespace Quellmar::Test
{
	/// A simulated image stream and the processing streams fed by it (declared first: destroyed
	/// after them).
	struct ProcessingChain
	{
		std::unique_ptr<FakeImageStream> source;
		std::unique_ptr<Stream> middle;
		std::unique_ptr<Stream> stream;
	};

	/// A small simulated image stream whose records come often.
	inline std::unique_ptr<FakeImageStream> fastFakeImages()
	{
		auto stream = std::make_unique<FakeImageStream>(32, 32, 1, 1);
		stream->fps.setValue(200.0);
		return stream;
	}

	/// `stream` processes the simulated stream; with `chained`, it processes a processing stream
	/// (`middle`) over it, so that requests pass along the chain.
	inline ProcessingChain processingOverFakeImages(bool chained)
	{
		ProcessingChain c;
		c.source = fastFakeImages();
		ImageStream* input = c.source.get();
		if (chained)
		{
			c.middle = std::make_unique<BasicProcessingStream>(input);
			input = static_cast<ImageStream*>(c.middle.get());
		}
		c.stream = std::make_unique<BasicProcessingStream>(input);
		return c;
	}
}
