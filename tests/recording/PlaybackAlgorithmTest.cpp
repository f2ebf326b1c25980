/*
 * Checks how recorded images and tracking samples are turned into live streams. The helpers at the
 * top build small in-memory recordings whose times and contents follow from the index, and run()
 * drives compute() and moves the resulting stream out to the test. The tests then look at the
 * stream from two sides: through the pointer they own and through the accessors the algorithm
 * keeps. Inputs are held by the test and declared before the algorithm and stream, so they are
 * destroyed last. State that may change after a call returns is polled with waitFor instead of
 * being read once.
 */
#include "host/core/DataList.h"
#include "host/core/Properties.h"
#include "host/core/SignalConnection.h"
#include "host/gui/PropertiesWidget.h"
#include "host/image/ImageDescriptor.h"
#include "host/image/MemImage.h"
#include "host/image/PixelType.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TrackedSharedImageSet.h"
#include "host/tracking/TrackingSequence.h"
#include "plugin/StreamAlgorithmControllerFactory.h"
#include "plugin/StreamAlgorithmFactory.h"
#include "plugin/StreamDataAnnotationFactory.h"
#include "recording/PlaybackAlgorithm.h"
#include "recording/PlaybackController.h"
#include "recording/PlaybackImageStream.h"
#include "recording/PlaybackTrackingStream.h"
#include "stream/StreamGroupBase.h"
#include "support/GuiTestApp.h"
#include "support/LogCapture.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

using namespace Quellmar;

namespace PlaybackAlgorithmTests
{
	// Fills every byte with the low eight bits of value, so images from 256 on repeat earlier
	// contents: 299 is stored as 43.
	std::shared_ptr<SharedImage> smallImage(int value)
	{
		auto img = std::make_shared<SharedImage>(ImageDescriptor(PixelTypes::UByte, 4, 2));
		auto* bytes = static_cast<unsigned char*>(img->mem()->data());
		for (std::size_t i = 0; i < img->descriptor().byteSize(); ++i)
			bytes[i] = static_cast<unsigned char>(value);
		// The pixels were written through a raw pointer, so the image has to be told that its
		// memory changed.
		img->setDirtyMem();
		return img;
	}

	// Works for any default-constructible set with add() and setTimestamp(time, index). Record i
	// lies at i * step seconds: a count of 3 and a step of 0.1 give 0, 0.1 and 0.2. A count of 0
	// gives an empty set.
	template <typename Set>
	std::unique_ptr<Set> filledSet(int count, double step)
	{
		auto set = std::make_unique<Set>();
		for (int i = 0; i < count; ++i)
		{
			set->add(smallImage(i));
			// Must follow add(), since index i does not exist in the set before it.
			set->setTimestamp(i * step, i);
		}
		return set;
	}

	// Sample i is shifted by i along x with no rotation, so a pose tells its index just as its
	// time does. The caller owns the sequence.
	std::unique_ptr<TrackingSequence> track(const std::string& id, int count, double step)
	{
		auto ts = std::make_unique<TrackingSequence>(id + " recording");
		ts->setTrackerID(TrackerID(id, "", id));
		for (int i = 0; i < count; ++i)
		{
			Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
			pose(0, 3) = i;
			ts->add(pose, i * step, 0.9, 0);
		}
		return ts;
	}

	/// Runs compute and takes the output; the stream handed out, or null.
	std::unique_ptr<Stream> run(PlaybackAlgorithm& algorithm)
	{
		algorithm.compute();
		OwningDataList output = algorithm.takeOutput();
		if (output.empty())
			return nullptr;
		auto data = output.extractFirst();
		// The cast comes before the release, so that an output which is no stream is still owned
		// by data and freed on the early return.
		auto* stream = dynamic_cast<Stream*>(data.get());
		if (!stream)
			return nullptr;
		// Ownership passes from data to the returned pointer; without the release both would
		// delete the same object.
		data.release();
		return std::unique_ptr<Stream>(stream);
	}
}

using namespace PlaybackAlgorithmTests;

