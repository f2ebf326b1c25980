// The simulated image-plus-tracking stream group: the content of its compound frames (instrument
// poses, qualities and stamps, ramp images, numbering across tracking substreams, the counter's
// wrap), its substream list, its pace and pausing on the GL worker, and its threading (substreams
// added and removed from another thread, a running group destroyed). Also its IO algorithm and
// the controller the plug-in gives it.
#include "host/algorithm/AlgorithmControllerFactory.h"
#include "host/algorithm/AlgorithmFactory.h"
#include "host/algorithm/DataModel.h"
#include "host/algorithm/FactoryRegistry.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "display/TrackingStreamDisplayHandler.h"
#include "host/gui/GlTrackingSequence.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/ImageView3D.h"
#include "host/gui/MainWindowBase.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/tracking/TrackingInstrument.h"
#include "host/tracking/TrackingSequence.h"
#include "plugin/StreamAlgorithmControllerFactory.h"
#include "plugin/StreamAlgorithmFactory.h"
#include "processing/StreamControllerBase.h"
#include "simulated/FakeImageTrackingStreamGroup.h"
#include "simulated/FakeImageTrackingStreamGroupAlgorithm.h"
#include "stream/CompoundStreamData.h"
#include "stream/ImageStream.h"
#include "stream/ImageStreamData.h"
#include "stream/TrackingStreamData.h"
#include "stream/TrackingSubstream.h"
#include "support/GuiTestApp.h"
#include "support/LogCapture.h"
#include "support/TestWait.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace Quellmar;
using namespace std::chrono_literals;

namespace FakeImageTrackingStreamGroupTests
{
	using Type = FakeImageTrackingStreamGroup::SubstreamType;

	/// A group whose frames the test makes itself, one `step` at a time, without the worker.
	class SteppedGroup : public FakeImageTrackingStreamGroup
	{
	public:
		// Closing belongs in this destructor, where the object is still a whole SteppedGroup; once
		// the base destructor runs, virtual calls no longer reach this class.
		~SteppedGroup() override { closeForDestruction(); }
		// Runs one round of work on the calling thread, so a connected FrameLog already holds the
		// new frame when this returns and the tests need no waiting.
		void step() { doWork(); }
	};

	// Wall-clock time since the epoch, cut to whole milliseconds. A frame made within the same
	// millisecond gets an equal number, which is why the tests bracket stamps with inclusive
	// bounds.
	std::uint64_t nowMs()
	{
		return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
	}

	/// Keeps every compound frame the group announces (heap object: it holds a mutex and is
	/// reached from the worker).
	struct FrameLog
	{
		// The slot captures this, so the log must stay at one address and be disconnected before
		// it goes. It may run on the group's worker, hence the lock around the push.
		explicit FrameLog(StreamGroupBase& group)
		{
			connection = group.signalNewCompoundData.connect([this](std::shared_ptr<const CompoundStreamData> frame) {
				std::lock_guard<std::mutex> lock(mutex);
				frames.push_back(std::move(frame));
			});
		}
		// Ends the slot's access to this object before the members go. The tests destroy the log
		// before the group.
		~FrameLog()
		{
			if (connection)
				connection->disconnect();
		}
		std::size_t size() const
		{
			std::lock_guard<std::mutex> lock(mutex);
			return frames.size();
		}
		// Returns a shared pointer copied under the lock, so the frame stays valid even if the
		// worker grows the vector right afterwards. An index past the end gives null instead of
		// failing.
		std::shared_ptr<const CompoundStreamData> at(std::size_t i) const
		{
			std::lock_guard<std::mutex> lock(mutex);
			return i < frames.size() ? frames[i] : nullptr;
		}
		// Mutable so that the const readers size() and at() can lock it too.
		mutable std::mutex mutex;
		std::vector<std::shared_ptr<const CompoundStreamData>> frames;
		std::shared_ptr<SignalConnection> connection;
	};

	// A null packet or one of another type gives an empty list, so callers check the size before
	// they compare the entries.
	std::vector<TrackingInstrument> instrumentsOf(const std::shared_ptr<const StreamData>& packet)
	{
		auto tracking = std::dynamic_pointer_cast<const TrackingStreamData>(packet);
		return tracking ? tracking->instruments() : std::vector<TrackingInstrument>();
	}

