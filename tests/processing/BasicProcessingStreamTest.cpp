/*
 * Exercises a stream that takes the first 2D image of an input frame, turns it by a configured
 * angle and emits the result as a frame of its own, plus the algorithm that builds this stream
 * around an input and hands it out. The tests climb from the algorithm's matching, configuration
 * and ownership, through the stream fed by hand-made frames, to a simulated live source and
 * finally the main window. Frames travel from the source's new-data signal through the processing
 * stream into a Collector, which has to be attached before frames are emitted. The output stream
 * belongs to the algorithm until it is taken, so most algorithm tests take it before they end.
 */
#include "processing/BasicProcessingStream.h"
#include "processing/BasicProcessingStreamAlgorithm.h"

#include "ExecutorTestSupport.h"

#include "host/algorithm/DataModel.h"
#include "host/algorithm/FactoryRegistry.h"
#include "host/core/Properties.h"
#include "host/gui/DefaultAlgorithmController.h"
#include "host/gui/MainWindowBase.h"
#include "plugin/StreamAlgorithmControllerFactory.h"
#include "plugin/StreamAlgorithmFactory.h"
#include "plugin/StreamDataAnnotationFactory.h"
#include "support/GuiTestApp.h"
#include "support/HostRegistry.h"
#include "support/TestWait.h"
#include "host/gl/ContextManager.h"
#include "host/image/ImageProcessing.h"
#include "simulated/FakeImageStream.h"
#include "support/LogCapture.h"
#include "support/PixelRead.h"
#include "support/TrackingTestStream.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QPixmap>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include <cstdlib>
#include <memory>

namespace ProcessingStreamTest
{
	using namespace Quellmar;

	/// The 3 x 2 8-bit image 1 2 3 / 4 5 6.
	std::shared_ptr<SharedImage> sixPixels()
	{
		// The six values lie row by row in one block, so index 3, value 4, is the first pixel of
		// the second row. All values differ, which lets a wrong turn or a mirrored result show up.
		auto mem = TypedImage<std::uint8_t>::create(3, 2, 1, 1, nullptr);
		for (int i = 0; i < 6; ++i)
			mem->pointer()[i] = static_cast<std::uint8_t>(i + 1);
		return std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(mem)));
	}

	/// The processed stream of an algorithm, handed out (as the data model would own it).
	std::unique_ptr<BasicProcessingStream> take(BasicProcessingStreamAlgorithm& algorithm)
	{
		// Taking the output moves ownership into the list, and extracting by type moves it on to
		// the caller. After that the algorithm has nothing left to delete. An empty list, as on a
		// second call, gives a null pointer.
		OwningDataList list = algorithm.takeOutput();
		auto items = list.extractAll<BasicProcessingStream>();
		return items.empty() ? nullptr : std::move(items.front());
	}
}

using namespace Quellmar;
using ExecutorTest::Collector;
using ExecutorTest::FrameSource;

TEST(BasicProcessingStreamAlgorithm, CreateCompatibleTakesExactlyOne2DImageStream)
{
	FrameSource image;
	FrameSource volume;
	// The source is otherwise the same as the accepted one, so a refusal here can come only from
	// the reported kind.
	volume.forcedKind = Data::Kind::VolumeStream;
	FrameSource other;
	Quellmar::Test::TestTrackingStream tracking;
	struct Case
	{
		const char* name;
		DataList data;
		bool expected;
	};
	const Case cases[] = {
		{"one image stream", DataList({&image}), true},
		{"a volume stream", DataList({&volume}), false},
		{"two image streams", DataList({&image, &other}), false},
		{"a tracking stream", DataList({&tracking}), false},
		{"nothing", DataList(), false},
	};
	for (const Case& c : cases)
	{
		// With a null result pointer the call just answers whether the data fits. The same
		// question with a pointer must give the same answer and also build the algorithm.
		EXPECT_EQ(BasicProcessingStreamAlgorithm::createCompatible(c.data, nullptr), c.expected) << c.name;
		Algorithm* created = nullptr;
		EXPECT_EQ(BasicProcessingStreamAlgorithm::createCompatible(c.data, &created), c.expected) << c.name;
		EXPECT_EQ(created != nullptr, c.expected) << c.name;
		// The factory function returns a raw pointer that the caller owns. Wrapping it here frees
		// it at the end of each round; for a refused case it wraps null.
		std::unique_ptr<Algorithm> owned(created);
		if (auto* a = dynamic_cast<BasicProcessingStreamAlgorithm*>(created))
		{
			EXPECT_EQ(a->inputStream(), &image);
			auto stream = ProcessingStreamTest::take(*a);   // no warning on destruction
			ASSERT_TRUE(stream);
		}
	}
}

