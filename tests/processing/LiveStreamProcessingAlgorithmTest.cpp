/*
 * Drives a live processing algorithm end to end: fake streams emit image frames and tracking
 * packets, and the tests watch how these are buffered and delivered. Signals from the streams fill
 * an incoming buffer under its mutex, and `compute` moves the content into the live container,
 * which a caller can take over with `takeOutput`. With the processing thread on, data passes
 * through a second, processed buffer in between. A test subclass opens the protected buffers and
 * lets a hook replace the thread's work. Frames emitted before `start` or after `stop` are
 * dropped, so the tests start the algorithm before they emit.
 */
#include "processing/LiveStreamProcessingAlgorithm.h"

#include "ExecutorTestSupport.h"

#include "host/core/Properties.h"
#include "host/image/DisplayOptions2d.h"
#include "host/image/TrackedSharedImageSet.h"
#include "host/tracking/TrackingSequence.h"
#include "stream/InstrumentCalibrationDataComponent.h"
#include "stream/TrackingStreamData.h"
#include "support/LogCapture.h"
#include "support/TestWait.h"
#include "support/TrackingTestStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <stdexcept>
#include <thread>

namespace LiveTest
{
	using namespace Quellmar;

	/// The base class with its protected operations in reach and an optional processing hook.
	class TestLive : public LiveStreamProcessingAlgorithm
	{
	public:
		// With `thread` set, the processing thread is already there after construction, before
		// `start`; the test that stops an idle thread relies on this.
		TestLive(std::vector<Stream*> streams, bool thread = false)
			: LiveStreamProcessingAlgorithm(std::move(streams), thread)
		{
		}
		~TestLive() override
		{
			// Disconnecting comes first so that no producer starts a new delivery into an object
			// being torn down.
			disconnectAll();
			// The thread has to end in this destructor and not later: it calls the override below,
			// which uses `hook` and `processed`, and both are gone once this destructor has
			// finished.
			if (m_useProcessingThread)
				stopProcessingThread();
		}

		using LiveStreamProcessingAlgorithm::extractTimestamp;
		using LiveStreamProcessingAlgorithm::moveImages;
		using LiveStreamProcessingAlgorithm::setImageLimit;
		using LiveStreamProcessingAlgorithm::setSampleLimit;
		using LiveStreamProcessingAlgorithm::setUseDeviceTime;
		using LiveStreamProcessingAlgorithm::stopProcessingThread;

		// Like the other readers below, this takes the incoming mutex because producers may be
		// appending from their own threads. The mutex is not recursive, so a caller must not hold
		// it already.
		int incomingImages()
		{
			std::lock_guard<std::mutex> lock(m_incomingMutex);
			return m_incoming->size();
		}
		// Identifies each buffered image by its first byte, which lets a test see which frames
		// survived and in what order.
		std::vector<int> incomingValues()
		{
			std::lock_guard<std::mutex> lock(m_incomingMutex);
			std::vector<int> values;
			for (int i = 0; i < m_incoming->size(); ++i)
				values.push_back(ExecutorTest::firstByte(m_incoming->get(i)));
			return values;
		}
		std::vector<std::string> incomingIDs()
		{
			std::lock_guard<std::mutex> lock(m_incomingMutex);
			std::vector<std::string> ids;
			for (int i = 0; i < m_incoming->numTracking(); ++i)
				ids.push_back(m_incoming->tracking(i)->trackerID().ID());
			return ids;
		}
		// Takes a position, not an instrument ID. A result of 0 means the sequence exists but is
		// empty, while -1 means there is no sequence at that position.
		int incomingSamples(int sequence)
		{
			std::lock_guard<std::mutex> lock(m_incomingMutex);
			TrackingSequence* s = m_incoming->tracking(sequence);
			return s ? s->size() : -1;
		}

		/// Processing-thread mode: moves everything from the incoming to the processed buffer,
		/// one buffer lock at a time.
		bool backgroundThreadProcessData() override
		{
			// A hook replaces the whole step: unless it moves the images itself, they stay in the
			// incoming buffer and `processed` is not advanced.
			if (hook)
				return hook(*this);
			// Holds the images between the two locked sections, so that the two mutexes are not
			// held together and no lock order between them has to be kept.
			TrackedSharedImageSet scratch;
			{
				std::lock_guard<std::mutex> lock(m_incomingMutex);
				moveImages(m_incoming.get(), &scratch);
			}
			// Counted before the second move, because moving empties the source.
			const int moved = scratch.size();
			if (moved > 0)
			{
				std::lock_guard<std::mutex> lock(m_processedMutex);
				moveImages(&scratch, m_processed.get());
			}
			// Advanced after the images have reached the processed buffer. A test that sees the
			// full total can therefore call `compute` at once and find all of them.
			processed += moved;
			return false;
		}

