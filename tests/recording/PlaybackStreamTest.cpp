/*
 * Plays synthetic recordings through the image and tracking playback streams and checks what comes
 * out: frames, device stamps, states, index and log messages. The helpers number the data, with
 * pixel value or x translation growing by one per sample, so that a received frame tells which
 * sample it came from. A Collector is connected before the start and gathers packets under a mutex
 * while the test thread polls its counts. Sources and collectors are created before the streams
 * that use them, and so outlive them unless a test deletes a source on purpose.
 */
#include "host/core/DataComponent.h"
#include "host/core/SignalConnection.h"
#include "host/image/ImageDescriptor.h"
#include "host/image/MemImage.h"
#include "host/image/PixelType.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/tracking/TrackingSequence.h"
#include "recording/PlaybackImageStream.h"
#include "recording/PlaybackTrackingStream.h"
#include "stream/ImageStreamData.h"
#include "stream/TrackingStreamData.h"
#include "support/LogCapture.h"
#include "support/TestWait.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Quellmar;

namespace PlaybackStreamTests
{
	using Clock = std::chrono::steady_clock;

	/// The frame geometry component as a tracked ultrasound device would attach it.
	class FrameGeometryMetadata : public DataComponent<FrameGeometryMetadata>
	{
	public:
		explicit FrameGeometryMetadata(int v = 0) : value(v) {}
		std::string id() const override { return "FrameGeometryMetadata"; }
		bool operator==(const FrameGeometryMetadata& other) const { return value == other.value; }
		// Tells components of the same type apart: the tests give the set and one image different
		// values and look at which one reaches the packet.
		int value;
	};

	/// A 4 x 2 byte image filled with `value`.
	std::shared_ptr<SharedImage> image(int value, int slices = 1)
	{
		// One slice gives a plain image. Three slices give the volume that the kind test needs.
		auto img = std::make_shared<SharedImage>(ImageDescriptor(PixelTypes::UByte, 4, 2, slices));
		auto* bytes = static_cast<unsigned char*>(img->mem()->data());
		// Runs over the whole byte size, so every slice is filled. The cast keeps the low eight
		// bits: 255 stays 255, but 256 would read as 0 again.
		for (std::size_t i = 0; i < img->descriptor().byteSize(); ++i)
			bytes[i] = static_cast<unsigned char>(value);
		// The bytes were written through the raw pointer, so the image has to be told that its
		// memory changed.
		img->setDirtyMem();
		return img;
	}

	/// A set of images 0, 1, ... (pixel value = index) at the given time stamps (seconds).
	std::unique_ptr<SharedImageSet> imageSet(const std::vector<double>& stamps)
	{
		// The caller owns the set and the streams take it by reference, so it has to stay alive
		// for as long as playback should go on.
		auto set = std::make_unique<SharedImageSet>();
		for (std::size_t i = 0; i < stamps.size(); ++i)
		{
			set->add(image(static_cast<int>(i)));
			// The stamp is addressed by index, so it follows the add that gives the image that
			// index.
			set->setTimestamp(stamps[i], static_cast<int>(i));
		}
		return set;
	}

	// Multiplies instead of adding up the step, so rounding errors do not accumulate. For example,
	// evenStamps(3, 0.1) gives about 0, 0.1 and 0.2 s, and a count of 0 gives an empty list.
	std::vector<double> evenStamps(int count, double step)
	{
		std::vector<double> stamps;
		for (int i = 0; i < count; ++i)
			stamps.push_back(i * step);
		return stamps;
	}

