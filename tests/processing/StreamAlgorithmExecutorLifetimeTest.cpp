// The executor while its input or output goes under a running producer, and with GPU frames.

#include "processing/StreamAlgorithmExecutor.h"

#include "ExecutorFixture.h"
#include "ExecutorTestSupport.h"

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
using StreamAlgorithmExecutorGl = ExecutorFixture;

// --- deletion while a producer runs at a high rate ---

namespace ExecutorTest
{
	// One combination of processing mode and deleted side. The name becomes the last part of the
	// test's name, so it has to be unique and free of blanks.
	struct DeletionCase
	{
		const char* name;
		bool blocking;
		bool deleteInput;   // else the output
	};

	// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
	// DeletionCase. Otherwise a failure would print the raw bytes of the struct.
	void PrintTo(const DeletionCase& c, std::ostream* out) { *out << c.name; }

	// The fixture is a test class already, so only the parameter interface is added; TestWithParam
	// would bring in a second test base.
	class ExecutorDeletion
		: public ExecutorFixture
		, public ::testing::WithParamInterface<DeletionCase>
	{
	};
}

TEST_P(ExecutorDeletion, WhileAProducerRuns)
{
	const DeletionCase c = GetParam();
	auto input = std::make_unique<BusySource>(160, 120);
	ASSERT_TRUE(input->openAsync().get());
	auto executor = std::make_unique<StreamAlgorithmExecutor>(input.get());
	executor->forceBlocking = c.blocking;
	// A short queue keeps the executor under pressure from the fast producer and limits what can
	// still arrive after the deletion.
	executor->queueSize = 2;
	executor->setStreamAlgorithmName("Threshold");
	auto output = take(*executor);
	Collector collector(*output);
	ASSERT_TRUE(output->openAsync().get());
	ASSERT_TRUE(input->startAsync().get());
	// Twenty results prove that the whole chain is in motion, so the deletion really hits running
	// work.
	ASSERT_TRUE(collector.waitForCount(20));

	if (c.deleteInput)
	{
		input.reset();   // closes itself first: the producer stops
		EXPECT_EQ(executor->inputStream(), nullptr);
		// Counted after the source has gone. Up to three more results are accepted: two frames
		// that the queue may hold and one in work.
		const std::size_t seen = collector.count();
		EXPECT_TRUE(settle(*executor));
		EXPECT_LE(collector.count(), seen + 3);
		// The output has lost its source but remains a usable stream: starting and stopping it
		// must finish and report success instead of waiting for a producer that no longer exists.
		EXPECT_TRUE(output->startAsync().get());
		EXPECT_TRUE(output->stopAsync().get());
		output.reset();
		executor.reset();
	}
	else
	{
		// The producer keeps running while the output goes and after it has gone.
		const std::uint64_t before = input->emitted.load();
		output.reset();
		EXPECT_EQ(executor->stream(), nullptr);
		EXPECT_TRUE(waitFor([&] { return input->emitted.load() > before + 20; }, std::chrono::seconds(30)));
		EXPECT_TRUE(settle(*executor));
		// The source is still running here as well; it is stopped only after the executor has
		// gone.
		executor.reset();
		EXPECT_TRUE(input->stopAsync().get());
		input.reset();
	}
}

// The values stand for name, blocking and deleteInput, which covers all four combinations. The
// last argument names the tests, for example WhileAProducerRuns/QueuedOutput.
INSTANTIATE_TEST_SUITE_P(StreamAlgorithmExecutor_, ExecutorDeletion,
	::testing::Values(DeletionCase{"QueuedOutput", false, false}, DeletionCase{"BlockingOutput", true, false},
		DeletionCase{"QueuedInput", false, true}, DeletionCase{"BlockingInput", true, true}),
	[](const ::testing::TestParamInfo<DeletionCase>& info) { return std::string(info.param.name); });

// Unlike in the deletion tests, the executor keeps its output, so both vanish together while the
// collector is still attached and the source still emits.
TEST_F(StreamAlgorithmExecutor_, DestroyingTheExecutorWhileTheProducerRuns)
{
	for (bool blocking : {false, true})
	{
		SCOPED_TRACE(blocking ? "blocking" : "queued");
		BusySource input;
		ASSERT_TRUE(input.openAsync().get());
		auto executor = std::make_unique<StreamAlgorithmExecutor>(&input);
		executor->forceBlocking = blocking;
		executor->setStreamAlgorithmName("Threshold");
		Collector collector(*executor->outputStream());
		ASSERT_TRUE(input.startAsync().get());
		ASSERT_TRUE(collector.waitForCount(10));
		executor.reset();   // the output was not taken: it goes too
		// Read after the destruction, so the more than ten further frames are all emitted without
		// an executor.
		const std::uint64_t after = input.emitted.load();
		EXPECT_TRUE(waitFor([&] { return input.emitted.load() > after + 10; }, std::chrono::seconds(30))) << "the producer is not held up";
		EXPECT_TRUE(input.stopAsync().get());
	}
}

// --- OpenGL: frames of the simulated stream (GPU textures), fenced on its worker ---