TEST(BasicProcessingStreamAlgorithm, HandsTheStreamOutOnceAndForwardsTheRotationKey)
{
	Quellmar::Test::LogCapture log;
	FrameSource input;
	BasicProcessingStreamAlgorithm algorithm(&input);
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::StatusSuccess);
	EXPECT_EQ(algorithm.outputStream()->currentState(), Stream::Closed) << "compute opens nothing";

	Properties p;
	p.setParam("rotationDegrees", 90);
	algorithm.configure(&p);
	// A null block must leave the earlier settings alone, so the 90 set just before is still what
	// gets written below.
	algorithm.configure(nullptr);
	Properties written;
	// The algorithm keeps no angle of its own to show here: the value read back matches the one on
	// the stream, and after the stream is gone there is nothing to ask.
	algorithm.configuration(&written);
	int degrees = 0;
	ASSERT_TRUE(written.param("rotationDegrees", degrees));
	EXPECT_EQ(degrees, 90);

	auto stream = ProcessingStreamTest::take(algorithm);
	ASSERT_TRUE(stream);
	EXPECT_EQ(stream->name(), "ProcessedStream");
	EXPECT_EQ(stream->rotationDegrees(), 90);
	// A second take yields an empty list, so two owners can never end up with the same stream.
	EXPECT_EQ(algorithm.takeOutput().size(), 0u);

	// The data model deletes the stream: the algorithm forgets it.
	stream.reset();
	EXPECT_EQ(algorithm.outputStream(), nullptr);
	algorithm.configuration(&written);   // nothing to forward to, no crash
	EXPECT_EQ(log.atLeast(Log::Warning).size(), 0u) << log.dump();
}

TEST(BasicProcessingStreamAlgorithm, WithoutInputComputeReportsTheMissingInput)
{
	Quellmar::Test::LogCapture log;
	auto input = std::make_unique<FrameSource>();
	BasicProcessingStreamAlgorithm algorithm(input.get());
	// Taken first, so that the algorithm's destructor has no stream to delete and the log holds
	// just the error under test.
	auto stream = ProcessingStreamTest::take(algorithm);
	// Algorithm and stream both point at the input without owning it. Deleting it must clear both
	// pointers, otherwise compute would work on a dangling one.
	input.reset();
	EXPECT_EQ(algorithm.inputStream(), nullptr);
	EXPECT_EQ(stream->inputStream(), nullptr);
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::StatusMissingInput);
	EXPECT_EQ(log.count(Log::Error, "BasicProcessingStreamAlgorithm", "Input stream is not available"), 1);
}

TEST(BasicProcessingStreamAlgorithm, DestroyedBeforeTheHandOverItDeletesTheStreamWithAWarning)
{
	Quellmar::Test::LogCapture log;
	FrameSource input;
	bool deleted = false;
	{
		// The inner scope ends the algorithm while it still owns its stream. The log and the flag
		// live outside, so they can be checked after the destructor has run.
		BasicProcessingStreamAlgorithm algorithm(&input);
		// The stream announces its own deletion through this signal, which proves that it was
		// really deleted and not merely forgotten.
		algorithm.outputStream()->signalDeleted.connect([&](const Data*) { deleted = true; });
	}
	EXPECT_TRUE(deleted);
	EXPECT_EQ(log.count(Log::Warning, "BasicProcessingStreamAlgorithm",
				  "Deleting the output stream, since ownership was not taken; this is unexpected"),
		1);
}