	// The shift sits in row 0 of the last column, which is where the tests read it back as pose(0,
	// 3).
	Eigen::Matrix4d translation(double x)
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m(0, 3) = x;
		return m;
	}

	// Sample i lies at x = offset + i, so an offset of 10 gives 10, 11, 12 and keeps two
	// instruments apart in one packet. With quality, each sample also carries 0.5 and its own
	// index as flags. Without it, the shorter add is used and the stream has to supply the
	// quality.
	std::unique_ptr<TrackingSequence> sequence(const std::string& id, const std::vector<double>& stamps, double offset, bool withQuality = true)
	{
		auto ts = std::make_unique<TrackingSequence>(id + " recording");
		ts->setTrackerID(TrackerID(id, "M-" + id, "Tool " + id));
		for (std::size_t i = 0; i < stamps.size(); ++i)
		{
			if (withQuality)
				ts->add(translation(offset + static_cast<double>(i)), stamps[i], 0.5, static_cast<int>(i));
			else
				ts->add(translation(offset + static_cast<double>(i)), stamps[i]);
		}
		return ts;
	}

	/// What a stream emitted, in order.
	struct Frame
	{
		// Recorded time in milliseconds as the packet reports it, unlike `received`, which is the
		// moment of arrival on the steady clock and is used to measure gaps.
		std::uint64_t device = 0;
		Clock::time_point received;
		int pixel = -1;                                  // image records: the first byte
		int geometry = -1;                               // the FrameGeometryMetadata value, if any
		// Kept beside the value because a packet holding two components of this type would
		// otherwise look the same as one holding a single component.
		std::size_t geometryCount = 0;
		std::vector<TrackingInstrument> instruments;     // tracking packets
	};

	// Gathers packets from one stream. The handlers capture `this`, so the collector has to stay
	// in place and outlive the connection or the stream. The tests do this by calling detach at
	// the end or by declaring the collector first.
	struct Collector
	{
		std::mutex mutex;
		std::vector<Frame> frames;
		std::shared_ptr<SignalConnection> connection;
		std::shared_ptr<SignalConnection> endConnection;
		// Atomic because the handler raises it while the test thread polls it. It counts ends over
		// the collector's whole life, so a second pass is awaited as 2.
		std::atomic<int> ended{0};

		// Call it before the start, or the first frames may be missed.
		void attach(Stream& stream)
		{
			connection = stream.signalNewData.connect([this](std::shared_ptr<const StreamData> data) {
				Frame f;
				f.device = data->timestampDevice();
				f.received = Clock::now();
				// One handler serves both stream kinds: the cast gives null for the other kind,
				// and the fields of that kind keep their defaults, such as pixel -1.
				if (const auto* image = dynamic_cast<const ImageStreamData*>(data.get()))
				{
					const auto images = image->images();
					if (!images.empty() && images.front()->mem())
						f.pixel = *static_cast<const unsigned char*>(images.front()->mem()->data());
				}
				if (const auto* packet = dynamic_cast<const TrackingStreamData*>(data.get()))
					f.instruments = packet->instruments();
				const auto all = data->components().getAll<FrameGeometryMetadata>();
				f.geometryCount = all.size();
				if (!all.empty())
					f.geometry = all.front()->value;
				// The frame is built before the lock is taken, so a test thread polling count() is
				// held up just for the push.
				std::lock_guard<std::mutex> lock(mutex);
				frames.push_back(std::move(f));
			});
			endConnection = stream.signalStreamEnded.connect([this]() { ++ended; });
		}
		// The null checks let it run on a collector that was never attached.
		void detach()
		{
			if (connection)
				connection->disconnect();
			if (endConnection)
				endConnection->disconnect();
		}
		std::size_t count()
		{
			std::lock_guard<std::mutex> lock(mutex);
			return frames.size();
		}
		// Returns a snapshot, so a test can index and iterate while the stream goes on appending
		// to the original.
		std::vector<Frame> copy()
		{
			std::lock_guard<std::mutex> lock(mutex);
			return frames;
		}
	};

	/// Records the state changes of a stream.
	struct StateLog
	{
		std::mutex mutex;
		std::vector<Stream::State> states;
		std::shared_ptr<SignalConnection> connection;
		void attach(Stream& stream)
		{
			// Keeps the new state of each change. A log attached late therefore does not show the
			// state the stream was already in, which several tests rely on.
			connection = stream.signalStateChanged.connect([this](Stream::StateChange change) {
				std::lock_guard<std::mutex> lock(mutex);
				states.push_back(change.newState);
			});
		}
		// Asks whether a state occurred at all. Tests that care about the order lock the mutex and
		// compare the whole list.
		bool saw(Stream::State state)
		{
			std::lock_guard<std::mutex> lock(mutex);
			return std::find(states.begin(), states.end(), state) != states.end();
		}
	};
}

using namespace PlaybackStreamTests;

// Besides the validity of the stamps, this pins down the defaults that later tests build on: speed
// 1, index 0, looping on and delayed frames not skipped.
TEST(PlaybackImageStream, ConstructionDecidesKindFocusAndTimestampValidity)
{
	const double nan = std::numeric_limits<double>::quiet_NaN();
	struct Case
	{
		const char* what;
		std::vector<double> stamps;
		bool valid;
	};
	// Validity does not mean sorted: 0.5, 0.1, 0.3 passes. Steps of 1e-7 s fail although they
	// increase, and so does a single NaN, while one image passes without having any step.
	for (const Case& c : {Case{"increasing", {0.0, 0.1, 0.2}, true}, Case{"all equal", {1.0, 1.0, 1.0}, false},
			 Case{"steps of 1e-7", {0.0, 1e-7, 2e-7}, false}, Case{"one image", {5.0}, true}, Case{"a NaN", {0.0, nan, 0.2}, false},
			 Case{"backwards then forwards", {0.5, 0.1, 0.3}, true}})
	{
		SCOPED_TRACE(c.what);
		auto set = imageSet(c.stamps);
		auto stream = std::make_unique<PlaybackImageStream>(*set);
		EXPECT_EQ(stream->timestampsValid(), c.valid);
		EXPECT_EQ(stream->name(), "");
		EXPECT_EQ(stream->uuid(), "PlaybackImageStream");
		EXPECT_FALSE(stream->workerThreadRequiresOpenGl());
		EXPECT_TRUE(stream->supportsPausing());
		EXPECT_EQ(stream->data(), set.get());
		EXPECT_EQ(stream->speedFactor(), 1.0);
		EXPECT_EQ(stream->currentIndex(), 0);
		EXPECT_TRUE(stream->timer().isLooped());
		EXPECT_FALSE(stream->timer().skipDelayedFrames());
	}
	auto volumes = std::make_unique<SharedImageSet>();
	volumes->add(image(1, 3));
	EXPECT_EQ(PlaybackImageStream(*volumes).kind(), Data::Kind::VolumeStream);
	auto set = imageSet({0.0, 1.0, 2.0});
	// The focus is set before the stream is built, and the stream is expected to take it over
	// instead of beginning at 0.
	set->setFocus(2);
	PlaybackImageStream stream(*set);
	EXPECT_EQ(stream.kind(), Data::Kind::ImageStream);
	EXPECT_EQ(stream.focus(), 2);
}

