/*
 * Runs an executor that takes frames from an input stream, passes each image frame through a host
 * algorithm chosen by name and emits the results on an output stream of its own. Most tests build
 * the same chain: a FrameSource emits into the executor, and a Collector records what arrives on
 * the output. By default frames are processed on a queue thread, so tests wait for a count before
 * reading results. With forceBlocking set, the result is there when the emit call returns.
 * CopyHooks::get() is shared state behind Test.Copy, used to count calls, hold a frame at a gate
 * or make the copy throw.
 */
#include "processing/StreamAlgorithmExecutor.h"

#include "ExecutorTestSupport.h"
#include "ExecutorFixture.h"

#include "host/algorithm/FactoryRegistry.h"
#include "host/algorithm/ThresholdAlgorithm.h"
#include "host/core/Properties.h"
#include "host/gl/Context.h"
#include "host/gl/ContextManager.h"
#include "simulated/FakeImageStream.h"
#include "stream/StreamTestStream.h"
#include "support/TrackingTestStream.h"
#include "support/HostRegistry.h"
#include "support/LogCapture.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <future>
#include <ostream>

using namespace Quellmar;
using namespace ExecutorTest;
using Quellmar::Test::LogCapture;
using Quellmar::Test::waitFor;

using StreamAlgorithmExecutor_ = ExecutorFixture;

// createCompatible is both a query and a factory, depending on its second argument. Each row goes
// through both forms, because a caller that asks first and creates later relies on the two answers
// agreeing.
TEST(StreamAlgorithmExecutorCompatibility, OneImageStreamOfAnyKindButFifteen)
{
	FrameSource imageStream;
	FrameSource volumeStream;
	// All three sources have the same C++ type and differ only in the kind they report, so the
	// rows show that the kind decides whether a stream is accepted.
	volumeStream.forcedKind = Data::Kind::VolumeStream;
	FrameSource otherStream;
	otherStream.forcedKind = Data::Kind::Other;
	Quellmar::Test::TestTrackingStream tracking;
	SharedImageSet set(byteImage(1));

	struct Row
	{
		const char* what;
		DataList data;
		bool compatible;
	};
	const std::vector<Row> rows = {
		{"one image stream", {&imageStream}, true},
		{"one volume stream", {&volumeStream}, true},
		{"one stream of stored kind 15", {&otherStream}, false},
		{"two image streams", {&imageStream, &volumeStream}, false},
		{"a tracking stream", {&tracking}, false},
		{"an image set", {&set}, false},
		{"nothing", {}, false},
	};
	for (const Row& row : rows)
	{
		// A null second argument only asks and creates nothing.
		EXPECT_EQ(StreamAlgorithmExecutor::createCompatible(row.data, nullptr), row.compatible) << row.what;
		Algorithm* created = nullptr;
		EXPECT_EQ(StreamAlgorithmExecutor::createCompatible(row.data, &created), row.compatible) << row.what;
		EXPECT_EQ(created != nullptr, row.compatible) << row.what;
		// Ownership is taken before the checks below, because a failing ASSERT_TRUE returns from
		// the test and would otherwise leak the executor.
		std::unique_ptr<Algorithm> owned(created);
		// In the refused rows the pointer is null, the cast gives null as well, and the block is
		// skipped.
		if (auto* executor = dynamic_cast<StreamAlgorithmExecutor*>(owned.get()))
		{
			EXPECT_EQ(executor->inputStream(), row.data[0]);
			EXPECT_EQ(executor->streamAlgorithmName(), "");
			EXPECT_FALSE(executor->streamAlgorithm());
			ASSERT_TRUE(executor->outputStream());
			// The output already has the input's kind before any frame has been processed. Later
			// the kind follows the results.
			EXPECT_EQ(executor->outputStream()->kind(), row.data[0]->kind());
			EXPECT_EQ(executor->outputStream()->name(), "");
		}
	}
}

// Pins the state of an executor that has an input but neither an algorithm name nor a frame. Saved
// configurations and panels depend on these defaults.
TEST_F(StreamAlgorithmExecutor_, DefaultsAndTheOutputStreamsShape)
{
	FrameSource input;
	StreamAlgorithmExecutor executor(&input);
	EXPECT_FALSE(executor.forceBlocking.value());
	EXPECT_FALSE(executor.processOnGpu.value());
	EXPECT_EQ(executor.queueSize.value(), 5);
	EXPECT_EQ(executor.stream(), executor.outputStream());
	EXPECT_TRUE(executor.isInputConnected());
	EXPECT_TRUE(executor.outputStream()->topDown());
	EXPECT_EQ(executor.outputStream()->inputStream(), &input);
	EXPECT_EQ(executor.dataGroup(), nullptr);

	// The three parameters carry no attributes; the configuration has the five keys.
	for (ParameterBase* p : executor.parameters())
		EXPECT_TRUE(p->attributes().empty()) << p->name();
	Properties p;
	executor.configuration(&p);
	// The variables start with values other than the expected ones, so a param call that reports
	// success without writing its target is noticed.
	bool blocking = true;
	bool gpu = true;
	int size = 0;
	std::string name = "x";
	EXPECT_TRUE(p.param("forceBlocking", blocking));
	EXPECT_TRUE(p.param("processOnGpu", gpu));
	EXPECT_TRUE(p.param("queueSize", size));
	EXPECT_TRUE(p.param("algorithmName", name));
	EXPECT_FALSE(blocking);
	EXPECT_FALSE(gpu);
	EXPECT_EQ(size, 5);
	EXPECT_EQ(name, "");
	// With no algorithm and no pending block there is nothing to write under algorithmConfig, so
	// the sub-block is absent rather than empty.
	EXPECT_EQ(p.subProperties("algorithmConfig"), nullptr);
}