		// Set it before the first frame is emitted, because the processing thread reads it without
		// a lock.
		std::function<bool(TestLive&)> hook;
		// Atomic because the processing thread writes it while the test thread polls it.
		std::atomic<int> processed{0};
	};

	// The x translation serves as a marker: reading element (0, 3) of a recorded matrix tells
	// which sample its pose came from.
	TrackingInstrument tool(const std::string& id, double quality, double x = 0.0, int flags = 0)
	{
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
		pose(0, 3) = x;
		return TrackingInstrument(TrackerID(id, "M", "Name " + id), pose, quality, 0, flags);
	}

	// Delivers the packet on the calling thread, so its effects can be checked as soon as this
	// returns. Arrival time comes before device time here, the reverse of `emitImages` on the
	// frame source.
	void emitPacket(Quellmar::Test::TestTrackingStream& stream, std::vector<TrackingInstrument> instruments, unsigned long long arrival = 0,
		unsigned long long device = 0)
	{
		auto packet = std::make_shared<TrackingStreamData>(&stream, std::move(instruments));
		packet->setTimestampArrival(arrival);
		packet->setTimestampDevice(device);
		stream.signalNewData.emitSignal(std::shared_ptr<const StreamData>(packet));
	}

	/// The live sequence of that instrument, or null.
	TrackingSequence* liveSequence(TestLive& live, const std::string& id)
	{
		// The container may be null, for example after its deletion, and the loop condition covers
		// that. The returned pointer belongs to the container and dies with it.
		TrackedSharedImageSet* c = live.liveContainer();
		for (int i = 0; c && i < c->numTracking(); ++i)
			if (c->tracking(i)->trackerID().ID() == id)
				return c->tracking(i);
		return nullptr;
	}
}

using namespace Quellmar;
using LiveTest::TestLive;

TEST(LiveStreamProcessingAlgorithm, CreateCompatibleTakesOnlyListsOfStreamsThatAreNotOfKind15)
{
	ExecutorTest::FrameSource images;
	Quellmar::Test::TestTrackingStream tracking;
	ExecutorTest::FrameSource other;
	other.forcedKind = Data::Kind::Other;
	// An image set is data but not a stream, so one such entry makes the whole list unacceptable.
	SharedImageSet notAStream;

	std::vector<Stream*> found;
	EXPECT_FALSE(LiveStreamProcessingAlgorithm::createCompatible(DataList(), found));
	EXPECT_FALSE(LiveStreamProcessingAlgorithm::createCompatible(DataList({&images, &notAStream}), found));
	EXPECT_FALSE(LiveStreamProcessingAlgorithm::createCompatible(DataList({&images, &other}), found));
	// The rejected lists began with a usable stream, so this shows that a failed call leaves no
	// partial result behind.
	EXPECT_TRUE(found.empty());
	EXPECT_TRUE(LiveStreamProcessingAlgorithm::createCompatible(DataList({&tracking, &images}), found));
	// The streams come back in the order of the list, not sorted by type.
	EXPECT_EQ(found, (std::vector<Stream*>{&tracking, &images}));
}