// An explicit property decides, whatever the modality. Without one, a video sequence and a single
// image are top-down, while ultrasound and X-Ray sequences are not: three ultrasound images give
// false, one gives true.
TEST(PlaybackImageStream, TopDownRule)
{
	struct Case
	{
		const char* what;
		int images;
		Data::Modality modality;
		int property;    // -1: none
		bool topDown;
	};
	for (const Case& c : {Case{"property true", 3, Data::Modality::Ultrasound, 1, true}, Case{"property false", 3, Data::Modality::Video, 0, false},
			 Case{"X-Ray sequence", 3, Data::Modality::XRay, -1, false}, Case{"ultrasound sequence", 3, Data::Modality::Ultrasound, -1, false},
			 Case{"video sequence", 3, Data::Modality::Video, -1, true}, Case{"one ultrasound image", 1, Data::Modality::Ultrasound, -1, true}})
	{
		SCOPED_TRACE(c.what);
		auto set = imageSet(evenStamps(c.images, 0.1));
		set->setModality(c.modality);
		// Left unset for -1, so that the stream has to fall back on modality and image count.
		if (c.property >= 0)
			set->properties().setParam("topDown", c.property == 1);
		EXPECT_EQ(PlaybackImageStream(*set).topDown(), c.topDown);
	}
}

// 2.0007 s is 2000.7 ms and has to come out as 2000. The tracking stream rounds the same time to
// 2001.
TEST(PlaybackImageStream, DeviceStampsAreTheRecordedTimesTruncatedToMilliseconds)
{
	// 1.001 has no exact double, and 1.001 * 1000 lands just below 1001. Cutting off that product
	// directly would give 1000, so the expected 1001 also guards against this rounding error.
	auto set = imageSet({0.0, 1.001, 2.0007});
	auto collector = std::make_unique<Collector>();
	auto stream = std::make_unique<PlaybackImageStream>(*set);
	collector->attach(*stream);
	// Streams loop by default. Without this the pass would start over and the wait for its end
	// would not be met by the last frame.
	stream->timer().setLooped(false);
	// Shortens the wait: 2.0007 s of recording last about 40 ms at fifty times the speed.
	stream->setSpeedFactor(50.0);
	ASSERT_TRUE(stream->start());
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return collector->ended.load() == 1; }));
	const auto frames = collector->copy();
	ASSERT_EQ(frames.size(), 3u);
	EXPECT_EQ(frames[0].device, 0u);
	EXPECT_EQ(frames[1].device, 1001u);
	EXPECT_EQ(frames[2].device, 2000u);
	for (int i = 0; i < 3; ++i)
		EXPECT_EQ(frames[static_cast<std::size_t>(i)].pixel, i) << "frames carry their own image";
	collector->detach();
}

// With no usable steps the speed factor itself becomes the rate: factor 2 means 2 Hz, or 0.5 s
// between frames.
TEST(PlaybackImageStream, EqualStampsPlayAtTheSpeedFactorInHertz)
{
	Quellmar::Test::LogCapture log;
	auto set = imageSet({3.0, 3.0, 3.0});
	auto collector = std::make_unique<Collector>();
	auto stream = std::make_unique<PlaybackImageStream>(*set);
	collector->attach(*stream);
	stream->timer().setLooped(false);
	stream->setSpeedFactor(2.0);
	ASSERT_TRUE(stream->start());
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return collector->ended.load() == 1; }));
	EXPECT_EQ(log.count(Log::Warning, "Stream.PlaybackStreamBase", "Timestamps are invalid. Assuming constant rate of 2 Hz"), 1);
	const auto frames = collector->copy();
	ASSERT_EQ(frames.size(), 3u);
	for (std::size_t i = 1; i < frames.size(); ++i)
	{
		const double gap = std::chrono::duration<double>(frames[i].received - frames[i - 1].received).count();
		// The window around 0.5 s is wider above than below, since a busy machine delays frames
		// but should not bring them early.
		EXPECT_GE(gap, 0.45) << i;
		EXPECT_LE(gap, 0.9) << i;
	}
	// The assumed rate sets the pace and leaves the stamps alone: the third frame still reports
	// its recorded 3.0 s.
	EXPECT_EQ(frames[2].device, 3000u);
	collector->detach();
}

TEST(PlaybackImageStream, SpeedFactorLimits)
{
	Quellmar::Test::LogCapture log;
	auto set = imageSet({0.0, 0.1});
	PlaybackImageStream stream(*set);
	struct Case
	{
		double factor;
		bool accepted;
	};
	// 0.0005 is refused and 0.001 accepted, so the lower limit lies above zero. NaN needs its own
	// case because every ordered comparison with it is false, which lets it slip through a check
	// written the wrong way round.
	for (const Case& c : {Case{0.0005, false}, Case{0.001, true}, Case{0.0, false}, Case{-3.0, false}, Case{std::nan(""), false},
			 Case{std::numeric_limits<double>::infinity(), false}, Case{4.0, true}})
	{
		SCOPED_TRACE(c.factor);
		// A refused factor has to leave the last accepted one in place. After 0.001 was taken, 0,
		// -3, NaN and infinity must all leave 0.001.
		const double before = stream.speedFactor();
		// Cleared for each case, so that the expected count of 0 or 1 belongs to this factor
		// alone.
		log.clear();
		stream.setSpeedFactor(c.factor);
		EXPECT_EQ(stream.speedFactor(), c.accepted ? c.factor : before);
		EXPECT_EQ(log.count(Log::Warning, "Stream.PlaybackStreamBase", "Speed factor has to be greater than zero."), c.accepted ? 0 : 1);
	}
}

