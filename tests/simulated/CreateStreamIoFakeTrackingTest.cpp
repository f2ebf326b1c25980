// The IO algorithm that creates the simulated tracking stream: registration at its place, the
// stream it makes, and the stored configuration given to every new stream.
#include "host/core/DataList.h"
#include "host/core/OwningDataList.h"
#include "host/core/Properties.h"
#include "plugin/StreamAlgorithmFactory.h"
#include "simulated/CreateStreamIoFakeTracking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace Quellmar;

namespace CreateStreamIoFakeTrackingTests
{
	// The cast gives null both when the algorithm has no stream and when its stream is of another
	// type, so the result is asserted before it is used.
	FakeTrackingStream* fakeStream(CreateStreamIoFakeTracking& algorithm) { return dynamic_cast<FakeTrackingStream*>(algorithm.stream()); }
}
using namespace CreateStreamIoFakeTrackingTests;

TEST(CreateStreamIoFakeTracking, RegisteredForAnEmptySelectionAtItsPlace)
{
	StreamAlgorithmFactory factory;
	const AlgorithmFactory::Descriptor* descriptor = factory.algorithmDescriptor("IO;Streaming;Fake Tracking Stream", false);
	ASSERT_NE(descriptor, nullptr);
	EXPECT_EQ(descriptor->id, "Stream.CreateStreamIoFakeTracking");
	EXPECT_TRUE(descriptor->io);
	EXPECT_EQ(factory.algorithmId<CreateStreamIoFakeTracking>(), "Stream.CreateStreamIoFakeTracking");
	EXPECT_TRUE(descriptor->compatible(DataList()));
	FakeTrackingStream other("other");
	// One selected item is enough to refuse the algorithm, even a stream of the very type it
	// creates.
	EXPECT_FALSE(descriptor->compatible(DataList{&other}));

	const auto all = factory.algorithmDescriptors();
	// An id that is not in the list gives all.size(), the position behind the last entry.
	const auto position = [&](const std::string& id) { return std::find_if(all.begin(), all.end(), [&](const auto* d) { return d->id == id; }) - all.begin(); };
	EXPECT_EQ(position("Stream.CreateStreamIoFakeImage") + 1, position("Stream.CreateStreamIoFakeTracking"));

	auto algorithm = factory.instantiateIoAlgorithm("Stream.CreateStreamIoFakeTracking", DataList());
	ASSERT_TRUE(algorithm);
	EXPECT_NE(dynamic_cast<CreateStreamIoFakeTracking*>(algorithm.get()), nullptr);
}

TEST(CreateStreamIoFakeTracking, ComputeGivesARunningStreamOnceWithTheStoredConfiguration)
{
	CreateStreamIoFakeTracking algorithm;
	Properties block;
	// The block is stored before compute() runs, because the stream is made there. The rate and
	// the one device named "Fixed" must both arrive in it.
	block.setParam("fps", 45.0);
	block.addSubProperties("Devices")->addSubProperties("ConstantDevice")->setParam("name", std::string("Fixed"));
	algorithm.configure(&block);
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), 0);
	FakeTrackingStream* stream = fakeStream(algorithm);
	ASSERT_NE(stream, nullptr);
	EXPECT_EQ(stream->name(), "Fake Tracking Stream");
	EXPECT_EQ(stream->currentState(), Stream::Running);
	EXPECT_EQ(stream->fps.value(), 45.0);
	ASSERT_EQ(stream->instruments().size(), 1u);
	EXPECT_EQ(stream->instruments()[0].id.name(), "Fixed");

	Properties written;
	algorithm.configuration(&written);
	ASSERT_TRUE(written.subProperties("Devices"));
	// Still one device: writing the configuration back neither loses nor doubles the configured
	// one.
	EXPECT_EQ(written.subProperties("Devices")->subPropertiesCount(), 1);

	OwningDataList output = algorithm.takeOutput();
	ASSERT_EQ(output.size(), 1u);
	EXPECT_EQ(output.get(0), stream);
	// The first takeOutput() hands the stream over, so a second call has nothing left to give.
	EXPECT_EQ(algorithm.takeOutput().size(), 0u);
	// The get() waits until closing is finished, while output is still in scope.
	stream->closeAsync().get();
}