TEST(LiveStreamProcessingAlgorithm, FramesAreBufferedOnlyWhileRunningAndMovedByCompute)
{
	ExecutorTest::FrameSource images;
	Quellmar::Test::TestTrackingStream tracking;
	TestLive live({&images, &tracking});
	int outputChanged = 0;
	int trackingArrived = 0;
	live.signalOutputChanged.connect([&] { ++outputChanged; });
	live.signalNewTrackingArrived.connect([&] { ++trackingArrived; });
	EXPECT_DOUBLE_EQ(live.qualityThreshold.value(), 0.2);

	images.emitValue(1);
	LiveTest::emitPacket(tracking, {LiveTest::tool("a", 1.0)});
	EXPECT_EQ(live.incomingImages(), 0);
	EXPECT_TRUE(live.incomingIDs().empty());

	live.start();
	EXPECT_TRUE(live.isRunning());
	images.emitValue(2);
	LiveTest::emitPacket(tracking, {LiveTest::tool("a", 1.0)});
	// One image frame and one packet together raise each of the two signals once; the data emitted
	// before `start` raised neither.
	EXPECT_EQ(outputChanged, 1);
	EXPECT_EQ(trackingArrived, 1);
	live.stop();
	images.emitValue(3);
	LiveTest::emitPacket(tracking, {LiveTest::tool("a", 1.0)});
	// Stopping ends the intake but keeps what is buffered, so the frame with value 2 is still
	// there for `compute`.
	EXPECT_EQ(live.incomingImages(), 1);

	live.compute();
	TrackedSharedImageSet* c = live.liveContainer();
	ASSERT_TRUE(c);
	ASSERT_EQ(c->size(), 1);
	EXPECT_EQ(ExecutorTest::firstByte(c->get(0)), 2);
	ASSERT_TRUE(LiveTest::liveSequence(live, "a"));
	EXPECT_EQ(LiveTest::liveSequence(live, "a")->size(), 1);
	EXPECT_EQ(live.incomingImages(), 0);
	EXPECT_EQ(live.incomingSamples(0), 0);   // the sequence stays, emptied
	EXPECT_EQ(live.status(), Algorithm::StatusUnknown);
}

TEST(LiveStreamProcessingAlgorithm, LowQualitySamplesUseTheLastGoodPoseOrAreDropped)
{
	struct Case
	{
		const char* name;
		bool goodFirst;       // a sample of quality 1 at x = 1 comes first
		double quality;       // of the sample at x = 2
		int samples;          // samples recorded in the end
		double lastX;         // x of the last recorded pose
	};
	// Every ordered comparison with NaN is false, so a NaN quality does not count as below the
	// threshold and the sample is recorded with its own pose.
	const double nan = std::numeric_limits<double>::quiet_NaN();
	// The threshold is the default 0.2, and a quality equal to it passes. In the second case the
	// pose at x = 1 is stored first; the next sample has quality 0.1, so it is recorded with x = 1
	// instead of 2, giving two samples.
	const Case cases[] = {
		{"at the threshold", false, 0.2, 1, 2.0},
		{"below, with a stored pose", true, 0.1, 2, 1.0},
		{"below, without a stored pose", false, 0.1, 0, 0.0},
		{"not a number", false, nan, 1, 2.0},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		Quellmar::Test::TestTrackingStream tracking;
		TestLive live({&tracking});
		live.start();
		if (c.goodFirst)
			LiveTest::emitPacket(tracking, {LiveTest::tool("a", 1.0, 1.0)});
		// Flags of 7 differ from the 0 of the good sample, which shows whether the flags were
		// taken from the new sample or from the held one.
		LiveTest::emitPacket(tracking, {LiveTest::tool("a", c.quality, 2.0, 7)});
		live.compute();
		TrackingSequence* s = LiveTest::liveSequence(live, "a");
		// The sequence is expected even when its sample was dropped; it is then just empty.
		ASSERT_TRUE(s);
		ASSERT_EQ(s->size(), c.samples);
		if (c.samples == 0)
			continue;
		EXPECT_DOUBLE_EQ(s->rawMatrix(c.samples - 1)(0, 3), c.lastX);
		// Quality and flags are the sample's own, also with a held pose.
		if (std::isnan(c.quality))
			EXPECT_TRUE(std::isnan(s->quality(c.samples - 1)));
		else
			EXPECT_DOUBLE_EQ(s->quality(c.samples - 1), c.quality);
		EXPECT_EQ(s->flags(c.samples - 1), 7);
	}
}

TEST(LiveStreamProcessingAlgorithm, AStateChangeOfTheTrackingStreamForgetsTheGoodPoses)
{
	Quellmar::Test::TestTrackingStream tracking;
	TestLive live({&tracking});
	live.start();
	LiveTest::emitPacket(tracking, {LiveTest::tool("a", 1.0, 1.0)});
	// Waiting for the result makes sure the state change is complete before the weak sample is
	// emitted.
	ASSERT_TRUE(tracking.openAsync().get());
	LiveTest::emitPacket(tracking, {LiveTest::tool("a", 0.1, 2.0)});
	live.compute();
	ASSERT_TRUE(LiveTest::liveSequence(live, "a"));
	// Quality 0.1 would have reused the pose at x = 1 and given two samples; with that pose
	// forgotten the sample is dropped and one remains.
	EXPECT_EQ(LiveTest::liveSequence(live, "a")->size(), 1);
	ASSERT_TRUE(tracking.closeAsync().get());
}