TEST(PlaybackImageStream, OneImageWithoutLoopingEndsOpenAtIndexZeroOnce)
{
	auto set = imageSet({7.0});
	auto collector = std::make_unique<Collector>();
	auto stream = std::make_unique<PlaybackImageStream>(*set);
	collector->attach(*stream);
	stream->timer().setLooped(false);
	ASSERT_TRUE(stream->start());
	// Waits for both the end signal and the state, because seeing one does not prove that the
	// other has happened yet.
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return collector->ended.load() == 1 && stream->currentState() == Stream::Open; }));
	EXPECT_EQ(collector->count(), 1u);
	EXPECT_EQ(stream->currentIndex(), 0);
	EXPECT_FALSE(stream->timer().isRunning());
	// the next start plays the pass again
	ASSERT_TRUE(stream->start());
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return collector->ended.load() == 2 && stream->currentState() == Stream::Open; }));
	EXPECT_EQ(collector->count(), 2u);
	collector->detach();
}

namespace PlaybackStreamTests
{
	/// A playback stream whose start hook returns only once its single-frame pass has ended, or
	/// after 300 ms: a pass that ends while the start is still under way.
	template<typename Base>
	class SlowToStart : public Base
	{
	public:
		// Takes the collector for itself and forwards the rest to the base constructor. The
		// collector is held by reference and has to outlive the stream.
		template<typename... A>
		explicit SlowToStart(Collector& collector, A&&... args)
			: Base(std::forward<A>(args)...)
			, m_collector(collector)
		{
		}
		// Closes while this class's part still exists. Once the base destructor runs, virtual
		// calls no longer reach the override here and m_collector is gone.
		~SlowToStart() override { this->closeForDestruction(); }

	protected:
		bool startImpl() override
		{
			const bool started = Base::startImpl();
			// Holds the start open until the end has been signalled. The 300 ms limit keeps the
			// start from hanging if the end cannot come before the start returns.
			Quellmar::Test::waitFor([&] { return m_collector.ended.load() > 0; }, std::chrono::milliseconds(300));
			return started;
		}

	private:
		Collector& m_collector;
	};

	/// Starts a one-frame, non-looping stream from Closed; the pass ends while the start is under
	/// way, and the stream must end Open (the start's Running must not come after the end). The
	/// collector outlives the stream.
	template<typename StreamType>
	void expectAPassEndingDuringItsStartEndsOpen(StreamType& stream, Collector& collector)
	{
		// The ASSERT macros below leave this helper and not the calling test, so callers should
		// have nothing after the call that depends on its success.
		collector.attach(stream);
		stream.timer().setLooped(false);
		ASSERT_EQ(stream.currentState(), Stream::Closed);
		ASSERT_TRUE(stream.start());
		ASSERT_TRUE(Quellmar::Test::waitFor([&] { return collector.ended.load() == 1; }));
		// The end may be signalled before the state settles, so Open gets up to two seconds. On
		// failure the message names the state the stream got stuck in.
		EXPECT_TRUE(Quellmar::Test::waitFor([&] { return stream.currentState() == Stream::Open; }, std::chrono::seconds(2)))
			<< Stream::stateToString(stream.currentState());
		EXPECT_EQ(collector.count(), 1u);
	}
}

TEST(PlaybackStreams, APassEndingWhileAStartFromClosedIsUnderWayEndsOpen)
{
	{
		SCOPED_TRACE("image");
		auto set = imageSet({7.0});
		// Declared before the stream and so destroyed after it, which is why this test needs no
		// detach.
		Collector collector;
		SlowToStart<PlaybackImageStream> stream(collector, *set);
		expectAPassEndingDuringItsStartEndsOpen(stream, collector);
	}
	{
		SCOPED_TRACE("tracking");
		auto a = sequence("a", {0.0}, 0.0);
		Collector collector;
		// The null second argument means there is no image stream to follow, so the tracking plays
		// on its own timer.
		SlowToStart<PlaybackTrackingStream> stream(collector, std::vector<TrackingSequence*>{a.get()}, nullptr);
		expectAPassEndingDuringItsStartEndsOpen(stream, collector);
	}
}