// A missing name is treated differently on the two paths: a frame only sets the failed status and
// logs no warning, while a direct compute call also logs an error.
TEST_F(StreamAlgorithmExecutor_, FramesBeforeANameProduceNothing)
{
	LogCapture log;
	FrameSource input;
	StreamAlgorithmExecutor executor(&input);
	auto output = take(executor);
	Collector collector(*output);
	executor.forceBlocking = true;   // processed before emitSignal returns

	for (int i = 0; i < 3; ++i)
	{
		// The status is reset in each round, so StatusFailed must come from this frame and cannot
		// be left over from the one before.
		executor.setStatus(Algorithm::StatusUnknown);
		input.emitValue(10 + i);
		EXPECT_EQ(executor.status(), Algorithm::StatusFailed) << "frame " << i;
	}
	EXPECT_EQ(collector.count(), 0u);
	EXPECT_TRUE(log.atLeast(Log::Warning).empty()) << log.dump();

	executor.compute();
	EXPECT_EQ(executor.status(), Algorithm::StatusFailed);
	EXPECT_EQ(log.count(Log::Error, kCategory, "Algorithm name required to instantiate algorithm!"), 1) << log.dump();

	// Once a name is set, compute succeeds although no algorithm has been created yet. The message
	// count staying at 1 shows that this second call did not complain again.
	executor.setStreamAlgorithmName("Threshold");
	executor.compute();
	EXPECT_EQ(executor.status(), Algorithm::StatusSuccess);
	EXPECT_EQ(log.count("Algorithm name required to instantiate algorithm!"), 1);
}

// With the default threshold 200 becomes 255, while 50 and 100 become 0, so the default lies
// between 100 and 200. Each result must carry the two time stamps of the frame it was made from.
TEST_F(StreamAlgorithmExecutor_, TheHostThresholdProcessesEveryFrameWithItsTimeStamps)
{
	LogCapture log;
	FrameSource input;
	StreamAlgorithmExecutor executor(&input);
	auto output = take(executor);
	Collector collector(*output);
	executor.setStreamAlgorithmName("Threshold");

	// The first frame holds two images and the second holds one. Both images must come back in one
	// frame and in their order.
	input.emitImages({byteImage(200), byteImage(50)}, 1234, 5678);
	input.emitValue(100, 1235, 5679);
	// The results are produced on another thread, so both must have arrived before the frames and
	// the algorithm are looked at.
	ASSERT_TRUE(collector.waitForCount(2)) << log.dump();
	ASSERT_TRUE(settle(executor));

	const auto frames = collector.frames();
	ASSERT_EQ(frames.size(), 2u);
	ASSERT_EQ(frames[0]->size(), 2);
	EXPECT_EQ(firstByte(frames[0]->images()[0].get()), 255);
	EXPECT_EQ(firstByte(frames[0]->images()[1].get()), 0);
	EXPECT_EQ(frames[0]->timestampDevice(), 1234u);
	EXPECT_EQ(frames[0]->timestampArrival(), 5678u);
	// A result frame names the output as its stream, not the input it was computed from.
	EXPECT_EQ(frames[0]->stream(), output.get());
	EXPECT_EQ(firstByte(frames[1]->images()[0].get()), 0);
	EXPECT_EQ(frames[1]->timestampDevice(), 1235u);
	EXPECT_EQ(frames[1]->timestampArrival(), 5679u);
	EXPECT_NE(collector.thread(0), std::this_thread::get_id()) << "queued frames are processed on the queue thread";

	ASSERT_TRUE(executor.streamAlgorithm());
	EXPECT_EQ(executor.streamAlgorithm()->factoryInfo().id, "Host.Threshold");
	EXPECT_TRUE(dynamic_cast<ThresholdAlgorithm*>(executor.streamAlgorithm())->isSequentialMode());
	// Two frames with a single creation message show that the instance made for the first frame is
	// reused for the second.
	EXPECT_EQ(log.count(Log::Info, kCategory, "Created algorithm: Host.Threshold"), 1) << log.dump();
	EXPECT_EQ(executor.streamAlgorithmName(), "Threshold");
	EXPECT_EQ(output->kind(), Data::Kind::ImageStream);
}