TEST(LiveStreamProcessingAlgorithm, SequencesFollowInstrumentIDsNotPositions)
{
	Quellmar::Test::TestTrackingStream tracking;
	TestLive live({&tracking});
	live.start();
	LiveTest::emitPacket(tracking, {LiveTest::tool("a", 1.0, 1.0), LiveTest::tool("b", 1.0, 1.0)});
	live.compute();

	// Same count, another instrument in second place: "b" gets nothing of "c".
	LiveTest::emitPacket(tracking, {LiveTest::tool("a", 1.0, 2.0), LiveTest::tool("c", 1.0, 2.0)});
	// The incoming buffer swaps "b" for "c", whereas the live container checked below still has
	// the sequence of "b".
	EXPECT_EQ(live.incomingIDs(), (std::vector<std::string>{"a", "c"}));
	live.compute();
	ASSERT_TRUE(LiveTest::liveSequence(live, "a") && LiveTest::liveSequence(live, "b") && LiveTest::liveSequence(live, "c"));
	EXPECT_EQ(LiveTest::liveSequence(live, "a")->size(), 2);
	EXPECT_EQ(LiveTest::liveSequence(live, "b")->size(), 1);
	EXPECT_EQ(LiveTest::liveSequence(live, "c")->size(), 1);
	EXPECT_DOUBLE_EQ(LiveTest::liveSequence(live, "c")->rawMatrix(0)(0, 3), 2.0);

	// The same instruments in another order keep their sequences and samples.
	LiveTest::emitPacket(tracking, {LiveTest::tool("c", 1.0, 3.0), LiveTest::tool("a", 1.0, 4.0)});
	// The packet came as "c", "a", but the buffer keeps its earlier order, so samples must be
	// matched by ID.
	EXPECT_EQ(live.incomingIDs(), (std::vector<std::string>{"a", "c"}));
	live.compute();
	// By now "a" has been recorded at x = 1, 2 and 4, and "c" at x = 2 and 3, hence the indices 2
	// and 1.
	EXPECT_DOUBLE_EQ(LiveTest::liveSequence(live, "a")->rawMatrix(2)(0, 3), 4.0);
	EXPECT_DOUBLE_EQ(LiveTest::liveSequence(live, "c")->rawMatrix(1)(0, 3), 3.0);

	// Three instruments after two: rebuilt in packet order; the good pose of "c", whose name is
	// gone, is forgotten, that of "a" kept.
	LiveTest::emitPacket(tracking, {LiveTest::tool("a", 1.0, 5.0), LiveTest::tool("d", 1.0), LiveTest::tool("e", 1.0)});
	EXPECT_EQ(live.incomingIDs(), (std::vector<std::string>{"a", "d", "e"}));
	// Quality 0 makes both instruments depend on a stored pose. "a" falls back to x = 5 instead of
	// 9, while "c" has none left and stays at two samples.
	LiveTest::emitPacket(tracking, {LiveTest::tool("a", 0.0, 9.0), LiveTest::tool("c", 0.0, 9.0)});
	live.compute();
	EXPECT_EQ(LiveTest::liveSequence(live, "c")->size(), 2);
	EXPECT_DOUBLE_EQ(LiveTest::liveSequence(live, "a")->rawMatrix(LiveTest::liveSequence(live, "a")->size() - 1)(0, 3), 5.0);
}