TEST(BasicProcessingStream, WithoutRotationTheFirstImageIsPassedOnSharedWithTheFrameTimes)
{
	FrameSource input;
	BasicProcessingStream stream(&input);
	// Both descriptors are empty until a first frame has come through, so callers have to test
	// them before dereferencing.
	EXPECT_FALSE(stream.lastImageOriginalDescriptor());
	EXPECT_FALSE(stream.lastImageProcessedDescriptor());
	Collector out(stream);
	ASSERT_TRUE(stream.openAsync().get());
	auto first = ProcessingStreamTest::sixPixels();
	// Two images go in and one comes out: the second, a single value of 9, must not appear in the
	// result. The two numbers are the device and arrival times, which have to survive unchanged.
	input.emitImages({first, ExecutorTest::byteImage(9)}, 1234, 5678);
	ASSERT_TRUE(out.waitForCount(1));
	auto frame = out.frames().front();
	ASSERT_EQ(frame->images().size(), 1u);
	ASSERT_TRUE(frame->images()[0]->mem());
	// Comparing addresses rather than pixel values is what shows that nothing was copied. A
	// consumer therefore sees the very memory the source emitted.
	EXPECT_EQ(frame->images()[0]->mem()->data(), first->mem()->data()) << "the pixel data is shared";
	EXPECT_EQ(frame->stream(), &stream);
	EXPECT_EQ(frame->timestampDevice(), 1234u);
	EXPECT_EQ(frame->timestampArrival(), 5678u);
	EXPECT_EQ(*stream.lastImageOriginalDescriptor(), first->descriptor());
	EXPECT_EQ(*stream.lastImageProcessedDescriptor(), first->descriptor());
	ASSERT_TRUE(stream.closeAsync().get());
}

TEST(BasicProcessingStream, RotationTurnsTheFirstImage)
{
	FrameSource input;
	BasicProcessingStream stream(&input);
	// Set before opening, so the first frame already runs through the turn.
	stream.setRotationDegrees(90);
	Collector out(stream);
	ASSERT_TRUE(stream.openAsync().get());
	auto first = ProcessingStreamTest::sixPixels();
	input.emitImages({first}, 1, 2);
	ASSERT_TRUE(out.waitForCount(1));
	const MemImage* rotated = out.frames().front()->images()[0]->mem();
	ASSERT_TRUE(rotated);
	EXPECT_EQ(rotated->width(), 2);
	EXPECT_EQ(rotated->height(), 3);
	// A clockwise quarter turn: output (x, y) reads input (y, 1 - x). Output (0, 0) is input (0,
	// 1), value 4; output (1, 0) is input (0, 0), value 1; output (0, 1) is input (1, 1), value 5.
	EXPECT_EQ(Quellmar::Test::elements(*rotated), (std::vector<double>{4, 1, 5, 2, 6, 3}));
	EXPECT_EQ(stream.lastImageOriginalDescriptor()->width, 3);
	EXPECT_EQ(stream.lastImageProcessedDescriptor()->width, 2);
	EXPECT_EQ(stream.lastImageProcessedDescriptor()->height, 3);
	// The input image is shared with other receivers of the source, so the turn has to write into
	// new memory.
	EXPECT_EQ(Quellmar::Test::elements(*first->mem()), (std::vector<double>{1, 2, 3, 4, 5, 6})) << "the input stays as it was";
	ASSERT_TRUE(stream.closeAsync().get());
}