	// Gives null unless the packet is an image packet whose first image has its pixels in main
	// memory. The pointer owns nothing: the caller must keep the frame, directly or through the
	// log, for as long as it reads.
	const unsigned char* pixelsOf(const std::shared_ptr<const StreamData>& packet)
	{
		auto image = std::dynamic_pointer_cast<const ImageStreamData>(packet);
		if (!image || image->images().empty() || !image->images().front()->mem())
			return nullptr;
		return static_cast<const unsigned char*>(image->images().front()->mem()->data());
	}
}
using namespace FakeImageTrackingStreamGroupTests;

// No frame is made here, so this pins the state before the first round of work: two image
// substreams exist already, while the device list is still empty.
TEST(FakeImageTrackingStreamGroupGl, StartsAsAProxyWithTwoImageSubstreams)
{
	auto group = std::make_unique<FakeImageTrackingStreamGroup>();
	EXPECT_EQ(group->name(), "Fake Proxy Image Stream");
	EXPECT_EQ(group->kind(), Data::Kind::TrackingStream);
	EXPECT_TRUE(group->supportsPausing());
	// The group is its own proxy, which is why its own instruments later arrive as the frame's
	// proxyStreamData().
	EXPECT_EQ(group->proxyStream(), group.get());
	const std::vector<Stream*> members = group->substreams();
	ASSERT_EQ(members.size(), 2u);
	for (Stream* member : members)
	{
		EXPECT_NE(dynamic_cast<ImageStream*>(member), nullptr);
		EXPECT_EQ(member->name(), "Fake Proxy Image Stream (child)");
	}
	EXPECT_TRUE(group->devices().empty());
	EXPECT_EQ(group->numInstruments(false), 0);
}