TEST(LiveStreamProcessingAlgorithm, EveryImageAndSampleOfAFrameGetsItsTimeInSeconds)
{
	for (bool device : {false, true})
	{
		SCOPED_TRACE(device ? "device time" : "arrival time");
		ExecutorTest::FrameSource images;
		Quellmar::Test::TestTrackingStream tracking;
		TestLive live({&images, &tracking});
		live.setUseDeviceTime(device);
		live.start();
		// Device time is 2750 and arrival time 1500, in milliseconds. The packet below passes
		// arrival first, 4500, and then device, 3250. All four values differ, so a mixed-up source
		// would show.
		images.emitImages({ExecutorTest::byteImage(1), ExecutorTest::byteImage(2)}, 2750, 1500);
		LiveTest::emitPacket(tracking, {LiveTest::tool("a", 1.0), LiveTest::tool("b", 1.0)}, 4500, 3250);
		live.compute();
		TrackedSharedImageSet* c = live.liveContainer();
		ASSERT_TRUE(c);
		ASSERT_EQ(c->size(), 2);
		// Milliseconds divided by 1000: 2750 becomes 2.75 and 1500 becomes 1.5. Both images of the
		// frame share one time, as do both instruments of the packet.
		const double frameTime = device ? 2.75 : 1.5;
		const double packetTime = device ? 3.25 : 4.5;
		EXPECT_DOUBLE_EQ(c->timestamp(0), frameTime);
		EXPECT_DOUBLE_EQ(c->timestamp(1), frameTime);
		EXPECT_DOUBLE_EQ(LiveTest::liveSequence(live, "a")->timestamp(0), packetTime);
		EXPECT_DOUBLE_EQ(LiveTest::liveSequence(live, "b")->timestamp(0), packetTime);
		// Without stream data there is no time to read, and the result is 0.
		EXPECT_DOUBLE_EQ(live.extractTimestamp(nullptr), 0.0);
		EXPECT_TRUE(c->useTimestamps());
	}
}

TEST(LiveStreamProcessingAlgorithm, LimitsKeepTheNewestImagesAndSamples)
{
	struct Case
	{
		int before;                 // images buffered first (values 1 .. before)
		int frame;                  // images of the next frame (values 101 ...)
		std::vector<int> expected;  // values left, oldest first
	};
	// The limit is 5. In the first case 4 + 3 images make 7, so the two oldest, 1 and 2, are
	// dropped.
	const Case cases[] = {
		{4, 3, {3, 4, 101, 102, 103}},
		{2, 2, {1, 2, 101, 102}},
		{4, 7, {103, 104, 105, 106, 107}},   // more than the limit: the frame's newest five
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(testing::Message() << c.before << " + " << c.frame);
		ExecutorTest::FrameSource images;
		TestLive live({&images});
		live.setImageLimit(5);
		live.start();
		for (int i = 1; i <= c.before; ++i)
			images.emitValue(i);
		std::vector<std::shared_ptr<SharedImage>> frame;
		for (int i = 0; i < c.frame; ++i)
			frame.push_back(ExecutorTest::byteImage(101 + i));
		images.emitImages(frame);
		// Checked before `compute`: the limit already applies in the incoming buffer, so that
		// buffer stays bounded even if nobody computes.
		EXPECT_EQ(live.incomingValues(), c.expected);
		live.compute();
		ASSERT_TRUE(live.liveContainer());
		// The per-image components have to match the images that are left; entries of dropped
		// images must not linger.
		EXPECT_EQ(live.liveContainer()->elementwiseComponents().size(), static_cast<int>(c.expected.size()));
	}

	Quellmar::Test::TestTrackingStream tracking;
	TestLive live({&tracking});
	live.setSampleLimit(5);
	live.start();
	// Six samples at x = 0 to 5 against a limit of 5: the one at x = 0 goes, and the oldest left
	// is at x = 1.
	for (int i = 0; i < 6; ++i)
		LiveTest::emitPacket(tracking, {LiveTest::tool("a", 1.0, i)});
	EXPECT_EQ(live.incomingSamples(0), 5);
	live.compute();
	EXPECT_DOUBLE_EQ(LiveTest::liveSequence(live, "a")->rawMatrix(0)(0, 3), 1.0);
}

TEST(LiveStreamProcessingAlgorithm, ComputeSelectsEverythingWithTheFocusOnTheNewest)
{
	ExecutorTest::FrameSource images;
	Quellmar::Test::TestTrackingStream tracking;
	TestLive live({&images, &tracking});
	live.compute();
	TrackedSharedImageSet* c = live.liveContainer();
	ASSERT_TRUE(c);
	// With nothing buffered the container is empty, and a focus of -1 stands for no focused image.
	EXPECT_EQ(c->selection().size(), 0);
	EXPECT_EQ(c->focus(), -1);

	live.start();
	images.emitValue(1);
	images.emitValue(2);
	for (int i = 0; i < 3; ++i)
		LiveTest::emitPacket(tracking, {LiveTest::tool("a", 1.0, i)});
	live.compute();
	// Further computes fill the same container, so pointers to it stay valid until it is deleted.
	EXPECT_EQ(live.liveContainer(), c);
	EXPECT_EQ(c->selection().size(), 2);
	// The focus is a zero-based index: 1 for the second of two images, and 2 below for the third
	// of three samples.
	EXPECT_EQ(c->focus(), 1);
	EXPECT_EQ(LiveTest::liveSequence(live, "a")->selection().size(), 3);
	EXPECT_EQ(LiveTest::liveSequence(live, "a")->focus(), 2);
}

