/*
 * Drives a StreamForwarder between a frame source and an out-stream and checks where each record
 * ends up. An emitted record passes through the attached forwarder into CountingOutStream, which
 * counts it and hands it to ImageOutStream, and from there to RecordingConnection only while the
 * out-stream is running. Comparing the two counters therefore tells at which stage a record was
 * dropped. Log messages show the attach and detach steps, including the one made by the
 * destructor. The last test looks at how the algorithm is registered and which panel it gets.
 */
#include "processing/StreamForwarder.h"

#include "ExecutorTestSupport.h"

#include "host/gui/DefaultAlgorithmController.h"
#include "plugin/StreamAlgorithmControllerFactory.h"
#include "plugin/StreamAlgorithmFactory.h"
#include "processing/BasicProcessingStreamAlgorithm.h"
#include "stream/ImageOutStream.h"
#include "stream/OutputConnection.h"
#include "support/GuiTestApp.h"
#include "support/LogCapture.h"
#include "support/NullConnection.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ForwarderTest
{
	using namespace Quellmar;

	/// An output connection that records the records it is given.
	class RecordingConnection : public Quellmar::Test::NullConnection
	{
	public:
		void sendStreamData(const StreamData& data) override
		{
			// The producer test polls count() while records are still arriving, so the vector
			// needs the lock on both sides.
			std::lock_guard<std::mutex> lock(m_mutex);
			// Only the address is kept, and the record may be gone once the call returns. The
			// entries may be counted but not dereferenced.
			m_sent.push_back(&data);
		}
		std::size_t count() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_sent.size();
		}

	private:
		mutable std::mutex m_mutex;
		std::vector<const StreamData*> m_sent;
	};

	/// An image out-stream whose deletion can be checked and whose offered records are counted.
	class CountingOutStream : public ImageOutStream
	{
	public:
		CountingOutStream(OutputConnection& connection, const std::string& name)
			: ImageOutStream(connection, name)
		{
		}
		// Closing has to happen here, while the derived part still exists. Once the base
		// destructor runs, virtual calls no longer reach this class.
		~CountingOutStream() override { closeForDestruction(); }
		void sendStreamData(const StreamData& data) const override
		{
			// Counted before the base class decides whether to drop the record, so this number can
			// be higher than the connection's.
			++offered;
			ImageOutStream::sendStreamData(data);
		}
		// Mutable because sendStreamData() is const and still has to count.
		mutable std::atomic<int> offered{0};
	};

	/// The position of an algorithm identifier in the factory's descriptor list, or -1.
	int position(const AlgorithmFactory& factory, const std::string& id)
	{
		const auto descriptors = factory.algorithmDescriptors();
		for (std::size_t i = 0; i < descriptors.size(); ++i)
			if (descriptors[i]->id == id)
				return static_cast<int>(i);
		return -1;
	}
}

using namespace Quellmar;
using ForwarderTest::CountingOutStream;
using ForwarderTest::RecordingConnection;

TEST(StreamForwarder, CreateCompatibleWantsAStreamAndAnOutStreamInEitherOrder)
{
	RecordingConnection connection;
	ExecutorTest::FrameSource a("a");
	ExecutorTest::FrameSource b("b");
	CountingOutStream outA(connection, "out a");
	CountingOutStream outB(connection, "out b");
	struct Case
	{
		const char* name;
		DataList data;
		Stream* input;   // null: refused
		OutStream* output;
	};
	// An out-stream is a Stream too, so two of them are accepted: the first becomes the input, the
	// second the output. With one plain stream the types decide, whichever comes first.
	const Case cases[] = {
		{"stream, out-stream", DataList({&a, &outA}), &a, &outA},
		{"out-stream, stream", DataList({&outA, &a}), &a, &outA},
		{"two out-streams", DataList({&outA, &outB}), &outA, &outB},
		{"two streams", DataList({&a, &b}), nullptr, nullptr},
		{"one item", DataList({&outA}), nullptr, nullptr},
		{"three items", DataList({&a, &outA, &b}), nullptr, nullptr},
	};
	// Each accepted forwarder is destroyed without having been attached and so logs an error. That
	// is expected and not checked here.
	Quellmar::Test::LogCapture log;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// With a null result pointer the call only answers whether the data fits. The answer must
		// match that of the creating call below.
		EXPECT_EQ(StreamForwarder::createCompatible(c.data, nullptr), c.input != nullptr);
		Algorithm* created = nullptr;
		EXPECT_EQ(StreamForwarder::createCompatible(c.data, &created), c.input != nullptr);
		// Takes ownership before the checks, so the forwarder is freed at the end of each pass.
		std::unique_ptr<Algorithm> owned(created);
		auto* forwarder = dynamic_cast<StreamForwarder*>(created);
		EXPECT_EQ(forwarder != nullptr, c.input != nullptr);
		if (!forwarder)
			continue;
		EXPECT_EQ(forwarder->inputStream(), c.input);
		EXPECT_EQ(forwarder->outStream(), c.output);
		EXPECT_FALSE(forwarder->isAttached());
	}
}