// A reset goes back to the first frame in every state and keeps the state: while playing, the
// frames go on from the first at once; stopped, the stop keeps its index until the reset, which
// announces Open again; paused, the resume plays the first frame.
TEST(PlaybackImageStream, ResetGoesBackToTheFirstFrameInEveryState)
{
	auto set = imageSet(evenStamps(50, 0.02));
	auto collector = std::make_unique<Collector>();
	auto stream = std::make_unique<PlaybackImageStream>(*set);
	collector->attach(*stream);
	ASSERT_TRUE(stream->start());
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return collector->count() >= 3; }));
	// This count and the one after the reset bracket the call. The first frame of the new pass has
	// to lie at an index between them, both included.
	const std::size_t beforeTheReset = collector->count();
	ASSERT_TRUE(stream->reset());
	const std::size_t atTheReset = collector->count();
	EXPECT_EQ(stream->currentState(), Stream::Running);
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return collector->count() >= atTheReset + 2; }));
	{
		// The new pass's first frames may come before the reset returned; no frame of the old pass
		// comes after it.
		const auto frames = collector->copy();
		// Skips old frames that came in during the reset. With counts 3 and 4 and pixels 0 1 2 3 0
		// 1, the search goes from index 3 to 4 and passes. One more old frame would push it to 5
		// and fail.
		std::size_t first = beforeTheReset;
		while (first < frames.size() && frames[first].pixel != 0)
			++first;
		ASSERT_LE(first, atTheReset) << "a frame of the old pass came after the reset returned";
		for (std::size_t i = first; i < frames.size(); ++i)
			EXPECT_EQ(frames[i].pixel, static_cast<int>(i - first)) << i;
	}
	// Four more frames make sure that playback is well past the first one, so an index of at least
	// 2 after the stop shows that stopping did not rewind.
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return collector->count() >= atTheReset + 4; }));
	ASSERT_TRUE(stream->stopAsync().get());
	EXPECT_GE(stream->currentIndex(), 2) << "stopping keeps the index";
	// Attached after the stop, so an Open in this log comes from the reset and not from the stop.
	auto states = std::make_unique<StateLog>();
	states->attach(*stream);
	EXPECT_TRUE(stream->reset());
	EXPECT_EQ(stream->currentIndex(), 0);
	EXPECT_EQ(stream->currentState(), Stream::Open);
	EXPECT_TRUE(states->saw(Stream::Open));
	states->connection->disconnect();

	// Paused: still paused, and the resume begins at the first frame.
	ASSERT_TRUE(stream->start());
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return collector->count() >= atTheReset + 8; }));
	ASSERT_TRUE(stream->pauseAsync().get());
	ASSERT_TRUE(stream->reset());
	EXPECT_EQ(stream->currentState(), Stream::Paused);
	EXPECT_EQ(stream->currentIndex(), 0);
	// The frame count doubles as the index of the next frame to arrive, which is how the first
	// frame after the resume is found below.
	const std::size_t paused = collector->count();
	ASSERT_TRUE(stream->resumeAsync().get());
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return collector->count() >= paused + 1; }));
	EXPECT_EQ(collector->copy()[paused].pixel, 0) << "the first frame after the resume";
	ASSERT_TRUE(stream->closeAsync().get());
	EXPECT_TRUE(stream->reset()) << "closed";
	// Deletes the set while the stream is closed, so the failed reset is due to the missing data
	// and not to the state, which was accepted one line earlier.
	set.reset();
	EXPECT_FALSE(stream->reset()) << "without its set there is nothing to go back to";
	collector->detach();
}

TEST(PlaybackImageStream, CloseGoesBackToTheFirstFrameWithoutAnOpenWhileClosing)
{
	auto set = imageSet(evenStamps(100, 0.01));
	auto collector = std::make_unique<Collector>();
	auto stream = std::make_unique<PlaybackImageStream>(*set);
	collector->attach(*stream);
	ASSERT_TRUE(stream->start());
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return collector->count() >= 3; }));
	ASSERT_TRUE(stream->stopAsync().get());
	// Attached after the stop, so that the log holds the changes made by closing alone.
	auto states = std::make_unique<StateLog>();
	states->attach(*stream);
	ASSERT_TRUE(stream->closeAsync().get());
	EXPECT_EQ(stream->currentIndex(), 0);
	// The collector has counted since before the start, so a total of one also means that the stop
	// was not reported as an end.
	EXPECT_EQ(collector->ended.load(), 1) << "closing ends the stream";
	{
		std::lock_guard<std::mutex> lock(states->mutex);
		// Compares the whole list, because an Open announced by the rewind during closing would
		// show up as an extra entry.
		EXPECT_EQ(states->states, (std::vector<Stream::State>{Stream::Closing, Stream::Closed}));
	}
	states->connection->disconnect();
	collector->detach();
}

TEST(PlaybackImageStream, PauseHoldsAndResumeGoesOn)
{
	auto set = imageSet(evenStamps(200, 0.01));
	auto collector = std::make_unique<Collector>();
	auto stream = std::make_unique<PlaybackImageStream>(*set);
	collector->attach(*stream);
	EXPECT_FALSE(stream->pauseAsync().get()) << "nothing to pause before the start";
	ASSERT_TRUE(stream->start());
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return collector->count() >= 2; }));
	ASSERT_TRUE(stream->pauseAsync().get());
	EXPECT_TRUE(stream->timer().isPaused());
	const std::size_t paused = collector->count();
	// At 10 ms per frame this would bring about ten more frames if the pause did not hold.
	std::this_thread::sleep_for(std::chrono::milliseconds(100));    // looking for frames that should not come
	// Allows one frame that was already on its way when the pause took effect.
	EXPECT_LE(collector->count(), paused + 1);
	ASSERT_TRUE(stream->resumeAsync().get());
	// Three more than at the pause: even if one of them was the late frame, two came after the
	// resume.
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return collector->count() >= paused + 3; }));
	ASSERT_TRUE(stream->closeAsync().get());
	collector->detach();
}

TEST(PlaybackImageStream, FrameGeometryAndPerImageComponents)
{
	auto set = imageSet({0.0, 0.01, 0.02});
	// The qualified calls pick between two lists: the one in the Data base belongs to the whole
	// set, the one in SharedImageSet to a single image.
	set->Data::components().add(std::make_unique<FrameGeometryMetadata>(7));
	set->SharedImageSet::components(0).add(std::make_unique<FrameGeometryMetadata>(3));    // same type: assigned
	auto collector = std::make_unique<Collector>();
	auto stream = std::make_unique<PlaybackImageStream>(*set);
	collector->attach(*stream);
	stream->timer().setLooped(false);
	ASSERT_TRUE(stream->start());
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return collector->ended.load() == 1; }));
	const auto frames = collector->copy();
	ASSERT_EQ(frames.size(), 3u);
	for (const Frame& f : frames)
	{
		EXPECT_EQ(f.geometryCount, 1u) << "add-or-assign keeps one";
		// Frame 0 has both values on offset, 7 from the set and 3 from its image, and the set's
		// value has to win.
		EXPECT_EQ(f.geometry, 7);
	}
	EXPECT_EQ(set->SharedImageSet::components(0).get<FrameGeometryMetadata>()->value, 3) << "the set's own list is untouched";
	collector->detach();
}