// The names the executor's panel offers are host algorithms: each is created from the first
// frame and processes every frame.
TEST_F(StreamAlgorithmExecutor_, ThePanelsAlgorithmNamesAreHostAlgorithms)
{
	struct Row
	{
		const char* name;
		const char* id;
		int width;   // of the result of a 16 x 12 frame
	};
	// Only Image Resampling changes the size here: without any configuration it halves the width,
	// from 16 to 8. The other rows keep 16.
	const std::vector<Row> rows = {
		{"Basic Processing", "Host.BasicProcessing", 16},
		{"Image Resampling", "Host.ImageResampling", 8},
		{"Operations Sequence", "Host.OperationsSequence", 16},
		{"Common Filters", "Host.CommonFilters", 16},
		{"Morphological Operations", "Host.MorphologicalOperations", 16},
	};
	for (const Row& row : rows)
	{
		SCOPED_TRACE(row.name);
		// Log, source and executor are made anew for each row, so the expected count of one
		// creation message belongs to this row's algorithm alone.
		LogCapture log;
		FrameSource input;
		StreamAlgorithmExecutor executor(&input);
		auto output = take(executor);
		Collector collector(*output);
		executor.setStreamAlgorithmName(row.name);
		input.emitImages({byteImage(200, 16, 12)}, 1, 1);
		input.emitImages({byteImage(50, 16, 12)}, 2, 2);
		ASSERT_TRUE(collector.waitForCount(2)) << log.dump();
		ASSERT_TRUE(settle(executor));
		const auto frames = collector.frames();
		ASSERT_EQ(frames.size(), 2u);
		// The second frame is examined because it went through an algorithm that already existed,
		// not through the one-time creation path.
		ASSERT_EQ(frames[1]->size(), 1);
		EXPECT_EQ(frames[1]->images()[0]->width(), row.width);
		EXPECT_EQ(frames[1]->timestampDevice(), 2u);
		ASSERT_TRUE(executor.streamAlgorithm());
		EXPECT_EQ(executor.streamAlgorithm()->factoryInfo().id, row.id);
		EXPECT_EQ(log.count(Log::Info, kCategory, std::string("Created algorithm: ") + row.id), 1) << log.dump();
		EXPECT_TRUE(log.atLeast(Log::Warning).empty()) << log.dump();
	}
}

// Float images make Test.Copy return no result, while byte images are copied. Blocking mode makes
// the collector's count final as soon as emitImages returns, so a frame that yields nothing can be
// checked without waiting.
TEST_F(StreamAlgorithmExecutor_, ResultsThatYieldNoImageAndVolumeResults)
{
	FrameSource input;
	StreamAlgorithmExecutor executor(&input);
	auto output = take(executor);
	Collector collector(*output);
	executor.forceBlocking = true;
	executor.setStreamAlgorithmName("Test.Copy");

	// Every image without result: nothing; one of two: a one-image frame.
	input.emitImages({floatImage(1.f), floatImage(2.f)});
	EXPECT_EQ(collector.count(), 0u);
	input.emitImages({floatImage(1.f), byteImage(7)});
	ASSERT_EQ(collector.count(), 1u);
	EXPECT_EQ(collector.frames()[0]->size(), 1);
	EXPECT_EQ(firstByte(collector.frames()[0]->images()[0].get()), 7);

	// A result set of kind 2 (one volume) makes the output a volume stream.
	input.emitImages({byteImage(9, 8, 6, 4)});
	ASSERT_EQ(collector.count(), 2u);
	EXPECT_EQ(output->kind(), Data::Kind::VolumeStream);
	// The kind is set from each result and does not stick: two plain images turn the volume stream
	// back into an image stream.
	input.emitImages({byteImage(9), byteImage(9)});
	EXPECT_EQ(output->kind(), Data::Kind::ImageStream);
}

// Sends stream data that is not image data, image data without images, and a null pointer. None of
// them may reach the algorithm or cause it to be created, and none may be logged, even at info
// level.
TEST_F(StreamAlgorithmExecutor_, NonImageDataAndEmptyFramesAreIgnored)
{
	LogCapture log;
	FrameSource input;
	StreamAlgorithmExecutor executor(&input);
	executor.forceBlocking = true;
	executor.setStreamAlgorithmName("Test.Copy");
	input.signalNewData.emitSignal(std::make_shared<Quellmar::Test::TestStreamData>(&input, 3));
	input.signalNewData.emitSignal(std::make_shared<ImageStreamData>(&input));
	input.signalNewData.emitSignal(nullptr);
	EXPECT_EQ(CopyHooks::get().calls.load(), 0);
	EXPECT_FALSE(executor.streamAlgorithm()) << "the algorithm is made from the first image frame";
	EXPECT_TRUE(log.atLeast(Log::Info).empty()) << log.dump();
}