// Four values are emitted: 1 before attaching, 2 attached with the out-stream stopped, 3 attached
// and running, 4 after detaching. Only 2 and 3 are offered, and only 3 reaches the connection.
TEST(StreamForwarder, ComputeTogglesAndRecordsReachTheRunningOutStream)
{
	Quellmar::Test::LogCapture log;
	RecordingConnection connection;
	ExecutorTest::FrameSource input("Camera");
	CountingOutStream out(connection, "Sender");
	// Opened but not started yet, which gives the state in which an attached out-stream drops
	// records.
	ASSERT_TRUE(out.openAsync().get());
	{
		StreamForwarder forwarder(&input, &out);
		input.emitValue(1);
		EXPECT_EQ(out.offered.load(), 0) << "not attached yet";

		forwarder.compute();
		EXPECT_TRUE(forwarder.isAttached());
		EXPECT_EQ(log.count(Log::Info, "", "StreamForwarder: Camera and Sender are attached."), 1);
		input.emitValue(2);
		EXPECT_EQ(out.offered.load(), 1);
		EXPECT_EQ(connection.count(), 0u) << "an out-stream that is not running drops the record";
		ASSERT_TRUE(out.startAsync().get());
		input.emitValue(3);
		EXPECT_EQ(connection.count(), 1u);

		forwarder.compute();
		EXPECT_FALSE(forwarder.isAttached());
		EXPECT_EQ(log.count(Log::Info, "", "StreamForwarder: Camera and Sender are NOT attached."), 1);
		input.emitValue(4);
		EXPECT_EQ(out.offered.load(), 2);
		forwarder.compute();   // attached again, detached by the destructor
	}
	// One message comes from the second compute(), the other from the destructor at the end of the
	// block above.
	EXPECT_EQ(log.count(Log::Info, "", "StreamForwarder: Camera and Sender are NOT attached."), 2);
	EXPECT_EQ(log.count("not connected yet"), 0);
	ASSERT_TRUE(out.closeAsync().get());
}

TEST(StreamForwarder, DestroyingANeverAttachedForwarderLogsNotConnectedYet)
{
	Quellmar::Test::LogCapture log;
	RecordingConnection connection;
	ExecutorTest::FrameSource input;
	CountingOutStream out(connection, "out");
	{
		// The inner scope ends the forwarder before the log is read, since the message comes from
		// its destructor.
		StreamForwarder forwarder(&input, &out);
	}
	EXPECT_EQ(log.count(Log::Error, "Stream Forwarder", "not connected yet"), 1);
}

TEST(StreamForwarder, ADeletedStreamStopsForwardingAndIsNamedDeleted)
{
	for (bool deleteOutput : {true, false})
	{
		SCOPED_TRACE(deleteOutput ? "out-stream deleted" : "input deleted");
		Quellmar::Test::LogCapture log;
		RecordingConnection connection;
		auto input = std::make_unique<ExecutorTest::FrameSource>("Camera");
		auto out = std::make_unique<CountingOutStream>(connection, "Sender");
		ExecutorTest::FrameSource* inputPointer = input.get();
		StreamForwarder forwarder(input.get(), out.get());
		forwarder.compute();
		inputPointer->emitValue(1);
		EXPECT_EQ(out->offered.load(), 1);
		if (deleteOutput)
		{
			out.reset();
			inputPointer->emitValue(2);   // reaches nobody
			EXPECT_EQ(forwarder.outStream(), nullptr);
		}
		else
		{
			input.reset();
			EXPECT_EQ(forwarder.inputStream(), nullptr);
		}
		EXPECT_TRUE(forwarder.isAttached()) << "still counts as attached";
		// The forwarder still counts as attached, so this call detaches. The message has to do
		// without the name of the deleted stream.
		forwarder.compute();
		EXPECT_EQ(log.count(Log::Info, "",
					  deleteOutput ? "StreamForwarder: Camera and [DELETED] are NOT attached."
								   : "StreamForwarder: [DELETED] and Sender are NOT attached."),
			1)
			<< log.dump();
		// Now the call tries to attach again, which fails on the missing stream and leaves the
		// forwarder detached.
		forwarder.compute();
		EXPECT_EQ(log.count(Log::Error, "", deleteOutput ? "Output stream is null" : "Input stream is null"), 1);
		EXPECT_FALSE(forwarder.isAttached());
	}
}