// A speed change while playing is the clock's: the stream stays Running (no stop, no start), the
// frames go on from the current one, and the factor reported is the one the clock plays at.
TEST(PlaybackImageStream, SpeedChangeWhilePlayingGoesOnAtTheCurrentFrame)
{
	// Four seconds of recording, so the pass is far from its end when the speed changes.
	auto set = imageSet(evenStamps(400, 0.01));
	auto collector = std::make_unique<Collector>();
	auto stream = std::make_unique<PlaybackImageStream>(*set);
	collector->attach(*stream);
	ASSERT_TRUE(stream->start());
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return collector->count() >= 5; }));
	// Attached while already Running, so an empty log at the end proves that the change caused no
	// stop or restart.
	auto states = std::make_unique<StateLog>();
	states->attach(*stream);
	EXPECT_TRUE(stream->setSpeedFactor(2.0));
	EXPECT_EQ(stream->speedFactor(), 2.0);
	EXPECT_EQ(stream->timer().speed(), 2.0);
	EXPECT_EQ(stream->currentState(), Stream::Running);
	const std::size_t before = collector->count();
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return collector->count() >= before + 2; }));
	// Includes the frames from before the change, so the step across it is checked as well.
	const auto frames = collector->copy();
	// the pass goes on where it was: no jump back to frame 0 and no frame skipped
	for (std::size_t i = 1; i < frames.size(); ++i)
		EXPECT_EQ(frames[i].pixel - frames[i - 1].pixel, 1) << i;
	// At least seven frames have arrived by now. Counting up from 0, the last one is 6 or later.
	EXPECT_GT(frames.back().pixel, 3);
	{
		std::lock_guard<std::mutex> lock(states->mutex);
		EXPECT_TRUE(states->states.empty()) << "the stream never left Running";
	}
	states->connection->disconnect();
	ASSERT_TRUE(stream->closeAsync().get());
	collector->detach();
}

TEST(PlaybackImageStream, SetDeletedWhilePlaying)
{
	Quellmar::Test::LogCapture log;
	auto set = imageSet(evenStamps(500, 0.002));
	auto collector = std::make_unique<Collector>();
	auto stream = std::make_unique<PlaybackImageStream>(*set);
	collector->attach(*stream);
	ASSERT_TRUE(stream->start());
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return collector->count() >= 5; }));
	// Deletes the set in the middle of playback. The error is checked on the next line without
	// waiting, so it has to be logged before the destruction returns, whereas the move to Open may
	// follow later.
	set.reset();
	EXPECT_EQ(log.count(Log::Error, "Stream.PlaybackStreamBase", "Playback data was deleted"), 1);
	EXPECT_EQ(stream->data(), nullptr);
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return stream->currentState() == Stream::Open; }));
	const std::size_t after = collector->count();
	std::this_thread::sleep_for(std::chrono::milliseconds(30));    // looking for frames that should not come
	EXPECT_EQ(collector->count(), after);
	EXPECT_FALSE(stream->start()) << "nothing left to play";
	collector->detach();
}

TEST(PlaybackTrackingStream, InstrumentsFromTheSequences)
{
	auto a = sequence("a", {0.0, 0.1}, 0.0);
	auto b = sequence("b", {0.0, 0.1}, 10.0);
	// The stream gets plain pointers, so the sequences have to outlive it. Their order sets the
	// order of the instruments, and the first one becomes the main instrument.
	PlaybackTrackingStream stream({a.get(), b.get()}, nullptr);
	EXPECT_EQ(stream.name(), "Simulated Tracking");
	EXPECT_EQ(stream.kind(), Data::Kind::TrackingStream);
	EXPECT_TRUE(stream.supportsPausing());
	EXPECT_FALSE(stream.supportsInstrumentRenaming());
	const auto instruments = stream.instruments();
	ASSERT_EQ(instruments.size(), 2u);
	EXPECT_EQ(instruments[0].id, TrackerID("a", "M-a", "Tool a"));
	EXPECT_EQ(instruments[1].id, TrackerID("b", "M-b", "Tool b"));
	EXPECT_TRUE(instruments[0].active);
	EXPECT_EQ(stream.mainInstrumentId(), "a");
}

// The sample at 2.0007 s is 2000.7 ms and is rounded to 2001, where the image stream would cut it
// to 2000. Instrument b has no quality values and gets 1.0.
TEST(PlaybackTrackingStream, FreeRunningStampsRoundedAndEndAfterTheLastSample)
{
	auto a = sequence("a", {0.0, 1.0, 2.0007}, 0.0);
	auto b = sequence("b", {0.0, 1.0, 2.0007}, 10.0, false);
	auto collector = std::make_unique<Collector>();
	auto stream = std::make_unique<PlaybackTrackingStream>(std::vector<TrackingSequence*>{a.get(), b.get()}, nullptr);
	collector->attach(*stream);
	stream->timer().setLooped(false);
	stream->setSpeedFactor(50.0);
	ASSERT_TRUE(stream->start());
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return collector->ended.load() == 1 && stream->currentState() == Stream::Open; }));
	const auto frames = collector->copy();
	ASSERT_EQ(frames.size(), 3u) << "n samples: ends after sample n - 1";
	EXPECT_EQ(frames[0].device, 0u);
	EXPECT_EQ(frames[1].device, 1000u);
	EXPECT_EQ(frames[2].device, 2001u);
	for (std::size_t i = 0; i < frames.size(); ++i)
	{
		ASSERT_EQ(frames[i].instruments.size(), 2u);
		EXPECT_NEAR(frames[i].instruments[0].pose(0, 3), static_cast<double>(i), 1e-12);
		EXPECT_NEAR(frames[i].instruments[1].pose(0, 3), 10.0 + static_cast<double>(i), 1e-12);
		EXPECT_EQ(frames[i].instruments[0].quality, 0.5);
		EXPECT_EQ(frames[i].instruments[1].quality, 1.0) << "no quality values: 1.0";
		EXPECT_EQ(frames[i].instruments[0].flags, static_cast<int>(i));
	}
	// After the last sample the index is back at 0, ready for another pass.
	EXPECT_EQ(stream->currentIndex(), 0);
	collector->detach();
}