TEST(BasicProcessingStream, FramesWithoutA2DImageAreDroppedWithOneWarningEach)
{
	Quellmar::Test::LogCapture log;
	FrameSource input;
	Quellmar::Test::TestTrackingStream tracking;
	BasicProcessingStream stream(&input);
	Collector out(stream);
	ASSERT_TRUE(stream.openAsync().get());
	// One good frame goes first, which gives the descriptor a value that the bad frames below
	// could wrongly overwrite. It also accounts for the single frame counted at the end.
	input.emitImages({ProcessingStreamTest::sixPixels()});
	const auto before = *stream.lastImageOriginalDescriptor();
	input.emitImages({ExecutorTest::byteImage(1, 4, 4, 3)});   // a volume first
	input.emitImages({});                                      // no image
	// Sent through the signal directly, because the payload is not an image frame at all. The
	// stream has to check the type of what it receives.
	input.signalNewData.emitSignal(std::make_shared<TrackingStreamData>(&tracking, std::vector<TrackingInstrument>()));
	// The null case is called directly. With the volume, the empty frame and the tracking data it
	// makes the four expected warnings.
	stream.onStreamData(nullptr);
	EXPECT_EQ(log.count(Log::Warning, "BasicProcessingStream", "Input stream-data has no 2D image"), 4);
	EXPECT_EQ(out.count(), 1u);
	EXPECT_EQ(*stream.lastImageOriginalDescriptor(), before);
	ASSERT_TRUE(stream.closeAsync().get());
}

TEST(BasicProcessingStream, ARotationWithoutResultSkipsTheFrameAndLogsEveryFiftieth)
{
	Quellmar::Test::LogCapture log;
	FrameSource input;
	BasicProcessingStream stream(&input);
	// The angle must not be zero: without a rotation the image would be passed on as it is, and
	// the path that yields no result would not be reached.
	stream.setRotationDegrees(45);
	Collector out(stream);
	ASSERT_TRUE(stream.openAsync().get());
	// An image without pixels passes the 2D check but cannot be turned.
	for (int i = 0; i < 100; ++i)
		input.emitImages({ExecutorTest::byteImage(0, 0, 0)});
	EXPECT_EQ(out.count(), 0u);
	// One counter for all streams: 100 skips in a row hold exactly two multiples of 50.
	EXPECT_EQ(log.count(Log::Debug, "ProcessUltrasoundStream", "ProcessUltrasound did nothing, skipping frame"), 2);
	ASSERT_TRUE(stream.closeAsync().get());
}

TEST(BasicProcessingStream, ItsRequestsDriveTheInputAndOpeningAloneLetsFramesFlow)
{
	FrameSource input;
	ASSERT_TRUE(input.openAsync().get());
	ASSERT_TRUE(input.startAsync().get());
	BasicProcessingStream stream(&input);
	Collector out(stream);
	// The source is already running, so a missing frame here can only mean that the stream has not
	// connected to it yet.
	input.emitValue(1);
	EXPECT_EQ(out.count(), 0u) << "closed: not connected";
	ASSERT_TRUE(stream.openAsync().get());
	input.emitValue(2);
	EXPECT_EQ(out.count(), 1u) << "open: frames flow before start";
	// The input runs already at this point, and a start request must still succeed.
	ASSERT_TRUE(stream.startAsync().get());
	ASSERT_TRUE(stream.stopAsync().get());
	// Stop reaches the input as well, so other users of the same source lose their frames too. It
	// falls back to Open and is not closed.
	EXPECT_EQ(input.currentState(), Stream::Open) << "stopping stops the input";
	ASSERT_TRUE(stream.startAsync().get());
	EXPECT_EQ(input.currentState(), Stream::Running);
	ASSERT_TRUE(stream.stopAsync().get());
	ASSERT_TRUE(stream.closeAsync().get());
	// Close ends the stream's connection but does not pass the request on. The value 3 emitted
	// next is therefore not received and the count stays at 1.
	EXPECT_EQ(input.currentState(), Stream::Open) << "closing leaves the input open";
	input.emitValue(3);
	EXPECT_EQ(out.count(), 1u);
}