// A name that cannot be instantiated is cleared after the first frame. For an unknown name the
// input is disconnected too, so a running stream does not repeat the failed attempt and its error
// for every frame.
TEST_F(StreamAlgorithmExecutor_, ANameTheRegistryDoesNotKnowDisconnectsTheInput)
{
	LogCapture log;
	FrameSource input;
	StreamAlgorithmExecutor executor(&input);
	auto output = take(executor);
	Collector collector(*output);
	executor.forceBlocking = true;

	for (const char* name : {"No Such Algorithm", ""})
	{
		SCOPED_TRACE(name);
		log.clear();
		executor.setStreamAlgorithmName(name);
		// Setting a name reconnects the input, even when the name is empty. In the second round
		// this undoes the disconnection caused by the unknown name in the first.
		EXPECT_TRUE(executor.isInputConnected());
		input.emitValue(1);
		input.emitValue(2);
		EXPECT_EQ(executor.status(), Algorithm::StatusFailed);
		EXPECT_EQ(executor.streamAlgorithmName(), "");
		EXPECT_EQ(collector.count(), 0u);
	}
	// The unknown name: one error, and the input is no longer connected. The empty name: silent.
	executor.setStreamAlgorithmName("No Such Algorithm");
	log.clear();
	input.emitValue(1);
	// This frame no longer reaches the executor, which is why the error below is counted once and
	// not twice.
	input.emitValue(2);
	EXPECT_EQ(log.count(Log::Error, kCategory, "Could not factory-create algorithm No Such Algorithm"), 1) << log.dump();
	EXPECT_FALSE(executor.isInputConnected());

	// A new name starts over.
	executor.setStreamAlgorithmName("Host.Threshold");
	EXPECT_TRUE(executor.isInputConnected());
	input.emitValue(240);
	ASSERT_EQ(collector.count(), 1u);
	EXPECT_EQ(firstByte(collector.frames()[0]->images()[0].get()), 255);
	EXPECT_EQ(executor.streamAlgorithmName(), "Host.Threshold");
}

// The registry can create this algorithm, but the executor then finds that it lacks the sequential
// interface and discards it. Unlike an unknown name, this leaves the input connected.
TEST_F(StreamAlgorithmExecutor_, AnAlgorithmWithoutTheSequentialInterfaceIsRefusedOnce)
{
	LogCapture log;
	FrameSource input;
	StreamAlgorithmExecutor executor(&input);
	executor.forceBlocking = true;
	executor.setStreamAlgorithmName("Plain");
	// The first frame leads to the creation, the error and the cleared name. Frames 2 and 3 find
	// no name, so both messages stay at one.
	input.emitValue(1);
	input.emitValue(2);
	input.emitValue(3);
	EXPECT_EQ(log.count(Log::Info, kCategory, "Created algorithm: Test.Plain"), 1) << log.dump();
	EXPECT_EQ(log.count(Log::Error, kCategory,
				  "Algorithm Plain is not capable of processing images sequentially. Implement the SequentialImageProcessor interface."),
		1)
		<< log.dump();
	EXPECT_EQ(executor.streamAlgorithmName(), "");
	EXPECT_FALSE(executor.streamAlgorithm());
	EXPECT_EQ(executor.status(), Algorithm::StatusFailed);
	EXPECT_TRUE(executor.isInputConnected()) << "later frames still arrive and are skipped";
}

// The constructor can take over a ready algorithm instead of creating one from a name. Whether it
// becomes the processor depends on the sequential interface, but its name is recorded in both
// cases.
TEST_F(StreamAlgorithmExecutor_, AGivenAlgorithmIsUsedAndNamed)
{
	// Clears what earlier uses recorded, because sequentialModes is compared as a whole below.
	CopyHooks::get().reset();
	auto copy = FactoryRegistry::get().instantiateAlgorithm("Test.Copy", DataList{});
	EXPECT_FALSE(copy) << "the copy needs an image set";
	SharedImageSet set(byteImage(1));
	copy = FactoryRegistry::get().instantiateAlgorithm("Test.Copy", DataList{&set});
	ASSERT_TRUE(copy);
	// Ownership moves into the executor, so the address is kept here to recognise the same
	// instance afterwards.
	Algorithm* raw = copy.get();

	FrameSource input;
	StreamAlgorithmExecutor executor(&input, std::move(copy));
	EXPECT_EQ(executor.streamAlgorithm(), raw);
	EXPECT_TRUE(executor.hasProcessor());
	// The executor reports the algorithm's own name, Copy, and not the key Test.Copy that it was
	// created with.
	EXPECT_EQ(executor.streamAlgorithmName(), "Copy");
	// Exactly one entry, true: the constructor switches the algorithm to sequential mode once,
	// before any frame arrives.
	EXPECT_EQ(CopyHooks::get().sequentialModes, std::vector<bool>{true});

	// A non-sequential algorithm is kept but named; the first frame replaces it.
	auto plain = FactoryRegistry::get().instantiateAlgorithm("Test.Plain", DataList{&set});
	FrameSource other;
	StreamAlgorithmExecutor second(&other, std::move(plain));
	EXPECT_FALSE(second.hasProcessor());
	EXPECT_EQ(second.streamAlgorithmName(), "Plain");
	// compute succeeds because a name is present. It does not need a usable processor.
	second.compute();
	EXPECT_EQ(second.status(), Algorithm::StatusSuccess);
}