TEST(LiveStreamProcessingAlgorithm, CalibrationAndStreamMatrixReachTheLiveSequence)
{
	Quellmar::Test::TestTrackingStream tracking;
	Eigen::Matrix4d streamMatrix = Eigen::Matrix4d::Identity();
	streamMatrix(1, 3) = 42.0;
	tracking.setMatrix(streamMatrix);
	Eigen::Matrix4d spatial = Eigen::Matrix4d::Identity();
	spatial(2, 3) = 5.0;
	// Only "a" is calibrated, so "b" can show that a calibration is not spread to the other
	// instruments of the same stream.
	tracking.components().getOrCreate<InstrumentCalibrationDataComponent>().setCalibration("a", spatial, 0.25);
	TestLive live({&tracking});
	live.start();
	LiveTest::emitPacket(tracking, {LiveTest::tool("a", 1.0), LiveTest::tool("b", 1.0)});
	live.compute();
	TrackingSequence* a = LiveTest::liveSequence(live, "a");
	TrackingSequence* b = LiveTest::liveSequence(live, "b");
	ASSERT_TRUE(a && b);
	EXPECT_TRUE(a->matrix().isApprox(streamMatrix));
	EXPECT_TRUE(a->calibration().isApprox(spatial));
	EXPECT_DOUBLE_EQ(a->temporalOffset(), 0.25);
	ASSERT_TRUE(a->components().get<InstrumentCalibrationDataComponent>());
	EXPECT_TRUE(b->calibration().isIdentity());
	EXPECT_FALSE(b->components().get<InstrumentCalibrationDataComponent>());
}

// A tracking stream shown in a view while live processing buffers its packets: the view adds its
// display options to the stream's component list on the GUI thread while the producer reads the
// calibrations from that list. Nothing orders the two (the packet is emitted on a thread of its
// own right after the view's change), so ThreadSanitizer reports any access of the producer to the
// list's vector that the list's changes do not exclude (on a vector that grows, a read of freed
// memory).
TEST(LiveStreamProcessingAlgorithm, AViewAddingItsOptionsToTheStreamWhileItsPacketIsBufferedKeepsTheCalibration)
{
	Quellmar::Test::TestTrackingStream tracking;
	Eigen::Matrix4d spatial = Eigen::Matrix4d::Identity();
	spatial(0, 3) = 7.0;
	tracking.components().getOrCreate<InstrumentCalibrationDataComponent>().setCalibration("a", spatial, 0.5);
	TestLive live({&tracking});
	live.start();
	std::thread producer([&] { LiveTest::emitPacket(tracking, {LiveTest::tool("a", 1.0)}); });
	tracking.components().getOrCreate<DisplayOptions2d>().opacity = 0.5;   // the view, on the GUI thread
	// Joining guarantees that the packet is buffered before `compute` looks for it.
	producer.join();
	live.compute();
	TrackingSequence* a = LiveTest::liveSequence(live, "a");
	ASSERT_TRUE(a);
	EXPECT_TRUE(a->calibration().isApprox(spatial));
	EXPECT_DOUBLE_EQ(a->temporalOffset(), 0.5);
}

TEST(LiveStreamProcessingAlgorithm, TheContainerIsHandedOutOnceAndANewOneFollowsItsDeletion)
{
	ExecutorTest::FrameSource images;
	TestLive live({&images});
	live.start();
	images.emitValue(1);
	live.compute();
	// The list owns the container from here on, while the algorithm goes on filling it through its
	// own pointer.
	OwningDataList first = live.takeOutput();
	ASSERT_EQ(first.size(), 1u);
	EXPECT_TRUE(live.takeOutput().size() == 0u);
	auto* handedOut = dynamic_cast<TrackedSharedImageSet*>(first.get(0));
	ASSERT_TRUE(handedOut);

	// Still filled after the hand-over.
	images.emitValue(2);
	live.compute();
	EXPECT_EQ(handedOut->size(), 2);

	// A new container from `createLiveContainer` is handed out next; the old one is left alone.
	live.createLiveContainer();
	EXPECT_NE(live.liveContainer(), handedOut);
	OwningDataList second = live.takeOutput();
	ASSERT_EQ(second.size(), 1u);
	EXPECT_EQ(second.get(0), live.liveContainer());
	EXPECT_EQ(handedOut->size(), 2);

	// Deleting the handed-out container: forgotten, and the next compute starts a new one.
	second.clear();
	EXPECT_EQ(live.liveContainer(), nullptr);
	images.emitValue(3);
	live.compute();
	ASSERT_TRUE(live.liveContainer());
	// The size is 1 and not 3 because the new container starts empty and gets just the frame
	// emitted after the deletion.
	EXPECT_EQ(live.liveContainer()->size(), 1);
	EXPECT_EQ(live.takeOutput().size(), 1u);
}