TEST(PlaybackAlgorithm, CreateCompatibleTable)
{
	auto set = filledSet<SharedImageSet>(3, 0.1);
	auto set2 = filledSet<SharedImageSet>(3, 0.1);
	auto tracked = filledSet<TrackedSharedImageSet>(3, 0.1);
	auto a = track("a", 3, 0.1);
	auto b = track("b", 3, 0.1);
	// A stream is data too, so it can be put in a list, but it is not a recording that can be
	// played.
	PlaybackTrackingStream other({}, nullptr);
	struct Case
	{
		const char* what;
		DataList data;
		bool compatible;
	};
	const Case cases[] = {
		{"image set alone", DataList{set.get()}, true},
		{"tracked set alone", DataList{tracked.get()}, true},
		{"two tracking sequences", DataList{a.get(), b.get()}, true},
		{"one tracking sequence", DataList{a.get()}, true},
		{"image set and sequence", DataList{set.get(), a.get()}, false},
		{"sequence and image set", DataList{a.get(), set.get()}, false},
		{"two image sets", DataList{set.get(), set2.get()}, false},
		{"sequence and a stream", DataList{a.get(), &other}, false},
		{"a stream alone", DataList{&other}, false},
		{"nothing", DataList{}, false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		// With a null second argument the call only answers whether the data fits; the next call
		// also creates the algorithm. Both must agree.
		EXPECT_EQ(PlaybackAlgorithm::createCompatible(c.data, nullptr), c.compatible);
		Algorithm* made = nullptr;
		EXPECT_EQ(PlaybackAlgorithm::createCompatible(c.data, &made), c.compatible);
		EXPECT_EQ(made != nullptr, c.compatible);
		// The created algorithm belongs to the caller. In the refused cases made is still null and
		// the delete does nothing.
		delete made;
	}
}

TEST(PlaybackAlgorithm, ImageSetGivesOnePlaybackImageStream)
{
	auto set = filledSet<SharedImageSet>(20, 0.02);
	PlaybackAlgorithm algorithm(set.get());
	auto stream = run(algorithm);
	EXPECT_EQ(algorithm.status(), Algorithm::StatusSuccess);
	auto* image = dynamic_cast<PlaybackImageStream*>(stream.get());
	ASSERT_NE(image, nullptr);
	EXPECT_EQ(dynamic_cast<StreamGroupBase*>(stream.get()), nullptr);
	// The algorithm still points to the stream although the test now owns it.
	EXPECT_EQ(algorithm.imageStream(), image);
	EXPECT_EQ(algorithm.stream(), image);
	EXPECT_EQ(algorithm.trackingStream(), nullptr);
	EXPECT_EQ(image->currentState(), Stream::Running);
	EXPECT_EQ(StreamDataAnnotationFactory().dataDescription(*image), "Playback Stream");
	EXPECT_TRUE(algorithm.isOutputTaken());
	stream.reset();
	EXPECT_EQ(algorithm.imageStream(), nullptr) << "the deleted stream is forgotten";
	EXPECT_FALSE(algorithm.isOutputTaken());
}

TEST(PlaybackAlgorithm, TrackedSetGivesAGroupWithASynchronisedTrackingSubstream)
{
	auto set = filledSet<TrackedSharedImageSet>(20, 0.02);
	// The sequence is handed over to the set, so the test keeps no pointer to it.
	set->addTracking(track("probe", 20, 0.02));
	PlaybackAlgorithm algorithm(set.get());
	auto stream = run(algorithm);
	ASSERT_NE(stream, nullptr);
	auto* group = dynamic_cast<StreamGroupBase*>(stream.get());
	ASSERT_NE(group, nullptr);
	const auto members = group->substreams();
	// Has to stop the test on failure, because members[0] is read next.
	ASSERT_EQ(members.size(), 1u);
	auto* tracking = dynamic_cast<PlaybackTrackingStream*>(members[0]);
	ASSERT_NE(tracking, nullptr);
	EXPECT_EQ(tracking, algorithm.trackingStream());
	// The group is itself the image stream, and the tracking member follows it rather than a clock
	// of its own.
	EXPECT_EQ(tracking->followedStream(), stream.get());
	EXPECT_EQ(tracking->instruments().size(), 1u);
	EXPECT_EQ(stream->currentState(), Stream::Running);
	// The member may reach Running later than the group, hence the wait.
	EXPECT_TRUE(Quellmar::Test::waitFor([&] { return tracking->currentState() == Stream::Running; }));
	// the group closes its member with itself
	ASSERT_TRUE(stream->closeAsync().get());
	EXPECT_TRUE(Quellmar::Test::waitFor([&] { return tracking->currentState() == Stream::Closed; }));
}

TEST(PlaybackAlgorithm, TrackedSetWithoutSequencesPlaysAsAPlainImageSet)
{
	auto set = filledSet<TrackedSharedImageSet>(5, 0.02);
	PlaybackAlgorithm algorithm(set.get());
	auto stream = run(algorithm);
	ASSERT_NE(dynamic_cast<PlaybackImageStream*>(stream.get()), nullptr);
	EXPECT_EQ(dynamic_cast<StreamGroupBase*>(stream.get()), nullptr);
	EXPECT_EQ(algorithm.trackingStream(), nullptr);
	EXPECT_EQ(algorithm.status(), Algorithm::StatusSuccess);
}

TEST(PlaybackAlgorithm, SequencesAloneGiveOneFreeRunningStream)
{
	auto a = track("a", 10, 0.02);
	auto b = track("b", 10, 0.02);
	PlaybackAlgorithm algorithm(std::vector<TrackingSequence*>{a.get(), b.get()});
	auto stream = run(algorithm);
	auto* tracking = dynamic_cast<PlaybackTrackingStream*>(stream.get());
	ASSERT_NE(tracking, nullptr);
	EXPECT_EQ(tracking->name(), "Simulated Tracking");
	EXPECT_EQ(tracking->instruments().size(), 2u);
	EXPECT_EQ(tracking->followedStream(), nullptr);
	EXPECT_TRUE(tracking->timer().isRunning());
	EXPECT_EQ(algorithm.stream(), tracking);
	// The stream is dropped while both sequences it plays are still alive.
	stream.reset();
	// the sequences are still the caller's after the algorithm goes
}

TEST(PlaybackAlgorithm, RefusedInputsEndWithStatusOne)
{
	{
		Quellmar::Test::LogCapture log;
		auto empty = std::make_unique<SharedImageSet>();
		PlaybackAlgorithm algorithm(empty.get());
		EXPECT_EQ(run(algorithm), nullptr);
		EXPECT_EQ(algorithm.status(), Algorithm::StatusError);
		EXPECT_TRUE(log.contains("The image set is empty."));
	}
	{
		Quellmar::Test::LogCapture log;
		PlaybackAlgorithm algorithm(std::vector<TrackingSequence*>{});
		// The message is expected from the constructor already, before compute() runs.
		EXPECT_EQ(log.count(Log::Error, "PlaybackAlgorithm", "No tracking sequence."), 1);
		EXPECT_EQ(run(algorithm), nullptr);
		EXPECT_EQ(algorithm.status(), Algorithm::StatusError);
		EXPECT_EQ(algorithm.stream(), nullptr);
	}
	{
		// input deleted before compute: forgotten, not read
		auto set = filledSet<SharedImageSet>(3, 0.1);
		PlaybackAlgorithm algorithm(set.get());
		// Deletes the input between construction and compute(), the moment at which a plain stored
		// pointer would dangle.
		set.reset();
		EXPECT_EQ(run(algorithm), nullptr);
		EXPECT_EQ(algorithm.status(), Algorithm::StatusError);
	}
	{
		auto a = track("a", 3, 0.1);
		PlaybackAlgorithm algorithm(a.get());
		a.reset();
		EXPECT_EQ(run(algorithm), nullptr);
		EXPECT_EQ(algorithm.status(), Algorithm::StatusError);
	}
}

TEST(PlaybackAlgorithm, DelayStartLeavesTheStreamsOpen)
{
	auto set = filledSet<TrackedSharedImageSet>(5, 0.02);
	set->addTracking(track("probe", 5, 0.02));
	PlaybackAlgorithm algorithm(set.get());
	Properties p;
	p.setParam("Delay Start", true);
	// Has to come before compute(), which otherwise starts the streams.
	algorithm.configure(&p);
	EXPECT_TRUE(algorithm.delayStart());
	// The output is not taken here, so the streams are reached through the accessors only.
	algorithm.compute();
	ASSERT_NE(algorithm.imageStream(), nullptr);
	ASSERT_NE(algorithm.trackingStream(), nullptr);
	EXPECT_EQ(algorithm.imageStream()->currentState(), Stream::Open);
	EXPECT_EQ(algorithm.trackingStream()->currentState(), Stream::Open);
}

TEST(PlaybackAlgorithm, LoopSwitchedOffWhilePlayingEndsThePass)
{
	auto set = filledSet<SharedImageSet>(10, 0.01);
	PlaybackAlgorithm algorithm(set.get());
	auto stream = run(algorithm);
	ASSERT_NE(stream, nullptr);
	// Atomic, so that the handler may count on another thread than the one waiting below.
	auto ended = std::make_unique<std::atomic<int>>(0);
	auto connection = stream->signalStreamEnded.connect([&ended]() { ++*ended; });
	Properties p;
	p.setParam("Loop", false);
	algorithm.configure(&p);
	EXPECT_FALSE(algorithm.loop());
	EXPECT_FALSE(algorithm.imageStream()->timer().isLooped());
	// One pass of 10 frames at 0.01 s takes about 0.1 s. Both conditions are polled together, as
	// the signal and the state change need not be seen at the same moment.
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return ended->load() == 1 && stream->currentState() == Stream::Open; }));
	// The handler refers to ended, which is declared after stream and so destroyed before it; the
	// link must be cut first.
	connection->disconnect();
}