// Follows a configuration through its stages: held as a pending block while there is no algorithm,
// applied when the first frame creates one, then written back from the algorithm and loaded into a
// second executor.
TEST_F(StreamAlgorithmExecutor_, ConfigurationBeforeTheFirstFrameAndItsRoundTrip)
{
	FrameSource input;
	StreamAlgorithmExecutor executor(&input);
	auto output = take(executor);
	Collector collector(*output);

	Properties p;
	// Because blocking mode is part of the configuration, the emitValue calls below can be checked
	// at once, without waiting on the queue.
	p.setParam("forceBlocking", true);
	p.setParam("processOnGpu", false);
	p.setParam("queueSize", 3);
	p.setParam("algorithmName", std::string("Host.Threshold"));
	p.addSubProperties("algorithmConfig")->setParam("threshold", 40);
	executor.configure(&p);
	EXPECT_TRUE(executor.forceBlocking.value());
	EXPECT_EQ(executor.queueSize.value(), 3);

	// Before the first frame the pending block is written back as it was given.
	Properties before;
	executor.configuration(&before);
	std::string name;
	EXPECT_TRUE(before.param("algorithmName", name));
	EXPECT_EQ(name, "Host.Threshold");
	ASSERT_TRUE(before.subProperties("algorithmConfig"));
	int threshold = 0;
	EXPECT_TRUE(before.subProperties("algorithmConfig")->param("threshold", threshold));
	EXPECT_EQ(threshold, 40);

	input.emitValue(45);
	ASSERT_EQ(collector.count(), 1u);
	// With the default threshold even 100 gives 0, so 255 for an input of 45 can only come from
	// the pending block having been applied before this first frame was processed.
	EXPECT_EQ(firstByte(collector.frames()[0]->images()[0].get()), 255) << "45 is above the configured 40";
	EXPECT_EQ(dynamic_cast<ThresholdAlgorithm*>(executor.streamAlgorithm())->thresholdValue(), 40);

	// Afterwards the algorithm's own name and configuration are written.
	Properties after;
	executor.configuration(&after);
	EXPECT_TRUE(after.param("algorithmName", name));
	// The name written changes from the given Host.Threshold to the algorithm's own Threshold. The
	// restored executor below shows that this shorter name leads to the same algorithm.
	EXPECT_EQ(name, "Threshold");
	ASSERT_EQ(after.subPropertiesAll("algorithmConfig").size(), 1u);
	EXPECT_TRUE(after.subProperties("algorithmConfig")->param("threshold", threshold));
	EXPECT_EQ(threshold, 40);
	executor.configuration(&after);
	EXPECT_EQ(after.subPropertiesAll("algorithmConfig").size(), 1u) << "writing twice into one block keeps one sub-block";

	// The written configuration brings up the same processing in a new executor.
	FrameSource input2;
	StreamAlgorithmExecutor restored(&input2);
	auto output2 = take(restored);
	Collector collector2(*output2);
	restored.configure(&after);
	input2.emitValue(45);
	ASSERT_EQ(collector2.count(), 1u);
	EXPECT_EQ(firstByte(collector2.frames()[0]->images()[0].get()), 255);
	EXPECT_EQ(restored.streamAlgorithm()->factoryInfo().id, "Host.Threshold");
	Properties again;
	restored.configuration(&again);
	// Comparing whole blocks shows that saving, loading and saving again is stable, and that
	// nothing is added or lost on the way.
	EXPECT_EQ(again, after);
}

// configure compares the block's name with the executor's current name. If they match, the
// settings go straight to the running algorithm; if not, the name changes and the block is held
// back.
TEST_F(StreamAlgorithmExecutor_, ConfiguringTheRunningAlgorithmAppliesAtOnce)
{
	FrameSource input;
	StreamAlgorithmExecutor executor(&input);
	executor.forceBlocking = true;
	executor.setStreamAlgorithmName("Threshold");
	input.emitValue(1);
	// The pointer is kept to show that the steps below change this very instance and do not
	// replace it. It is valid only as long as the executor keeps the algorithm.
	auto* threshold = dynamic_cast<ThresholdAlgorithm*>(executor.streamAlgorithm());
	ASSERT_TRUE(threshold);

	Properties p;
	p.setParam("algorithmName", std::string("Threshold"));
	p.addSubProperties("algorithmConfig")->setParam("threshold", 7);
	executor.configure(&p);
	// The value is already in place here, although no frame was emitted after configure.
	EXPECT_EQ(threshold->thresholdValue(), 7);
	EXPECT_EQ(executor.streamAlgorithm(), threshold);

	// Another name keeps the running algorithm; its block waits (and is written as pending).
	Properties q;
	q.setParam("algorithmName", std::string("Test.Copy"));
	q.addSubProperties("algorithmConfig")->setParam("offset", 3);
	executor.configure(&q);
	EXPECT_EQ(executor.streamAlgorithm(), threshold);
	EXPECT_EQ(executor.streamAlgorithmName(), "Test.Copy");
	EXPECT_EQ(threshold->thresholdValue(), 7);

	// A block the algorithm refuses: its warning, the value kept. The first call renames back
	// (the block waits), the second finds the running algorithm under that name and applies it.
	LogCapture log;
	Properties bad;
	bad.setParam("algorithmName", std::string("Threshold"));
	bad.addSubProperties("algorithmConfig")->setParam("threshold", 300);
	executor.configure(&bad);
	// The current name is still Test.Copy at this call, so the block with 300 is only stored and
	// the algorithm has not seen it yet.
	EXPECT_EQ(log.count("Threshold must be between 0 and 255, not 300; it stays 7"), 0);
	executor.configure(&bad);
	EXPECT_EQ(threshold->thresholdValue(), 7);
	EXPECT_EQ(log.count(Log::Warning, "ThresholdAlgorithm", "Threshold must be between 0 and 255, not 300; it stays 7"), 1) << log.dump();
}