// Two tracking substreams are added so that the numbering can be followed across packets: the
// proxy has instruments 0 and 1, the first substream 2 and 3, the second 4 and 5.
TEST(FakeImageTrackingStreamGroupGl, FirstFrameHoldsTheDocumentedInstrumentsAndRamps)
{
	auto group = std::make_unique<SteppedGroup>();
	group->addFakeSubstream(Type::Tracking);
	group->addFakeSubstream(Type::Tracking);
	auto log = std::make_unique<FrameLog>(*group);
	// Taken directly around the step, these two times enclose the stamps the frame may carry.
	const std::uint64_t before = nowMs();
	group->step();
	const std::uint64_t after = nowMs();
	const auto frame = log->at(0);
	ASSERT_NE(frame, nullptr);

	// The proxy: two instruments at the first angle (0.05), stamped with the frame's time.
	const std::vector<TrackingInstrument> proxy = instrumentsOf(frame->proxyStreamData());
	ASSERT_EQ(proxy.size(), 2u);
	// Quality is 0.8 less 0.1 per instrument number, plus 0.00078125 per count. The first frame
	// has count 1, so instrument 0 gets 0.8 + 0.00078125 and instrument 1 gets 0.7 + 0.00078125.
	const double qualities[] = {0.80078125, 0.70078125};
	for (unsigned i = 0; i < 2; ++i)
	{
		SCOPED_TRACE(i);
		EXPECT_EQ(proxy[i].id.ID(), "faketrk-" + std::to_string(i));
		EXPECT_EQ(proxy[i].id.name(), "instrument " + std::to_string(i));
		EXPECT_EQ(proxy[i].id.modelNumber(), "");
		EXPECT_NEAR(proxy[i].quality, qualities[i], 1e-12);
		// The expected position matches 5 sin(0.05) = 0.2499 in x and 25 cos(0.05) = 24.9688 in y.
		// Both instruments share it; only their qualities and names differ.
		EXPECT_NEAR(proxy[i].pose(0, 3), 0.2499, 1e-4);
		EXPECT_NEAR(proxy[i].pose(1, 3), 24.9688, 1e-4);
		EXPECT_NEAR(proxy[i].pose(2, 3), 0.0, 1e-12);
		// The rotation is about the x axis by 0.005, a tenth of the position's angle, so the x
		// column stays a unit vector.
		EXPECT_NEAR(proxy[i].pose(1, 1), std::cos(0.005), 1e-12);
		EXPECT_NEAR(proxy[i].pose(2, 1), std::sin(0.005), 1e-12);
		EXPECT_NEAR(proxy[i].pose(0, 0), 1.0, 1e-12);
		EXPECT_GE(proxy[i].timestamp, before);
		EXPECT_LE(proxy[i].timestamp, after);
		EXPECT_EQ(proxy[i].flags, 0);
		EXPECT_TRUE(proxy[i].active);
	}
	EXPECT_EQ(frame->proxyStreamData()->stream(), group.get());
	// The packet and its instruments carry one and the same device time, so the two must be equal
	// and not merely close.
	EXPECT_EQ(frame->proxyStreamData()->timestampDevice(), proxy[0].timestamp);
	EXPECT_GE(frame->proxyStreamData()->timestampArrival(), before);
	EXPECT_LE(frame->proxyStreamData()->timestampArrival(), nowMs());

	// Substreams in order: two ramps (shifted by ten for the second), then the tracking ones.
	const auto& packets = frame->substreamsStreamData();
	// The two image substreams the group starts with, plus the two tracking ones added above.
	ASSERT_EQ(packets.size(), 4u);
	const std::vector<Stream*> members = group->substreams();
	const unsigned char* first = pixelsOf(packets[0]);
	const unsigned char* second = pixelsOf(packets[1]);
	ASSERT_NE(first, nullptr);
	ASSERT_NE(second, nullptr);
	// Pixel i holds (count + i) % 256 with count 1 in the first frame, giving 1, 2 and so on. The
	// second image starts ten higher, at 11.
	EXPECT_EQ(first[0], 1);
	EXPECT_EQ(first[1], 2);
	EXPECT_EQ(first[100], 101);
	EXPECT_EQ(first[300], 45);   // (1 + 300) % 256
	EXPECT_EQ(second[0], 11);
	for (std::size_t i = 0; i < 2; ++i)
	{
		// Packets stand in the order of substreams(), so index i names the same member in both
		// lists.
		EXPECT_EQ(packets[i]->stream(), members[i]);
		EXPECT_GE(packets[i]->timestampArrival(), before);
		EXPECT_EQ(packets[i]->timestampDevice(), packets[i]->timestampArrival());
	}
	for (std::size_t k = 0; k < 2; ++k)
	{
		SCOPED_TRACE(k);
		const auto instruments = instrumentsOf(packets[2 + k]);
		ASSERT_EQ(instruments.size(), 2u);
		// First instrument number of tracking substream k: 2 for k = 0 and 4 for k = 1, as the
		// proxy uses up 0 and 1.
		const unsigned n = 2 + 2 * static_cast<unsigned>(k);
		EXPECT_EQ(instruments[0].id.ID(), "faketrk-" + std::to_string(n));
		EXPECT_EQ(instruments[1].id.ID(), "faketrk-" + std::to_string(n + 1));
		// The quality keeps falling with the running number: 0.60078125 for instrument 2 and
		// 0.40078125 for instrument 4.
		EXPECT_NEAR(instruments[0].quality, 0.8 - 0.1 * n + 0.00078125, 1e-12);
		EXPECT_EQ(packets[2 + k]->stream(), members[2 + k]);
		EXPECT_GE(packets[2 + k]->timestampArrival(), before);
		// The tracking substream took the packet's instruments over.
		auto* tracking = dynamic_cast<TrackingStream*>(members[2 + k]);
		ASSERT_NE(tracking, nullptr);
		EXPECT_EQ(tracking->numInstruments(false), 2);
	}

	// The group keeps the proxy's instruments outside its store: devices() has them, and
	// instruments() reports them through devices() as for every stream with an empty store.
	EXPECT_EQ(group->devices(), proxy);
	EXPECT_EQ(group->numInstruments(false), 0);
	EXPECT_TRUE(group->activeInstruments().empty());
	EXPECT_EQ(group->instruments(), proxy);
}