TEST(PlaybackAlgorithm, ConfigurationKeysAndAttributes)
{
	auto set = filledSet<SharedImageSet>(3, 0.1);
	PlaybackAlgorithm algorithm(set.get());
	Properties p;
	algorithm.configuration(&p);
	// Compared as a vector, so the order of the keys counts as well as their names.
	EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"Synchronized Mode", "Ignore Calibration", "Delay Start", "Loop", "Speed Factor", "Skip Delayed Frames"}));
	for (const char* key : {"Synchronized Mode", "Ignore Calibration", "Delay Start"})
	{
		SCOPED_TRACE(key);
		std::string hidden;
		ASSERT_TRUE(p.paramAttribute(key, "hidden", hidden));
		EXPECT_EQ(hidden, "true");
	}
	for (const char* key : {"Loop", "Skip Delayed Frames"})
		EXPECT_TRUE(p.paramAttributes(key).empty()) << key;
	using A = Properties::Attribute;
	EXPECT_EQ(p.paramAttributes("Speed Factor"), (std::vector<A>{{"withSlider", "true"}, {"min", "0.1"}, {"max", "10.0"}, {"step", "0.1"}}));
	double speed = 0;
	ASSERT_TRUE(p.param("Speed Factor", speed));
	EXPECT_EQ(speed, 1.0);
	bool sync = false;
	ASSERT_TRUE(p.param("Synchronized Mode", sync));
	EXPECT_TRUE(sync);
	EXPECT_FALSE(p.hasParam("Fps"));

	// hidden keys carry their current value as default too; a refused factor is kept as given
	Properties changed;
	changed.setParam("Synchronized Mode", false);
	changed.setParam("Speed Factor", 0.0001);
	Quellmar::Test::LogCapture log;
	algorithm.configure(&changed);
	Properties back;
	algorithm.configuration(&back);
	// Starts as true so that the false expected below can only come from paramDefault().
	bool def = true;
	ASSERT_TRUE(back.paramDefault("Synchronized Mode", def));
	EXPECT_FALSE(def);
	ASSERT_TRUE(back.param("Speed Factor", speed));
	EXPECT_EQ(speed, 0.0001);
}