TEST(LiveStreamProcessingAlgorithm, DeletingTheHandedOutContainerWhileProducersRunIsClean)
{
	ExecutorTest::FrameSource images;
	Quellmar::Test::TestTrackingStream tracking;
	for (int i = 0; i < 3; ++i)
		tracking.store().create(TrackerID("t" + std::to_string(i), "M", "T" + std::to_string(i)), true);
	TestLive live({&images, &tracking});
	live.start();
	std::atomic<bool> stop{false};
	std::thread producer([&] {
		for (int n = 0; !stop.load(); ++n)
			images.emitValue(n % 256, 0, static_cast<unsigned long long>(n));
	});
	tracking.startProducing(2000.0);
	// Waits until packets really flow, so that the rounds below overlap with running producers.
	ASSERT_TRUE(tracking.waitForPackets(10));
	for (int round = 0; round < 20; ++round)
	{
		live.compute();
		OwningDataList out = live.takeOutput();
		ASSERT_EQ(out.size(), 1u);
		// Fills a container that `out` already owns, which is the state in which its deletion has
		// to be noticed.
		live.compute();
		out.clear();   // the data model deletes it
		// Producers fill the buffers but do not create a container, so the pointer stays null
		// until the next `compute`.
		EXPECT_EQ(live.liveContainer(), nullptr);
	}
	tracking.stopProducing();
	stop.store(true);
	producer.join();
	live.compute();
	ASSERT_TRUE(live.liveContainer());
	EXPECT_GT(live.liveContainer()->size() + live.liveContainer()->numTracking(), 0);
}

TEST(LiveStreamProcessingAlgorithm, TheProcessingThreadLeavesNothingUnprocessedUnderABurst)
{
	ExecutorTest::FrameSource images;
	TestLive live({&images}, true);
	live.start();
	constexpr int perProducer = 1500;
	std::vector<std::thread> producers;
	for (int p = 0; p < 2; ++p)
		producers.emplace_back([&] {
			for (int n = 0; n < perProducer; ++n)
				images.emitImages({ExecutorTest::byteImage(n % 256, 2, 2)});
		});
	for (std::thread& t : producers)
		t.join();
	// Waits for the counter rather than for an empty incoming buffer, since images can also be in
	// transit between the two buffers. Two producers with 1500 frames each give 3000.
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return live.processed.load() == 2 * perProducer; }, std::chrono::seconds(30)))
		<< live.processed.load();
	EXPECT_EQ(live.incomingImages(), 0);
	live.compute();
	ASSERT_TRUE(live.liveContainer());
	EXPECT_EQ(live.liveContainer()->size(), 2 * perProducer);
}

TEST(LiveStreamProcessingAlgorithm, AFrameArrivingWhileTheHookRunsIsProcessedWithoutAnotherFrame)
{
	ExecutorTest::FrameSource images;
	TestLive live({&images}, true);
	std::atomic<int> calls{0};
	std::atomic<bool> inHook{false};
	std::atomic<bool> release{false};
	// The hook moves nothing and records how many images are waiting. It can lock the incoming
	// buffer through `incomingImages`, so the thread must call it without holding that mutex.
	live.hook = [&](TestLive& self) {
		const int call = ++calls;
		if (call == 1)   // the first frame's
		{
			inHook.store(true);
			while (!release.load())
				std::this_thread::yield();
		}
		self.processed.store(self.incomingImages());
		return false;
	};
	live.start();
	images.emitValue(1);
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return inHook.load(); }));
	// Returns although the hook is still blocked, because buffering does not wait for the
	// processing step.
	images.emitValue(2);   // arrives while the hook runs
	release.store(true);
	// Both conditions are needed: the first call can itself count two images after its release, so
	// only a second call proves that the thread looked again without a third frame.
	EXPECT_TRUE(Quellmar::Test::waitFor([&] { return calls.load() >= 2 && live.processed.load() == 2; }));
}