// The count is 1 in the first frame, so index 254 has count 255 and index 255 is back at 0.
// Quality climbs to 0.99921875 and then drops to 0.8, while the first ramp starts at 255 and then
// at 0.
TEST(FakeImageTrackingStreamGroupGl, CounterWrapsAfter256Frames)
{
	auto group = std::make_unique<SteppedGroup>();
	auto log = std::make_unique<FrameLog>(*group);
	for (int i = 0; i < 256; ++i)
		group->step();
	ASSERT_EQ(log->size(), 256u);
	const auto last = log->at(255);
	EXPECT_NEAR(instrumentsOf(last->proxyStreamData())[0].quality, 0.8, 1e-12);
	EXPECT_EQ(pixelsOf(last->substreamsStreamData()[0])[0], 0);
	EXPECT_EQ(pixelsOf(last->substreamsStreamData()[1])[0], 10);
	const auto previous = log->at(254);
	EXPECT_NEAR(instrumentsOf(previous->proxyStreamData())[0].quality, 0.8 + 255 * 0.00078125, 1e-12);
	EXPECT_EQ(pixelsOf(previous->substreamsStreamData()[0])[0], 255);
}

TEST(FakeImageTrackingStreamGroupGl, RemovalTakesTheLastSubstreamOfTheType)
{
	auto group = std::make_unique<SteppedGroup>();
	Quellmar::Test::LogCapture capture(Log::Warning);
	// With no tracking substream present, removal changes nothing and logs no warning, which the
	// capture confirms at the end.
	group->removeFakeSubstream(Type::Tracking);
	EXPECT_EQ(group->substreams().size(), 2u);

	group->addFakeSubstream(Type::Tracking);
	// These pointers serve for comparing identities only; after a removal the substream behind one
	// may be gone, so it must not be dereferenced.
	const std::vector<Stream*> before = group->substreams();
	ASSERT_EQ(before.size(), 3u);
	group->removeFakeSubstream(Type::Image);
	// The list was image, image, tracking. Removing an image takes the second one, at index 1, and
	// leaves the order of the others alone.
	EXPECT_EQ(group->substreams(), (std::vector<Stream*>{before[0], before[2]}));
	group->removeFakeSubstream(Type::Tracking);
	EXPECT_EQ(group->substreams(), (std::vector<Stream*>{before[0]}));
	// The removed substreams go with the next frame, which they are no part of.
	auto log = std::make_unique<FrameLog>(*group);
	group->step();
	EXPECT_EQ(log->at(0)->substreamsStreamData().size(), 1u);
	EXPECT_TRUE(capture.entries().empty());
}

TEST(FakeImageTrackingStreamGroupGl, RunsEveryTenMillisecondsAndStandsStillWhilePaused)
{
	auto group = std::make_unique<FakeImageTrackingStreamGroup>();
	auto log = std::make_unique<FrameLog>(*group);
	ASSERT_TRUE(group->start());
	for (Stream* member : group->substreams())
		EXPECT_EQ(member->currentState(), Stream::Running);
	// A substream added while the group runs is running at once.
	group->addFakeSubstream(Type::Tracking);
	EXPECT_EQ(group->substreams().back()->currentState(), Stream::Running);
	// Twenty frames give the spacing check at the end enough intervals to look at.
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return log->size() >= 20; }));
	ASSERT_TRUE(group->pauseAsync().get());
	// Read only after the pause has been confirmed, so no frame is still on its way and the count
	// can be compared exactly after the sleep.
	const std::size_t paused = log->size();
	const std::vector<TrackingInstrument> pausedDevices = group->devices();
	std::this_thread::sleep_for(100ms);   // no frame may come: nothing to wait for
	EXPECT_EQ(log->size(), paused);
	EXPECT_EQ(group->devices(), pausedDevices);
	ASSERT_TRUE(group->resumeAsync().get());
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return log->size() >= paused + 5; }));
	ASSERT_TRUE(group->closeAsync().get());

	// Frames are paced from their start: never closer than 10 ms (9 after rounding to ms).
	std::uint64_t previous = 0;
	// Covers the frames logged before the pause; those made after resuming are left out.
	for (std::size_t i = 0; i < paused; ++i)
	{
		const std::uint64_t t = instrumentsOf(log->at(i)->proxyStreamData())[0].timestamp;
		if (i > 0)
		{
			EXPECT_GE(t - previous, 9u) << "frame " << i;
		}
		previous = t;
	}
}