TEST(BasicProcessingStream, AfterItsInputIsDeletedItRunsOnWithoutOne)
{
	Quellmar::Test::LogCapture log;
	auto input = std::make_unique<FrameSource>();
	ASSERT_TRUE(input->openAsync().get());
	BasicProcessingStream stream(input.get());
	ASSERT_TRUE(stream.openAsync().get());
	// The input is closed before it is deleted, so its own shutdown adds no warning to the log
	// checked at the end.
	ASSERT_TRUE(input->closeAsync().get());
	input.reset();
	EXPECT_EQ(stream.inputStream(), nullptr);
	// Without an input to ask, the orientation falls back to true.
	EXPECT_TRUE(stream.topDown());
	// With no input to drive, start, stop and close still have to report success, so that the
	// owner can shut the stream down in the normal way.
	ASSERT_TRUE(stream.startAsync().get());
	ASSERT_TRUE(stream.stopAsync().get());
	ASSERT_TRUE(stream.closeAsync().get());
	EXPECT_EQ(log.atLeast(Log::Warning).size(), 0u) << log.dump();
}

TEST(BasicProcessingStreamGl, FramesOfTheSimulatedStreamLeaveRotated)
{
	FakeImageStream input(40, 30, 1, 1);
	// The comparison below reads pixels through mem(), so the source has to emit images held in
	// main memory.
	input.setEmittedImageRepresentation(FakeImageStream::EmittedImageRepresentation::MemImage);
	Algorithm* created = nullptr;
	ASSERT_TRUE(BasicProcessingStreamAlgorithm::createCompatible(DataList({&input}), &created));
	std::unique_ptr<Algorithm> algorithm(created);
	Properties p;
	p.setParam("rotationDegrees", 90);
	algorithm->configure(&p);
	algorithm->compute();
	ASSERT_EQ(algorithm->status(), Algorithm::StatusSuccess);
	// The cast relies on createCompatible having built exactly this type, which holds because the
	// call above succeeded.
	auto stream = ProcessingStreamTest::take(*static_cast<BasicProcessingStreamAlgorithm*>(algorithm.get()));
	ASSERT_TRUE(stream);

	// Both collectors are attached before anything opens, so an original is recorded for the
	// results that are compared later.
	Collector originals(input);
	Collector results(*stream);
	ASSERT_TRUE(input.openAsync().get());
	// The input was opened separately just before; starting the processed stream is then enough to
	// start the input too.
	ASSERT_TRUE(stream->openAsync().get());
	ASSERT_TRUE(stream->startAsync().get());
	EXPECT_EQ(input.currentState(), Stream::Running);
	ASSERT_TRUE(results.waitForCount(3));
	ASSERT_TRUE(stream->stopAsync().get());
	EXPECT_EQ(input.currentState(), Stream::Open);

	int compared = 0;
	for (const auto& result : results.frames())
		for (const auto& original : originals.frames())
		{
			// The lists need not line up by index, so frames are paired by their two times, which
			// the stream copies from the original.
			if (original->timestampDevice() != result->timestampDevice() || original->timestampArrival() != result->timestampArrival())
				continue;
			const MemImage* in = original->images()[0]->mem();
			const MemImage* out = result->images()[0]->mem();
			ASSERT_TRUE(in && out);
			EXPECT_EQ(out->width(), 30);
			EXPECT_EQ(out->height(), 40);
			auto expected = ImageProcessing::createRotated(*in, 2, 90, -1);
			ASSERT_TRUE(expected);
			EXPECT_EQ(Quellmar::Test::elements(*out), Quellmar::Test::elements(*expected));
			// Quarter turn: output (x, y) is input (y, height - 1 - x).
			EXPECT_EQ(Quellmar::Test::elementAt(*out, 5), Quellmar::Test::elementAt(*in, static_cast<std::size_t>((30 - 1 - 5) * 40)));
			++compared;
			break;
		}
	// Without this count the test would pass even if no pair of frames had matched and nothing had
	// been compared.
	EXPECT_GE(compared, 3);
	ASSERT_TRUE(stream->closeAsync().get());
	ASSERT_TRUE(input.closeAsync().get());
}