TEST(StreamForwarder, NoRecordIsForwardedAfterDetachReturnsWhileAProducerEmitsFast)
{
	RecordingConnection connection;
	ExecutorTest::FrameSource input;
	CountingOutStream out(connection, "out");
	ASSERT_TRUE(out.openAsync().get());
	ASSERT_TRUE(out.startAsync().get());
	StreamForwarder forwarder(&input, &out);
	forwarder.attach();
	std::atomic<bool> stop{false};
	std::atomic<std::uint64_t> emitted{0};
	// One image is shared by all emissions, which keeps the producer loop fast.
	auto frameImage = ExecutorTest::byteImage(1, 2, 2);
	std::thread producer([&] {
		while (!stop.load())
		{
			input.emitImages({frameImage});
			// Raised after emitImages() returns, so the number stands for finished emissions.
			++emitted;
		}
	});
	// Waiting for 200 records makes sure that detach() runs in the middle of a steady flow.
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return connection.count() >= 200; }));
	forwarder.detach();
	// Read only after detach() has returned. A record still on its way at this point would raise
	// the count later and fail the final comparison.
	const std::size_t atDetach = connection.count();
	const std::uint64_t emittedAtDetach = emitted.load();
	// Another 500 finished emissions show that the producer kept going, so an unchanged count is
	// down to the detach.
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return emitted.load() >= emittedAtDetach + 500; }));
	stop.store(true);
	producer.join();
	EXPECT_EQ(connection.count(), atDetach);
	ASSERT_TRUE(out.closeAsync().get());
}

TEST(StreamForwarderGui, RegisteredInCatalogueOrderWithTheGenericPanel)
{
	Quellmar::Test::guiApp();
	StreamAlgorithmFactory factory;
	const int forwarder = ForwarderTest::position(factory, "Stream.StreamForwarder");
	const int executor = ForwarderTest::position(factory, "Stream.StreamAlgorithmExecutor");
	const int processing = ForwarderTest::position(factory, "Stream.BasicProcessingStream");
	const int fakeImage = ForwarderTest::position(factory, "Stream.CreateStreamIoFakeImage");
	// A missing identifier gives -1. This check and the rising chain below together prove that all
	// four were found.
	ASSERT_GE(forwarder, 0);
	EXPECT_LT(forwarder, executor);
	EXPECT_LT(executor, processing);
	EXPECT_LT(processing, fakeImage);
	EXPECT_EQ(factory.algorithmDescriptors()[static_cast<std::size_t>(forwarder)]->name, "Streaming;Forward to OutStream");
	EXPECT_EQ(factory.algorithmDescriptors()[static_cast<std::size_t>(processing)]->name, "Streaming;Basic Stream Processing");

	RecordingConnection connection;
	ExecutorTest::FrameSource input;
	CountingOutStream out(connection, "out");
	StreamAlgorithmControllerFactory controllers;
	struct Case
	{
		const char* name;
		std::unique_ptr<Algorithm> algorithm;
		bool addsOutput;
	};
	// The forwarder feeds an existing out-stream and has nothing new to add to the data model,
	// whereas the processing algorithm creates an output.
	Case cases[] = {
		{"forwarder", std::make_unique<StreamForwarder>(&input, &out), false},
		{"processing", std::make_unique<BasicProcessingStreamAlgorithm>(&input), true},
	};
	Quellmar::Test::LogCapture log;
	for (Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::unique_ptr<AlgorithmController> controller(controllers.create(c.algorithm.get()));
		auto* panel = dynamic_cast<DefaultAlgorithmController*>(controller.get());
		ASSERT_TRUE(panel);
		EXPECT_FALSE(panel->showsStatus());
		EXPECT_EQ(panel->addsOutputToDataModel(), c.addsOutput);
		// The controller was created for the algorithm, so it goes first, before the algorithm's
		// output is taken away.
		controller.reset();
		if (auto* p = dynamic_cast<BasicProcessingStreamAlgorithm*>(c.algorithm.get()))
			p->takeOutput().clear();
	}
}