// The worker makes frames while a second thread adds and removes substreams and reads devices().
// The counts are compared only after that thread has ended, and then the group is destroyed
// without being stopped.
TEST(FakeImageTrackingStreamGroupGl, SubstreamsChangedFromAnotherThreadAndRunningGroupDestroyed)
{
	auto group = std::make_unique<FakeImageTrackingStreamGroup>();
	auto log = std::make_unique<FrameLog>(*group);
	std::atomic<int> devicesSeen{0};
	ASSERT_TRUE(group->start());
	std::atomic<bool> done{false};
	std::thread changer([&] {
		// Forty additions alternate image and tracking, and 13 rounds (i = 2, 5, up to 38) remove
		// one of each. Starting from two images, this leaves 2 + 40 - 26 = 16 substreams.
		for (int i = 0; i < 40; ++i)
		{
			group->addFakeSubstream(i % 2 ? Type::Tracking : Type::Image);
			std::vector<TrackingInstrument> devices = group->devices();
			devicesSeen += static_cast<int>(devices.size());
			if (i % 3 == 2)
			{
				group->removeFakeSubstream(Type::Image);
				group->removeFakeSubstream(Type::Tracking);
			}
			std::this_thread::sleep_for(1ms);
		}
		// Set last, so the main thread can wait with a time limit and the join that follows
		// returns almost at once.
		done = true;
	});
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return done.load(); }, 30s));
	changer.join();
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return log->size() >= 5; }));
	const std::size_t members = group->substreams().size();
	const std::size_t seen = log->size();
	// Asks for two more frames because the next one may have been begun before the last change to
	// the list; the one after it must show the final membership.
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return log->size() > seen + 1; }));
	EXPECT_EQ(log->at(log->size() - 1)->substreamsStreamData().size(), members);
	// Destroyed while running, frames still coming.
	log.reset();
	group.reset();
	// At least one devices() call in the changer thread found instruments, so the reads really
	// overlapped with frames being made.
	EXPECT_GT(devicesSeen.load(), 0);
}

TEST(FakeImageTrackingStreamGroupGl, AlgorithmCreatesARunningGroupAndChangesItsSubstreams)
{
	FakeImageTrackingStreamGroupAlgorithm idle;
	// Without a compute() there is no group to change. The four calls then do nothing and still
	// return 0.
	EXPECT_EQ(idle.addSubImageStream(), 0);
	EXPECT_EQ(idle.addSubTrackingStream(), 0);
	EXPECT_EQ(idle.removeSubImageStream(), 0);
	EXPECT_EQ(idle.removeSubTrackingStream(), 0);
	EXPECT_EQ(idle.stream(), nullptr);

	Algorithm* made = nullptr;
	// The list has one entry, a null pointer, and is refused all the same: the algorithm takes an
	// empty input list.
	EXPECT_FALSE(FakeImageTrackingStreamGroupAlgorithm::createCompatible(DataList{idle.stream()}, &made));
	ASSERT_TRUE(FakeImageTrackingStreamGroupAlgorithm::createCompatible(DataList(), &made));
	std::unique_ptr<Algorithm> owned(made);
	auto* algorithm = dynamic_cast<FakeImageTrackingStreamGroupAlgorithm*>(made);
	ASSERT_NE(algorithm, nullptr);
	algorithm->compute();
	EXPECT_EQ(algorithm->status(), 0);
	auto* group = dynamic_cast<FakeImageTrackingStreamGroup*>(algorithm->stream());
	ASSERT_NE(group, nullptr);
	EXPECT_EQ(group->currentState(), Stream::Running);
	EXPECT_EQ(algorithm->addSubTrackingStream(), 0);
	EXPECT_EQ(algorithm->addSubImageStream(), 0);
	EXPECT_EQ(group->substreams().size(), 4u);
	EXPECT_EQ(algorithm->removeSubTrackingStream(), 0);
	// The second removal finds no tracking substream left and still returns 0. The total goes from
	// 4 to 3, stays at 3, and ends at 2 once an image is removed.
	EXPECT_EQ(algorithm->removeSubTrackingStream(), 0);
	EXPECT_EQ(algorithm->removeSubImageStream(), 0);
	EXPECT_EQ(group->substreams().size(), 2u);
	// Not handed out: the algorithm closes and deletes the running group.
	owned.reset();
}