TEST_F(StreamAlgorithmExecutorGl, GpuFramesOfTheSimulatedStreamAreFencedAndProcessed)
{
	if (!GL::ContextManager::get().isAvailable())
		GTEST_SKIP() << "OpenGL is not available";
	for (bool blocking : {false, true})
	{
		SCOPED_TRACE(blocking ? "blocking" : "queued");
		LogCapture log;
		FakeImageStream input(64, 48, 1, 1);
		// Guards the purpose of the test: with frames in main memory there would be nothing to
		// fence, and the rest would pass without showing anything.
		ASSERT_EQ(input.emittedImageRepresentation(), FakeImageStream::EmittedImageRepresentation::GlImage);
		StreamAlgorithmExecutor executor(&input);
		executor.forceBlocking = blocking;
		executor.setStreamAlgorithmName("Threshold");
		auto output = take(executor);
		Collector results(*output);
		// Keeps the source's own frames, so that each result can be recomputed from its original.
		Collector originals(input);
		ASSERT_TRUE(input.openAsync().get());
		ASSERT_TRUE(input.startAsync().get());
		ASSERT_TRUE(results.waitForCount(5));
		ASSERT_TRUE(input.stopAsync().get());
		// The source is stopped first and the executor then finishes its work, so both lists are
		// complete when they are copied below.
		ASSERT_TRUE(settle(executor));

		// Each result is the threshold of the frame with the same device time stamp.
		const auto frames = results.frames();
		const auto inputs = originals.frames();
		int compared = 0;
		for (const auto& result : frames)
		{
			for (const auto& original : inputs)
			{
				// The executor passes both time stamps on, which lets a result find its original
				// even if frames were dropped in between. Both have to agree.
				if (original->timestampDevice() != result->timestampDevice() || original->timestampArrival() != result->timestampArrival())
					continue;
				auto expected = ThresholdAlgorithm::thresholdImage(*original->images()[0], 128);
				ASSERT_TRUE(expected);
				const MemImage* a = expected->mem();
				const MemImage* b = result->images()[0]->mem();
				ASSERT_TRUE(a && b);
				ASSERT_EQ(a->descriptor().dimensions(), b->descriptor().dimensions());
				EXPECT_EQ(Quellmar::Test::elements(*a), Quellmar::Test::elements(*b));
				++compared;
				break;
			}
		}
		// Results without an original are skipped silently, so this count is what proves that
		// comparisons took place.
		EXPECT_GE(compared, 5);
		EXPECT_EQ(log.count(Log::Warning, kCategory,
					  "ImageStreamData contains GL images, but the emitting thread does not have a GL context. Cannot synchronize GL "
					  "contexts. Results may be incomplete"),
			0)
			<< "the simulated stream's worker has a context";
		ASSERT_TRUE(input.closeAsync().get());
	}
}

TEST_F(StreamAlgorithmExecutorGl, GpuFramesFromAThreadWithoutContextAreProcessedWithAWarning)
{
	if (!GL::ContextManager::get().isAvailable())
		GTEST_SKIP() << "OpenGL is not available";
	std::shared_ptr<SharedImage> image;
	// Makes an image that exists as an OpenGL texture, on a thread whose context is not available
	// to the later producers.
	std::thread maker([&] {
		auto context = GL::ContextManager::get().createContext();
		ASSERT_TRUE(context);
		image = byteImage(222, 16, 8);
		EXPECT_TRUE(image->makeExclusive(Image::OpenGL));
		GL::ContextManager::get().runWithOpenGL([] {}, true);
	});
	maker.join();
	// A failed ASSERT in the lambda leaves only the lambda, so the image is checked again on the
	// test's own thread.
	ASSERT_TRUE(image && image->hasGl());

	for (bool blocking : {false, true})
	{
		SCOPED_TRACE(blocking ? "blocking" : "queued");
		// A new capture for each mode, so the two warnings expected below are those of this round
		// alone.
		LogCapture log;
		FrameSource input;
		StreamAlgorithmExecutor executor(&input);
		executor.forceBlocking = blocking;
		executor.processOnGpu = true;
		executor.setStreamAlgorithmName("Threshold");
		auto output = take(executor);
		Collector collector(*output);
		std::thread producer([&] {
			// A new thread has no current context, which is the condition for the warning.
			EXPECT_FALSE(GL::ContextManager::hasCurrent());
			input.emitImages({image});
			input.emitImages({image});
		});
		producer.join();
		ASSERT_TRUE(collector.waitForCount(2));
		// 222 lies above the default threshold of 128, so the pixel becomes 255: the frame is
		// processed in spite of the warning.
		EXPECT_EQ(firstByte(collector.frames()[0]->images()[0].get()), 255);
		// One warning for each of the two emitted frames, not just one for the stream.
		EXPECT_EQ(log.count(Log::Warning, kCategory,
					  "ImageStreamData contains GL images, but the emitting thread does not have a GL context. Cannot synchronize GL "
					  "contexts. Results may be incomplete"),
			2)
			<< log.dump();
	}
}