TEST(LiveStreamProcessingAlgorithm, StoppingAnIdleProcessingThreadTakesAboutOnePollingPeriod)
{
	ExecutorTest::FrameSource images;
	TestLive live({&images}, true);
	const auto begin = std::chrono::steady_clock::now();
	live.stopProcessingThread();
	const auto took = std::chrono::steady_clock::now() - begin;
	// Slightly less than the 100 ms period, because part of it may have passed before the clock
	// was read. The upper bound leaves room for a loaded machine.
	EXPECT_GE(took, std::chrono::milliseconds(95));
	EXPECT_LT(took, std::chrono::milliseconds(2000));
	// Stopped already: no polling period (100 ms) is waited again.
	const auto again = std::chrono::steady_clock::now();
	live.stopProcessingThread();
	EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(95));
}

TEST(LiveStreamProcessingAlgorithm, AnExceptionEndsTheProcessingThreadWithItsErrorButBufferingGoesOn)
{
	Quellmar::Test::LogCapture log;
	ExecutorTest::FrameSource images;
	TestLive live({&images}, true);
	live.hook = [](TestLive&) -> bool { throw std::runtime_error("broken hook"); };
	live.start();
	images.emitValue(1);
	// The processing thread writes the log entry, so the test has to poll for it. Waiting for it
	// also ensures that the second frame comes after the failure.
	ASSERT_TRUE(Quellmar::Test::waitFor([&] {
		return log.count(Log::Error, "LiveStreamProcessingAlgorithm",
				   "An unexpected exception occurred while running the processing thread: broken hook") == 1;
	}));
	images.emitValue(2);
	// The hook threw without moving anything, so the first frame is still buffered and the second
	// joins it.
	EXPECT_EQ(live.incomingImages(), 2);
}

TEST(LiveStreamProcessingAlgorithm, QualityThresholdIsItsOnlyConfigurationKey)
{
	Quellmar::Test::TestTrackingStream tracking;
	TestLive live({&tracking});
	Properties p;
	live.configuration(&p);
	double value = 0.0;
	ASSERT_TRUE(p.param("qualityThreshold", value));
	EXPECT_DOUBLE_EQ(value, 0.2);
	p.setParam("qualityThreshold", 0.5);
	live.configure(&p);
	EXPECT_DOUBLE_EQ(live.qualityThreshold.value(), 0.5);
	live.start();
	LiveTest::emitPacket(tracking, {LiveTest::tool("a", 0.4)});
	// Quality 0.4 would pass the default of 0.2 but is below the configured 0.5. No pose is
	// stored, so the sample is dropped and the sequence stays empty.
	EXPECT_EQ(live.incomingSamples(0), 0);
}

TEST(LiveStreamProcessingAlgorithm, SlotsOfTheBufferingStageMayAskForTheContainerWhileComputeRuns)
{
	Quellmar::Test::TestTrackingStream tracking;
	tracking.store().create(TrackerID("a", "M", "A"), true);
	TestLive live({&tracking});
	std::atomic<int> asked{0};
	// If `compute` waited for the incoming buffer while holding a lock that `liveContainer` needs,
	// this slot and `compute` would block each other.
	live.signalNewTrackingArrived.connect([&] {
		live.liveContainer();   // runs with the incoming-buffer mutex held
		++asked;
	});
	live.start();
	tracking.startProducing(5000.0);
	// At least 2000 computes, and on until some packets arrived during them (the producer thread
	// may start late on a loaded machine).
	auto computing = std::async(std::launch::async, [&] {
		// Half of the 60 seconds allowed below, so a producer that delivers too few packets ends
		// the loop in time and is not mistaken for a deadlock.
		const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
		for (int i = 0; (i < 2000 || asked.load() < 5) && std::chrono::steady_clock::now() < giveUp; ++i)
			live.compute();
	});
	// A bounded wait lets a deadlock show up as a failed assertion with a message, where a plain
	// `get` would just block.
	ASSERT_EQ(computing.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "compute and buffering dead-locked";
	tracking.stopProducing();
	EXPECT_GT(asked.load(), 0);
}
