#pragma once

#include "simulated/FakeTrackingStream.h"
#include "stream/ImageStream.h"

#include "support/PassiveStream.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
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

	/// A row of a table over streams with a worker and without one: its name, the kind of stream
	/// (`makeStreamWithOrWithoutWorker`) and the state whose slot the row acts in.
	struct WorkerRow
	{
		std::string name;
		bool worker;
		Stream::State at;
	};

	inline std::ostream& operator<<(std::ostream& out, const WorkerRow& row) { return out << row.name; }

	/// The row's name, for `INSTANTIATE_TEST_SUITE_P`.
	inline std::string workerRowName(const ::testing::TestParamInfo<WorkerRow>& info) { return info.param.name; }
}