namespace FakeImageTrackingStreamGroupTests
{
	class FakeImageTrackingStreamGroupGui : public ::testing::Test
	{
	protected:
		// The application object must exist before any widget. The factory registry is shared by
		// the whole process, so it is emptied first and holds just the stream factories during a
		// test.
		void SetUp() override
		{
			Quellmar::Test::guiApp();
			FactoryRegistry::get().clear();
			FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmFactory>(new StreamAlgorithmFactory()));
			FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmControllerFactory>(new StreamAlgorithmControllerFactory()));
		}
		// The window goes first, while the factories are still registered, and pending events are
		// handled before the registry is emptied.
		void TearDown() override
		{
			window.reset();
			QCoreApplication::processEvents();
			FactoryRegistry::get().clear();
		}
		// Held by the fixture so that TearDown destroys it in the right order even when an
		// assertion ends a test early.
		std::unique_ptr<MainWindowBase> window;
	};
}

TEST_F(FakeImageTrackingStreamGroupGui, GetsTheGenericPanelAndShowsItsImageSubstreamsIn2D)
{
	window = std::make_unique<MainWindowBase>();
	window->resize(1200, 800);
	window->show();
	auto owned = std::make_unique<FakeImageTrackingStreamGroupAlgorithm>();
	// Taken before the move, as the window owns the algorithm afterwards. The test never calls
	// compute() itself, yet the stream is present and running once addAlgorithm() returns.
	auto* algorithm = owned.get();
	AlgorithmController* controller = window->addAlgorithm(std::move(owned));
	ASSERT_NE(controller, nullptr);
	// Comparing typeid demands exactly this panel type; a dynamic_cast would also accept a class
	// derived from it.
	EXPECT_EQ(typeid(*controller), typeid(WholePanel<StreamControllerBase>));

	auto* group = dynamic_cast<FakeImageTrackingStreamGroup*>(algorithm->stream());
	ASSERT_NE(group, nullptr);
	ASSERT_TRUE(window->dataModel()->contains(group));
	EXPECT_EQ(group->currentState(), Stream::Running);
	DisplayWidgetMulti& display = *window->displayWidget();
	const std::vector<Stream*> members = group->substreams();
	ASSERT_EQ(members.size(), 2u);
	for (Stream* member : members)
		EXPECT_TRUE(display.handlerShownData(display.view2D(0)).contains(member));

	// The group's instruments are drawn in the 3D view: its packets carry two instruments although
	// it keeps no instrument store, and the transfers keep their sequences.
	EXPECT_TRUE(display.handlerShownData(display.view3D(0)).contains(group));
	auto* tracking = dynamic_cast<TrackingStreamDisplayHandler*>(display.displayHandler(group));
	ASSERT_NE(tracking, nullptr);
	// The record may not exist before the first transfer, so it is tested first, and both
	// sequences are looked up before one is dereferenced.
	auto drawn = [&] {
		auto* record = tracking->record(group);
		return record && record->views().count(display.view3D(0)) && record->sequenceCount() == 2 &&
			record->glTrackingSequence("faketrk-0") && record->glTrackingSequence("faketrk-1") &&
			record->trackingSequence("faketrk-0")->size() > 0;
	};
	ASSERT_TRUE(Quellmar::Test::waitFor(drawn));
	// Waiting for three further transfers and checking again catches sequences that show up once
	// and are then dropped.
	const auto transfers = tracking->record(group)->statistics().transfers;
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return tracking->record(group)->statistics().transfers >= transfers + 3; }));
	EXPECT_TRUE(drawn()) << "the sequences outlive later transfers";

	// A substream added from another thread appears in the view; a removed one leaves it.
	std::thread([algorithm] { algorithm->addSubImageStream(); }).join();
	// The join guarantees that the group's list is already up to date, whereas the view may follow
	// later and is therefore waited for.
	ASSERT_EQ(group->substreams().size(), 3u);
	Stream* added = group->substreams().back();
	EXPECT_TRUE(Quellmar::Test::waitFor([&] { return display.handlerShownData(display.view2D(0)).contains(added); }));
	algorithm->removeSubImageStream();
	// This removal was called on the test's own thread, and its effect on the display is expected
	// at once, without waiting. From here on, the pointer serves only to look the substream up.
	EXPECT_FALSE(display.handlerShownData(display.view2D(0)).contains(added));
	EXPECT_FALSE(display.visibleData().contains(added));
}