// Holds one frame inside the algorithm so that the number of waiting frames is known exactly, then
// changes the bound around it. When the queue is full, the oldest waiting frame gives way to the
// newest.
TEST_F(StreamAlgorithmExecutor_, QueueSizeBoundsTheWaitingFrames)
{
	LogCapture log;
	FrameSource input;
	StreamAlgorithmExecutor executor(&input);
	auto output = take(executor);
	Collector collector(*output);
	executor.setStreamAlgorithmName("Test.Copy");
	CopyHooks& hooks = CopyHooks::get();
	// While the gate is closed, Test.Copy does not return, so nothing leaves the queue behind the
	// test's back.
	hooks.close();

	executor.queueSize = 0;   // acts as 1
	input.emitValue(1);       // in flight, held at the gate
	// Frame 1 must have left the queue before more are emitted. If it were still waiting, it would
	// count against the bound and be the first one dropped.
	ASSERT_TRUE(hooks.waitReached(1));
	input.emitValue(2);
	input.emitValue(3);       // drops 2
	EXPECT_EQ(executor.droppedFrames(), 1u);
	EXPECT_EQ(log.count(Log::Warning, kCategory, "Processing falls behind the input stream; the oldest waiting frames are dropped (queue size 1)"), 1)
		<< log.dump();

	// A larger bound, then a smaller one while frames wait: the oldest go at once.
	executor.queueSize = 4;
	input.emitValue(4);
	input.emitValue(5);
	input.emitValue(6);
	// Frames 3, 4, 5 and 6 are waiting now, which just fits the bound of 4, so the count stays at
	// 1.
	EXPECT_EQ(executor.droppedFrames(), 1u);
	executor.queueSize = 2;   // the bound counts the waiting frames: 1 in flight | 5, 6 waiting
	// Lowering the bound from 4 to 2 drops frames 3 and 4 immediately, without a new frame
	// arriving: 1 + 2 = 3.
	EXPECT_EQ(executor.droppedFrames(), 3u);
	hooks.open();
	ASSERT_TRUE(collector.waitForCount(3));
	ASSERT_TRUE(settle(executor));
	std::vector<int> values;
	for (const auto& f : collector.frames())
		values.push_back(firstByte(f->images()[0].get()));
	// Frame 1 survives because it was in flight when the drops happened. The other two come out in
	// the order they were emitted.
	EXPECT_EQ(values, (std::vector<int>{1, 5, 6}));
}

// In blocking mode the algorithm and the output's receivers run on the thread that emits the input
// frame. The thread ids tell the two modes apart.
TEST_F(StreamAlgorithmExecutor_, BlockingModeReturnsAfterTheResultWasEmitted)
{
	FrameSource input;
	StreamAlgorithmExecutor executor(&input);
	auto output = take(executor);
	Collector collector(*output);
	executor.setStreamAlgorithmName("Test.Copy");
	executor.forceBlocking = true;
	for (int i = 0; i < 5; ++i)
	{
		input.emitValue(i);
		ASSERT_EQ(collector.count(), static_cast<std::size_t>(i + 1));
		EXPECT_EQ(collector.thread(static_cast<std::size_t>(i)), std::this_thread::get_id());
	}
	// The mode can be changed between frames and applies to the next one, so this result has to be
	// waited for.
	executor.forceBlocking = false;
	input.emitValue(9);
	ASSERT_TRUE(collector.waitForCount(6));
	EXPECT_NE(collector.thread(5), std::this_thread::get_id());
}

// An exception from the algorithm must not travel through the input's signal into the code that
// emitted the frame. It costs that one frame and leaves the executor working.
TEST_F(StreamAlgorithmExecutor_, AnExceptionInBlockingModeDropsTheFrame)
{
	LogCapture log;
	FrameSource input;
	StreamAlgorithmExecutor executor(&input);
	auto output = take(executor);
	Collector collector(*output);
	executor.setStreamAlgorithmName("Test.Copy");
	executor.forceBlocking = true;
	CopyHooks::get().throwing = true;
	EXPECT_NO_THROW(input.emitValue(1));
	EXPECT_NO_THROW(input.emitValue(2));
	EXPECT_EQ(collector.count(), 0u);
	EXPECT_EQ(log.count(Log::Error, kCategory, "Processing a frame failed, the frame is dropped: copy failed (1 failure(s) so far)"), 1) << log.dump();
	EXPECT_EQ(log.atLeast(Log::Error).size(), 1u) << "failures are thinned out";
	CopyHooks::get().throwing = false;
	// A normal frame after two failures still gives a result, so failing does not disconnect the
	// input or clear the name.
	input.emitValue(3);
	EXPECT_EQ(collector.count(), 1u);
}