TEST(PlaybackAlgorithmGui, SpeedFactorFromThePanelRestartsAtTheCurrentFrame)
{
	Quellmar::Test::guiApp();
	// 300 frames at 0.01 s last about 3 s, long enough that the index should not wrap to 0 before
	// the checks below.
	auto set = filledSet<SharedImageSet>(300, 0.01);
	auto algorithm = std::make_unique<PlaybackAlgorithm>(set.get());
	auto stream = run(*algorithm);
	ASSERT_NE(stream, nullptr);
	StreamAlgorithmControllerFactory factory;
	std::unique_ptr<AlgorithmController> controller(factory.create(algorithm.get()));
	auto* panel = dynamic_cast<PlaybackController*>(controller.get());
	ASSERT_NE(panel, nullptr) << "the chain gives the playback panel";
	ASSERT_NE(panel->propertiesWidget(), nullptr);
	panel->updatePropertiesWidget();
	Properties shown;
	panel->propertiesWidget()->configuration(&shown);
	EXPECT_TRUE(shown.hasParam("Speed Factor"));

	// Playback must have left the first frames, or a restart at 0 could not be told from one at
	// the current frame.
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return algorithm->imageStream()->currentIndex() >= 3; }));
	// Only this key changes; the others go back into the widget as they were read from it.
	shown.setParam("Speed Factor", 2.5);
	panel->propertiesWidget()->configure(&shown);
	// Called directly in place of a user's edit; it carries the widget's values to the algorithm
	// and on to the running stream.
	panel->onParameterChanged();
	EXPECT_EQ(algorithm->speedFactor(), 2.5);
	EXPECT_EQ(algorithm->imageStream()->speedFactor(), 2.5);
	EXPECT_EQ(stream->currentState(), Stream::Running);
	EXPECT_GE(algorithm->imageStream()->currentIndex(), 3) << "not back at the first frame";
	// The panel was made for the algorithm, so it goes first, while algorithm and stream still
	// exist.
	controller.reset();
	stream.reset();
}

TEST(PlaybackAlgorithmGui, RegisteredUnderItsMenuPath)
{
	Quellmar::Test::guiApp();
	StreamAlgorithmFactory algorithms;
	// The lookup uses the dotted identifier, while the descriptor's name holds the menu path with
	// its levels separated by a semicolon.
	const auto* descriptor = algorithms.algorithmDescriptor("Stream.Playback", true);
	ASSERT_NE(descriptor, nullptr);
	EXPECT_EQ(descriptor->name, "Streaming;Playback");
	EXPECT_TRUE(descriptor->attributes.none());
}
