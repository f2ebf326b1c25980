#pragma once

#include "simulated/FakeTrackingStream.h"
#include "stream/ImageStream.h"

#include "support/PassiveStream.h"

#include <memory>
#include <string>

namespace Quellmar::Test
{
	/// A stream whose transitions run on its worker (a simulated tracking stream with one device, at
	/// 200 Hz) or, without a worker, on the requesting thread (a passive image stream named `name`).
	inline std::unique_ptr<Stream> makeStreamWithOrWithoutWorker(bool worker, const std::string& name)
	{
		if (!worker)
			return std::make_unique<PassiveStream<ImageStream>>(name);
		auto stream = std::make_unique<FakeTrackingStream>("tracker");
		stream->fps.setValue(200.0);
		stream->addDevice(FakeTrackingStream::OscillatingDevice::createDefault());
		return stream;
	}
}