// The tracking stream sends one packet per image frame, with poses interpolated between samples.
// At 0.25 s, between x = 0 at 0 s and x = 1 at 0.4 s, x is 0.25 / 0.4 = 0.625.
TEST(PlaybackTrackingStream, SynchronisedTimeModeGivesThePosesAtEachFrameTime)
{
	auto set = imageSet({0.0, 0.25, 0.5, 0.75, 1.0});
	auto a = sequence("a", {0.0, 0.4, 0.8, 1.2}, 0.0);    // x 0, 1, 2, 3 at those times
	auto collector = std::make_unique<Collector>();
	auto image = std::make_unique<PlaybackImageStream>(*set);
	auto tracking = std::make_unique<PlaybackTrackingStream>(std::vector<TrackingSequence*>{a.get()}, image.get());
	collector->attach(*tracking);
	image->timer().setLooped(false);
	// Shortens the pass to about 0.1 s. The expected stamps and poses still follow recorded time.
	image->setSpeedFactor(10.0);
	// Started before the image stream, so that it is already listening when the first frame comes.
	ASSERT_TRUE(tracking->start());
	EXPECT_FALSE(tracking->timer().isRunning()) << "synchronised: no timer of its own";
	ASSERT_TRUE(image->start());
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return collector->count() == 5 && image->currentState() == Stream::Open; }));
	const auto frames = collector->copy();
	const std::vector<double> frameTimes{0.0, 0.25, 0.5, 0.75, 1.0};
	for (std::size_t i = 0; i < frames.size(); ++i)
	{
		SCOPED_TRACE(i);
		EXPECT_EQ(frames[i].device, static_cast<std::uint64_t>(std::llround(frameTimes[i] * 1000))) << "the frame's stamp";
		ASSERT_EQ(frames[i].instruments.size(), 1u);
		EXPECT_NEAR(frames[i].instruments[0].pose(0, 3), frameTimes[i] / 0.4, 1e-9);
	}
	collector->detach();
	// The tracking stream was built on the image stream's pointer, so it is released first.
	tracking.reset();
	image.reset();
}

TEST(PlaybackTrackingStream, SynchronisedIndexModeStepsAndWraps)
{
	auto set = imageSet(evenStamps(7, 0.01));
	// The stamps 5 and 9 s lie far beyond the images' 0.06 s. If time were still used, x would
	// stay near 0, so stepping 0, 1, 2 shows that the stamps are ignored.
	auto a = sequence("a", {0.0, 5.0, 9.0}, 0.0);
	auto collector = std::make_unique<Collector>();
	auto image = std::make_unique<PlaybackImageStream>(*set);
	auto tracking = std::make_unique<PlaybackTrackingStream>(std::vector<TrackingSequence*>{a.get()}, image.get());
	tracking->setIgnoreTimestampsInSyncMode(true);
	EXPECT_TRUE(tracking->ignoreTimestampsInSyncMode());
	collector->attach(*tracking);
	image->timer().setLooped(false);
	ASSERT_TRUE(tracking->start());
	ASSERT_TRUE(image->start());
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return collector->count() == 7 && image->currentState() == Stream::Open; }));
	const auto frames = collector->copy();
	// Sample index is frame index modulo 3: frame 3 wraps to 0 and frame 6 does so again.
	const std::vector<double> expected{0, 1, 2, 0, 1, 2, 0};
	for (std::size_t i = 0; i < frames.size(); ++i)
		EXPECT_NEAR(frames[i].instruments.at(0).pose(0, 3), expected[i], 1e-12) << i;
	collector->detach();
	tracking.reset();
	image.reset();
}

// Calls sendTrackingData directly, without starting the stream, and reads each result right after
// the call. The four calls play samples 0, 1, 0 and 1, hence the alternating 0.0 and 1.0 in the
// sums.
TEST(PlaybackTrackingStream, IgnoreCalibrationOnThenOff)
{
	auto a = sequence("a", {0.0, 1.0}, 0.0);
	const Eigen::Matrix4d calibration = translation(100.0);
	a->setCalibration(calibration);
	// A reference at -5 enters through its inverse and adds 5, so sample 0 with calibration gives
	// 5 + 0 + 100 = 105.
	const Eigen::Matrix4d reference = translation(-5.0);
	a->setRelativeTrackingReference(reference);
	auto collector = std::make_unique<Collector>();
	PlaybackTrackingStream stream({a.get()}, nullptr);
	collector->attach(stream);
	// Needs at least one collected packet, as back() on an empty vector is undefined. It returns
	// the number by value, so the temporary copy of the frames may go.
	const auto lastX = [&] { return collector->copy().back().instruments.at(0).pose(0, 3); };

	stream.sendTrackingData(0, 0, true);
	EXPECT_NEAR(lastX(), 5.0 + 0.0 + 100.0, 1e-12) << "calibrated and relative";
	stream.setIgnoreCalibration(true);
	EXPECT_TRUE(stream.ignoreCalibration());
	EXPECT_NE(stream.playbackTrackingSequence(0), a.get()) << "a working copy";
	stream.sendTrackingData(1000, 0, true);
	EXPECT_NEAR(lastX(), 5.0 + 1.0, 1e-12) << "without calibration";
	stream.setIgnoreRelativity(true);
	stream.sendTrackingData(0, 0, true);
	EXPECT_NEAR(lastX(), 0.0, 1e-12) << "without calibration and reference";
	stream.setIgnoreCalibration(false);
	stream.setIgnoreRelativity(false);
	// The pointer comes back once both switches are off, which shows that the copy was put aside
	// and not merged into the source.
	EXPECT_EQ(stream.playbackTrackingSequence(0), a.get()) << "the sources again";
	stream.sendTrackingData(1000, 0, false);
	EXPECT_NEAR(lastX(), 5.0 + 1.0 + 100.0, 1e-12) << "with calibration again";
	EXPECT_EQ(a->calibration(), calibration) << "the source stays as it was";
	collector->detach();
}