TEST(BasicProcessingStreamGui, TheMenuEntryShowsTheRotationAndComputeAddsTheProcessedStream)
{
	// The application object must exist before any widget, and the factories must be registered
	// before the window looks up its menu entries and controllers.
	Quellmar::Test::guiApp();
	Quellmar::Test::resetRegistryWithHostFactories();
	FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmFactory>(new StreamAlgorithmFactory()));
	FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmControllerFactory>(new StreamAlgorithmControllerFactory()));
	FactoryRegistry::get().registerFactory(std::unique_ptr<DataAnnotationFactory>(new StreamDataAnnotationFactory()));
	{
		auto window = std::make_unique<MainWindowBase>();
		window->show();
		auto owned = std::make_unique<FrameSource>("Source");
		// The data model takes ownership two lines on; this raw pointer stays usable as long as
		// the model keeps the source.
		FrameSource* input = owned.get();
		window->dataModel()->add(std::move(owned));
		// The algorithm works on the selected data, so the source has to be selected before the
		// action is triggered.
		window->setSelectedData(DataList{input});
		QAction* action = window->algorithmAction("Stream.BasicProcessingStream");
		ASSERT_TRUE(action);
		action->trigger();
		ASSERT_EQ(window->algorithms().size(), 1u);
		auto* panel = dynamic_cast<DefaultAlgorithmController*>(window->controller(window->algorithms().back()));
		ASSERT_TRUE(panel);
		auto* spin = panel->findChild<QSpinBox*>();
		ASSERT_TRUE(spin) << "the form shows rotationDegrees";
		spin->setValue(90);
		QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
		BasicProcessingStream* processed = nullptr;
		// The new stream is looked up in the data model, by polling, because it need not be there
		// as soon as the click returns.
		ASSERT_TRUE(Quellmar::Test::waitFor([&] {
			for (Data* d : window->dataModel()->dataList().getAll<Data>())
				if (auto* p = dynamic_cast<BasicProcessingStream*>(d))
					processed = p;
			return processed != nullptr;
		}));
		EXPECT_EQ(processed->name(), "ProcessedStream");
		EXPECT_EQ(processed->rotationDegrees(), 90);

		Collector out(*processed);
		ASSERT_TRUE(processed->openAsync().get());
		// The frame is emitted from another thread, as a real source would do, while the window
		// belongs to this one. Joining at once ensures that emission has ended before the test
		// goes on.
		std::thread producer([input] { input->emitImages({ProcessingStreamTest::sixPixels()}); });
		producer.join();
		ASSERT_TRUE(out.waitForCount(1));
		// The image is 3 wide and 2 high, so after a quarter turn its width is 2. This shows that
		// the value typed into the form reached the stream.
		EXPECT_EQ(out.frames().front()->images()[0]->descriptor().width, 2);
		// Runs the event loop for about 100 ms, so that work queued for the window is handled
		// before the optional screenshot and the close.
		for (int i = 0; i < 10; ++i)
			QTest::qWait(10);
		if (const char* dir = std::getenv("QUELLMAR_SCREENSHOT_DIR"))
		{
			EXPECT_TRUE(window->grab().save(QDir(QString::fromLocal8Bit(dir)).filePath("processing-window.png"), "PNG"));
		}
		ASSERT_TRUE(processed->closeAsync().get());
		// The window and what it owns go first, while the factories that built its controllers are
		// still registered. Clearing the registry follows.
		window.reset();
	}
	FactoryRegistry::get().clear();
}
