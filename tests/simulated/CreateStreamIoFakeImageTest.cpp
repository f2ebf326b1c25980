// The IO algorithm that creates the simulated image stream: registration, flags, statuses and the
// one-time hand-over of the stream.
#include "host/core/DataList.h"
#include "host/core/OwningDataList.h"
#include "host/core/Properties.h"
#include "plugin/StreamAlgorithmFactory.h"
#include "simulated/CreateStreamIoFakeImage.h"

#include "SimulatedTestUtils.h"

#include <gtest/gtest.h>

using namespace Quellmar;

namespace CreateStreamIoFakeImageTests
{
	// For the tests that compute a stream; the registration test does without the GL fixture.
	class CreateStreamIoFakeImageGl : public Quellmar::Test::GlTest
	{
	};

	// Gives null both before compute(), when there is no stream, and for a stream of another type.
	// The pointer is borrowed, not owned by the caller.
	FakeImageStream* fakeStream(CreateStreamIoFakeImage& algorithm) { return dynamic_cast<FakeImageStream*>(algorithm.stream()); }
}
using namespace CreateStreamIoFakeImageTests;

TEST(CreateStreamIoFakeImage, RegisteredForAnEmptySelection)
{
	StreamAlgorithmFactory factory;
	const AlgorithmFactory::Descriptor* descriptor = factory.algorithmDescriptor("IO;Streaming;Fake Image Stream", false);
	ASSERT_NE(descriptor, nullptr);
	EXPECT_EQ(descriptor->id, "Stream.CreateStreamIoFakeImage");
	EXPECT_TRUE(descriptor->io);
	EXPECT_EQ(factory.algorithmId<CreateStreamIoFakeImage>(), "Stream.CreateStreamIoFakeImage");
	EXPECT_TRUE(descriptor->compatible(DataList()));
	// Any stream will do as a non-empty selection: the descriptor must reject it, and creating the
	// algorithm by its ID must then give nothing rather than ignore the input.
	FakeImageStream other(4, 4, 1, 1);
	EXPECT_FALSE(descriptor->compatible(DataList{&other}));
	EXPECT_FALSE(factory.instantiateIoAlgorithm("Stream.CreateStreamIoFakeImage", DataList{&other}));
	auto algorithm = factory.instantiateIoAlgorithm("Stream.CreateStreamIoFakeImage", DataList());
	ASSERT_TRUE(algorithm);
	EXPECT_NE(dynamic_cast<CreateStreamIoFakeImage*>(algorithm.get()), nullptr);
}

TEST_F(CreateStreamIoFakeImageGl, ComputeGivesARunningStreamOnce)
{
	CreateStreamIoFakeImage algorithm;
	EXPECT_EQ(algorithm.stream(), nullptr);
	// Nothing is configured, so the defaults apply: the stream is both opened and started.
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), 0);
	FakeImageStream* stream = fakeStream(algorithm);
	ASSERT_NE(stream, nullptr);
	EXPECT_EQ(stream->currentState(), Stream::Running);
	const ImageDescriptor d = stream->descriptor();
	EXPECT_EQ(d.width, 100);
	EXPECT_EQ(d.height, 100);
	EXPECT_EQ(d.slices, 1);
	EXPECT_EQ(d.channels, 1);
	EXPECT_EQ(d.pixelType, PixelTypes::UByte);

	OwningDataList output = algorithm.takeOutput();
	ASSERT_EQ(output.size(), 1u);
	// Comparing addresses shows that the very stream seen through stream() is handed over, not a
	// copy. `output` owns it from here on.
	EXPECT_EQ(output.get(0), stream);
	EXPECT_EQ(algorithm.takeOutput().size(), 0u);
}

TEST_F(CreateStreamIoFakeImageGl, FlagsAndStoredConfiguration)
{
	// "open" wins over "autoOpen"; "start" false opens without starting; the rest reaches the stream.
	CreateStreamIoFakeImage algorithm;
	Properties block;
	block.setParam("open", true);
	block.setParam("autoOpen", false);
	block.setParam("start", false);
	block.setParam("fps", 12.0);
	block.setParam("numImages", 2);
	algorithm.configure(&block);
	EXPECT_TRUE(algorithm.openFlag());
	EXPECT_FALSE(algorithm.startFlag());

	Properties stored;
	algorithm.configuration(&stored);
	// Starts as true so that the false found below must have come from the stored configuration.
	bool start = true;
	EXPECT_TRUE(stored.param("start", start));
	EXPECT_FALSE(start);

	algorithm.compute();
	EXPECT_EQ(algorithm.status(), 0);
	FakeImageStream* stream = fakeStream(algorithm);
	ASSERT_NE(stream, nullptr);
	EXPECT_EQ(stream->currentState(), Stream::Open);
	EXPECT_EQ(stream->fps.value(), 12.0);
	EXPECT_EQ(stream->numImages(), 2);
	Properties fromStream;
	// Once a stream exists the configuration comes from the stream: its own parameters such as
	// "numImages" appear, and the algorithm's "start" flag, stored before compute(), is gone.
	algorithm.configuration(&fromStream);
	EXPECT_FALSE(fromStream.hasParam("start"));
	EXPECT_TRUE(fromStream.hasParam("numImages"));

	// "connect" false: a new stream is neither opened nor started, and the status is 0.
	Properties closed;
	// Only "connect" is set, yet it must override the "open" flag left true by the first block.
	// The earlier stream was Open, so Closed cannot be its leftover state.
	closed.setParam("connect", false);
	algorithm.configure(&closed);
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), 0);
	// The stream is fetched again because `stream` still holds the pointer from the first
	// compute().
	ASSERT_NE(fakeStream(algorithm), nullptr);
	EXPECT_EQ(fakeStream(algorithm)->currentState(), Stream::Closed);
}