// The first sequence sets the length. Over four calls a gives 0, 1, 2, 3 while b gives 10, 11, 11,
// 11. The last sample is repeated twice, yet the warning comes once.
TEST(PlaybackTrackingStream, ShorterSequenceRepeatsItsLastSampleWarnedOnce)
{
	Quellmar::Test::LogCapture log;
	auto a = sequence("a", {0.0, 1.0, 2.0, 3.0}, 0.0);
	auto b = sequence("b", {0.0, 1.0}, 10.0);
	auto collector = std::make_unique<Collector>();
	PlaybackTrackingStream stream({a.get(), b.get()}, nullptr);
	collector->attach(stream);
	for (int i = 0; i < 4; ++i)
		stream.sendTrackingData(0, 0, true);
	const auto frames = collector->copy();
	ASSERT_EQ(frames.size(), 4u);
	EXPECT_NEAR(frames[3].instruments.at(0).pose(0, 3), 3.0, 1e-12);
	EXPECT_NEAR(frames[3].instruments.at(1).pose(0, 3), 11.0, 1e-12);
	EXPECT_EQ(log.count(Log::Warning, "Stream.PlaybackStreamBase", "A tracking sequence is shorter than the first; its last sample is repeated."), 1);
	EXPECT_EQ(stream.currentIndex(), 0) << "wraps after the first sequence's last sample";
	collector->detach();
}

TEST(PlaybackTrackingStream, NoSequenceNoPacketsAndNoStart)
{
	Quellmar::Test::LogCapture log;
	auto collector = std::make_unique<Collector>();
	// An empty list is a valid argument for the constructor. Sending then does nothing, and the
	// start is what fails and logs the reason.
	auto stream = std::make_unique<PlaybackTrackingStream>(std::vector<TrackingSequence*>{}, nullptr);
	collector->attach(*stream);
	EXPECT_EQ(stream->instruments().size(), 0u);
	stream->sendTrackingData(0, 0, true);
	EXPECT_EQ(collector->count(), 0u);
	EXPECT_FALSE(stream->start());
	EXPECT_TRUE(log.contains("No tracking sequence."));
	collector->detach();
}

TEST(PlaybackTrackingStream, SequenceDeletedWhilePlaying)
{
	Quellmar::Test::LogCapture log;
	auto a = sequence("a", std::vector<double>(evenStamps(400, 0.002)), 0.0);
	auto collector = std::make_unique<Collector>();
	auto stream = std::make_unique<PlaybackTrackingStream>(std::vector<TrackingSequence*>{a.get()}, nullptr);
	collector->attach(*stream);
	ASSERT_TRUE(stream->start());
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return collector->count() >= 5; }));
	a.reset();
	EXPECT_EQ(log.count(Log::Error, "Stream.PlaybackStreamBase", "Playback data was deleted"), 1);
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return stream->currentState() == Stream::Open; }));
	const std::size_t after = collector->count();
	// A direct call after the deletion has to send nothing, although it does not go through the
	// timer that playback has stopped using.
	stream->sendTrackingData(0, 0, true);
	EXPECT_EQ(collector->count(), after);
	EXPECT_EQ(stream->playbackTrackingSequence(0), nullptr);
	collector->detach();
}

// The tracking playback's reset means what the image playback's does, in every state; without a
// sequence to play it answers false.
TEST(PlaybackTrackingStream, ResetInEveryState)
{
	// One second of samples on a looping timer, so the pass does not end by itself while the
	// states are walked through.
	auto a = sequence("a", evenStamps(100, 0.01), 0.0);
	auto stream = std::make_unique<PlaybackTrackingStream>(std::vector<TrackingSequence*>{a.get()}, nullptr);
	EXPECT_TRUE(stream->reset()) << "closed";
	ASSERT_TRUE(stream->start());
	EXPECT_TRUE(stream->reset()) << "running";
	ASSERT_TRUE(stream->pauseAsync().get());
	EXPECT_TRUE(stream->reset()) << "paused";
	EXPECT_EQ(stream->currentState(), Stream::Paused);
	ASSERT_TRUE(stream->resumeAsync().get());
	ASSERT_TRUE(stream->stopAsync().get());
	EXPECT_TRUE(stream->reset()) << "open";
	// The stop alone would have kept the index, so the 0 here is the work of the reset.
	EXPECT_EQ(stream->currentIndex(), 0);
	ASSERT_TRUE(stream->closeAsync().get());
	EXPECT_EQ(stream->currentIndex(), 0);
	PlaybackTrackingStream empty({}, nullptr);
	EXPECT_FALSE(empty.reset());
}