TEST_F(StreamAlgorithmExecutor_, WaitUntilCompletedWaitsForTheFrameInFlight)
{
	FrameSource input;
	StreamAlgorithmExecutor executor(&input);
	executor.setStreamAlgorithmName("Test.Copy");
	CopyHooks& hooks = CopyHooks::get();
	hooks.close();
	input.emitValue(1);
	// Waits until the frame is really inside the algorithm. Without this, waitUntilCompleted would
	// be tested against a frame that might not have been started.
	ASSERT_TRUE(hooks.waitReached(1));
	// The call runs on a second thread because it blocks until the gate opens, and the gate is
	// opened from this one.
	auto waiting = std::async(std::launch::async, [&] { executor.waitUntilCompleted(); });
	EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
	hooks.open();
	EXPECT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// The executor owns its output until takeOutput hands it over. After that the stream outlives the
// executor and is deleted by whoever took it.
TEST_F(StreamAlgorithmExecutor_, TheOutputIsDeletedWithTheExecutorUnlessItWasTaken)
{
	FrameSource input;
	bool deleted = false;
	// Declared outside the inner scopes so that the connection is still held while the executor is
	// being destroyed.
	std::shared_ptr<SignalConnection> watch;
	{
		StreamAlgorithmExecutor executor(&input);
		watch = executor.outputStream()->signalDeleted.connect([&](const Data*) { deleted = true; });
	}
	EXPECT_TRUE(deleted);

	deleted = false;
	std::unique_ptr<Stream> output;
	{
		StreamAlgorithmExecutor executor(&input);
		watch = executor.outputStream()->signalDeleted.connect([&](const Data*) { deleted = true; });
		output = take(executor);
		EXPECT_TRUE(executor.isOutputTaken());
		// A second call returns an empty list, so two callers cannot both end up owning the
		// stream.
		EXPECT_TRUE(executor.takeOutput().empty()) << "handed out once";
	}
	EXPECT_FALSE(deleted);
	ASSERT_TRUE(output);
	output.reset();
	EXPECT_TRUE(deleted);
}

// The new owner may delete the output while the executor lives on. The executor then has to forget
// its pointer to the stream and stop processing.
TEST_F(StreamAlgorithmExecutor_, DeletingTheHandedOutStreamResetsTheExecutor)
{
	FrameSource input;
	StreamAlgorithmExecutor executor(&input);
	// A valid name is set so that the missing output is the only reason for the frames to be
	// dropped.
	executor.setStreamAlgorithmName("Test.Copy");
	auto output = take(executor);
	output.reset();
	EXPECT_EQ(executor.stream(), nullptr);
	EXPECT_EQ(executor.outputStream(), nullptr);
	// Frames are dropped from now on, in both modes.
	input.emitValue(1);
	executor.forceBlocking = true;
	input.emitValue(2);
	EXPECT_TRUE(settle(executor));
	EXPECT_EQ(CopyHooks::get().calls.load(), 0);
}

// Start, pause, resume and stop on the output are passed on to the input, while open is not.
// BusySource produces frames by itself once it runs, so the collector shows that starting the
// output alone sets the whole chain going.
TEST_F(StreamAlgorithmExecutor_, TheOutputStreamsRequestsDriveTheInput)
{
	BusySource input;
	// The input is opened directly, so a change caused by opening the output would show in its
	// state.
	ASSERT_TRUE(input.openAsync().get());
	StreamAlgorithmExecutor executor(&input);
	executor.setStreamAlgorithmName("Test.Copy");
	auto output = take(executor);
	Collector collector(*output);
	EXPECT_TRUE(output->supportsPausing());

	ASSERT_TRUE(output->openAsync().get());
	EXPECT_EQ(input.currentState(), Stream::Open) << "opening the output does nothing to the input";
	ASSERT_TRUE(output->startAsync().get());
	EXPECT_EQ(input.currentState(), Stream::Running);
	ASSERT_TRUE(collector.waitForCount(3));
	ASSERT_TRUE(output->pauseAsync().get());
	EXPECT_EQ(input.currentState(), Stream::Paused);
	ASSERT_TRUE(output->resumeAsync().get());
	EXPECT_EQ(input.currentState(), Stream::Running);
	ASSERT_TRUE(output->stopAsync().get());
	EXPECT_EQ(input.currentState(), Stream::Open);

	// Destroying a running output closes it, which stops the input.
	ASSERT_TRUE(output->startAsync().get());
	EXPECT_EQ(input.currentState(), Stream::Running);
	output.reset();
	EXPECT_EQ(input.currentState(), Stream::Open);
}

// The output enters a state only if the input's matching request succeeds, so it cannot claim to
// be paused when its source is not.
TEST_F(StreamAlgorithmExecutor_, ARefusedInputRequestFailsTheOutputsTransition)
{
	FrameSource input;
	StreamAlgorithmExecutor executor(&input);
	auto output = take(executor);
	ASSERT_TRUE(output->openAsync().get());
	ASSERT_TRUE(output->startAsync().get());
	// The test never opens the input itself; starting the output is enough to get it running.
	EXPECT_EQ(input.currentState(), Stream::Running);
	// Stopped behind the output's back, the input refuses to pause: so does the output.
	ASSERT_TRUE(input.stopAsync().get());
	EXPECT_FALSE(output->pauseAsync().get());
	EXPECT_NE(output->currentState(), Stream::Paused);
}

// A null input is allowed. With nothing to pass on, open, start and stop succeed at once, but
// pausing is not offered and compute reports failure.
TEST_F(StreamAlgorithmExecutor_, WithoutInputTheOutputsRequestsSucceed)
{
	StreamAlgorithmExecutor executor(nullptr);
	auto output = take(executor);
	EXPECT_FALSE(output->supportsPausing());
	EXPECT_TRUE(output->openAsync().get());
	EXPECT_TRUE(output->startAsync().get());
	EXPECT_TRUE(output->stopAsync().get());
	executor.compute();
	EXPECT_EQ(executor.status(), Algorithm::StatusFailed);
}

// The input does not belong to the executor and may be destroyed first. Both the executor and the
// output stream must then drop their pointers, since later requests and name changes would
// otherwise use a deleted object.
TEST_F(StreamAlgorithmExecutor_, TheExecutorForgetsADeletedInput)
{
	LogCapture log;
	auto input = std::make_unique<FrameSource>();
	StreamAlgorithmExecutor executor(input.get());
	executor.setStreamAlgorithmName("Test.Copy");
	auto output = take(executor);
	ASSERT_TRUE(output->openAsync().get());
	input.reset();
	EXPECT_EQ(executor.inputStream(), nullptr);
	EXPECT_FALSE(executor.isInputConnected());
	EXPECT_EQ(executor.outputStream()->inputStream(), nullptr);
	EXPECT_EQ(log.count(Log::Info, kCategory, "The input stream was deleted; no further frames will be processed"), 1) << log.dump();
	EXPECT_TRUE(output->startAsync().get()) << "no input: the request succeeds at once";
	EXPECT_TRUE(output->stopAsync().get());
	executor.setStreamAlgorithmName("Threshold");   // nothing to connect to
	EXPECT_FALSE(executor.isInputConnected());
}

// Deletes the output on one thread while the queue thread is still inside a receiver of its
// signal. The destructor has to wait until that receiver returns, and frames arriving later must
// reach neither the receiver nor the algorithm.
TEST_F(StreamAlgorithmExecutor_, DeletingTheOutputWaitsForAnEmissionInProgressThenDropsFrames)
{
	FrameSource input;
	StreamAlgorithmExecutor executor(&input);
	executor.setStreamAlgorithmName("Test.Copy");
	auto output = take(executor);

	// A receiver that holds the first emission until the test lets it go.
	std::mutex mutex;
	std::condition_variable changed;
	bool inside = false;
	bool release = false;
	int received = 0;
	auto connection = output->signalNewData.connect([&](std::shared_ptr<const StreamData>) {
		std::unique_lock<std::mutex> lock(mutex);
		++received;
		inside = true;
		changed.notify_all();
		// Waiting gives the mutex back, so the test can read inside and set release while the
		// receiver is held. The 30 second limit keeps a failing test from hanging for good.
		changed.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
	});
	input.emitValue(1);
	{
		std::unique_lock<std::mutex> lock(mutex);
		// Deletion may start only once the receiver is inside, as otherwise there would be no
		// emission for it to wait for.
		ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return inside; }));
	}

	// Copied before the other thread runs reset, because a unique_ptr gives up its pointer before
	// it deletes the object, so output could not be used for the check below.
	Stream* raw = output.get();
	auto deletion = std::async(std::launch::async, [&] { output.reset(); });
	EXPECT_EQ(deletion.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "deletion waits for the emission";
	// Reading through raw is valid only because the deletion is still blocked at this point. The
	// state Closed shows that the stream is closed before the wait begins.
	EXPECT_EQ(raw->currentState(), Stream::Closed) << "the stream is still whole";
	{
		std::lock_guard<std::mutex> lock(mutex);
		release = true;
	}
	changed.notify_all();
	ASSERT_EQ(deletion.wait_for(std::chrono::seconds(30)), std::future_status::ready);

	// Later frames are dropped, queued or blocking.
	input.emitValue(2);
	executor.forceBlocking = true;
	input.emitValue(3);
	EXPECT_TRUE(settle(executor));
	std::lock_guard<std::mutex> lock(mutex);
	EXPECT_EQ(received, 1);
	// Only frame 1 was copied and received; frames 2 and 3 were dropped before they reached the
	// algorithm.
	EXPECT_EQ(CopyHooks::get().calls.load(), 1);
}
