// The camera stream base (format order, format choice, status text, typed settings), the camera
// backend registry, and the USB camera stream over the capture library's fake devices: listing,
// opening, pacing, format changes and failing or unplugged cameras.
#include "CameraTestSupport.h"
#include "QueuedStartHold.h"
#include "VideoFileTestSupport.h"

#include "host/capture/CaptureFake.h"
#include "stream/ImageStreamData.h"
#include "support/LogCapture.h"
#include "video/VideoCameraIoFactory.h"
#include "video/VideoCameraStream.h"
#include "video/VideoCameraStreamOpenPnp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <future>
#include <string>
#include <thread>

using namespace Quellmar;
using namespace std::chrono_literals;
using Quellmar::CameraTest::CameraRecorder;
using Quellmar::CameraTest::fakeDevice;
using Quellmar::CameraTest::format;
using Quellmar::Test::LogCapture;

namespace VideoCameraStreamTests
{
	using Format = VideoCameraStream::VideoStreamFrameFormat;

	// Builds a format record with 16 bits per pixel. `index` stands for the number the capture
	// library gives a format, which need not match its position in a list.
	Format frameFormat(std::uint64_t width, std::uint64_t height, double fps, const std::string& codec = "YUY2", std::int32_t index = 0)
	{
		Format f;
		f.index = index;
		f.width = width;
		f.height = height;
		f.fps = fps;
		f.bitsPerPixel = 16;
		f.codec = codec;
		return f;
	}

	/// A camera of a given device that opens and starts without hardware.
	class TestCamera : public VideoCameraStream
	{
	public:
		// `ImageStream` is initialised here although it is not a direct base: it is a virtual
		// base, so the most derived class has to construct it.
		explicit TestCamera(std::vector<Format> formats = {})
			: ImageStream("Test Camera")
			, VideoCameraStream("Test Camera")
		{
			deviceInfo.name = "Test Camera";
			deviceInfo.devicePath = "test";
			deviceInfo.formats = std::move(formats);
		}
		// Closing has to happen in this destructor: once its body is done, virtual calls no longer
		// reach the overrides below.
		~TestCamera() override { closeForDestruction(); }

		/// Feeds the camera's rate meter frames `1000 / fps` ms apart by their device time stamps.
		void measure(double fps)
		{
			// With device time stamps the measured rate depends on the numbers fed in, not on how
			// fast the test runs.
			cameraFps.setUseDeviceTimestamp(true);
			cameraFps.setUpdateInterval(0.0);
			// 62 frames make 61 intervals, so at 14.8 fps the stamps span about 4.1 s of device
			// time.
			for (int i = 0; i <= 61; ++i)
			{
				auto data = std::make_shared<ImageStreamData>(this);
				// Each stamp is rounded from the exact time, not from the previous stamp, so
				// rounding errors do not add up: 29.6 fps gives 1000, 1034, 1068, 1101. Every call
				// starts again at 1000.
				data->setTimestampDevice(static_cast<unsigned long long>(std::llround(1000.0 + i * 1000.0 / fps)));
				cameraFps.onStreamData(data);
			}
		}

	protected:
		// The four steps succeed at once, so the tests see only the state handling and texts of
		// the base class.
		bool openImpl() override { return true; }
		bool closeImpl() override { return true; }
		bool startImpl() override { return true; }
		bool stopImpl() override { return true; }
		WorkResult doWork() override { return WorkResult(); }
	};

	class GainSetting : public VideoStreamSettings::Gain
	{
	public:
		// Stores any value and reports success; the range given by `minimum` and `maximum` is not
		// enforced here.
		bool set(double v) override
		{
			m_value = v;
			return true;
		}
		double value() const override { return m_value; }
		double minimum() const override { return 0.0; }
		double maximum() const override { return 10.0; }

	private:
		double m_value = 1.0;
	};

	/// Offers a gain, and under "Exposure" something that is not an exposure.
	class CameraWithGain : public TestCamera
	{
	public:
		// As the most derived class this one constructs the virtual base `ImageStream`; the
		// initialiser in `TestCamera` is then ignored.
		CameraWithGain()
			: ImageStream("Test Camera")
		{
		}
		// Closes while `getSettings` and `gain` of this class still exist. The base destructor
		// calls `closeForDestruction` again, so a second call has to be harmless.
		~CameraWithGain() override { closeForDestruction(); }
		std::any getSettings(const std::string& name) override
		{
			// The cast to the base pointer is needed: `std::any_cast` matches the stored type
			// exactly, so a stored `GainSetting*` would not be found as a `Gain*`.
			if (name == "Gain")
				return static_cast<VideoStreamSettings::Gain*>(&gain);
			if (name == "Exposure")
				return static_cast<VideoStreamSettings::Gain*>(&gain);
			// An empty value means that the camera has no such setting; `settings<T>()` turns it
			// into a null pointer.
			return std::any();
		}
		GainSetting gain;
	};

	// Writes each format as width x height @ rate # index, for example "1280x720@30#2", so that
	// one comparison checks order and identity. The rate is cut to a whole number: 29.97 would
	// read 29.
	std::vector<std::string> describeFormats(const std::vector<Format>& formats)
	{
		std::vector<std::string> texts;
		for (const Format& f : formats)
			texts.push_back(std::to_string(f.width) + "x" + std::to_string(f.height) + "@" + std::to_string(static_cast<int>(f.fps)) + "#" +
							std::to_string(f.index));
		return texts;
	}

	// Fixture for streams over fake devices. Tests keep the fake's id to unplug a device, make it
	// fail or count its open library streams.
	class VideoCameraOpenPnp : public Quellmar::CameraTest::CameraTestBase
	{
	protected:
		/// Registers a device and makes a stream of it.
		std::unique_ptr<VideoCameraStreamOpenPnp> camera(const std::string& id, const std::vector<CaptureFake::Format>& formats, double delivery,
														 int* fakeId = nullptr)
		{
			// The device has to be registered before the stream is made, because the stream takes
			// its list of formats at construction.
			const int added = CaptureFake::addDevice(fakeDevice(id, formats, delivery));
			if (fakeId)
				*fakeId = added;
			return std::make_unique<VideoCameraStreamOpenPnp>(id);
		}
	};
}

using namespace VideoCameraStreamTests;

TEST(VideoCameraStreamBase, SortResolutionsLargestFrameFirstThenHighestRate)
{
	VideoCameraStream::VideoCameraDeviceInfo device;
	// Indices 0 to 3 record the input order. The two 1280x720 entries tie in size, so only their
	// rates decide, and 1280x960 comes first despite its low rate.
	device.formats = {frameFormat(640, 480, 30, "a", 0), frameFormat(1280, 720, 10, "b", 1), frameFormat(1280, 720, 30, "c", 2),
					  frameFormat(1280, 960, 5, "d", 3)};
	device.sortResolutions();
	EXPECT_EQ(describeFormats(device.formats), (std::vector<std::string>{"1280x960@5#3", "1280x720@30#2", "1280x720@10#1", "640x480@30#0"}));
}

TEST(VideoCameraStreamBase, SetFormatCopiesTheRecordWithinBoundsOnly)
{
	// A camera without formats refuses even position 0 and keeps the default record: 24 bits per
	// pixel, everything else zero or empty.
	TestCamera empty;
	EXPECT_FALSE(empty.setFormat(0));
	EXPECT_EQ(empty.format().bitsPerPixel, 24u);
	EXPECT_EQ(empty.format().width, 0u);
	EXPECT_EQ(empty.format().fps, 0.0);
	EXPECT_TRUE(empty.format().codec.empty());

	// The indices 4 and 7 differ from the positions 0 and 1, which shows that `setFormat` takes a
	// position: 1 selects the record with index 7.
	TestCamera camera({frameFormat(1920, 1080, 30, "MJPG", 4), frameFormat(640, 480, 60, "YUY2", 7)});
	// 2 is the first position past the end; the refusal leaves the default format in place.
	EXPECT_FALSE(camera.setFormat(2));
	EXPECT_EQ(camera.format().width, 0u);
	ASSERT_TRUE(camera.setFormat(1));
	EXPECT_EQ(camera.format().index, 7);
	EXPECT_EQ(camera.format().width, 640u);
	EXPECT_EQ(camera.format().height, 480u);
	EXPECT_EQ(camera.format().fps, 60.0);
	EXPECT_EQ(camera.format().bitsPerPixel, 16u);
	EXPECT_EQ(camera.format().codec, "YUY2");
	// This is the largest `size_t`. A bounds check that added one to it would wrap to 0 and accept
	// it.
	EXPECT_FALSE(camera.setFormat(static_cast<std::size_t>(-1)));
	EXPECT_EQ(camera.format().codec, "YUY2");
	EXPECT_FALSE(camera.reset());
}

TEST(VideoCameraStreamBase, DescribeShowsNominalAndActualRateWhenRunning)
{
	TestCamera camera({frameFormat(1280, 720, 30)});
	ASSERT_TRUE(camera.setFormat(0));
	// Choosing a format is not enough for the detailed text, nor is opening: it appears only once
	// the stream runs.
	EXPECT_EQ(camera.describe(), "Video Stream");
	ASSERT_TRUE(camera.openAsync().get());
	EXPECT_EQ(camera.describe(), "Video Stream");
	ASSERT_TRUE(camera.startAsync().get());

	struct Case
	{
		double actual;
		const char* text;
	};
	// 29.6 is 0.4 away from the nominal 30 and gets the short text; 29.0 and 31.0, one frame off
	// on either side, show both rates. Whole rates are printed without decimals, "29" and not
	// "29.0".
	const Case cases[] = {
		{29.6, "Live video with resolution 1280x720, 30 FPS"},
		{14.8, "Live video with resolution 1280x720, 30 nominal FPS, 14.8 actual FPS"},
		{29.0, "Live video with resolution 1280x720, 30 nominal FPS, 29 actual FPS"},
		{31.0, "Live video with resolution 1280x720, 30 nominal FPS, 31 actual FPS"},
	};
	for (const Case& c : cases)
	{
		// All cases share one running camera, so each measurement has to replace the rate of the
		// case before.
		camera.measure(c.actual);
		EXPECT_EQ(camera.describe(), c.text) << c.actual;
	}
	ASSERT_TRUE(camera.closeAsync().get());
}

TEST(VideoCameraStreamBase, TypedSettingsByName)
{
	TestCamera plain;
	EXPECT_EQ(plain.settings<VideoStreamSettings::Gain>(), nullptr);
	EXPECT_EQ(plain.settings<VideoStreamSettings::RegionOfInterest>(), nullptr);
	EXPECT_FALSE(plain.getSettings("Framerate").has_value());
	// Null settings are accepted by both calls and yield a result with no parameters.
	EXPECT_EQ(plain.tryApplySettings(nullptr).paramCount(), 0);
	EXPECT_EQ(plain.forceApplySettings(nullptr).paramCount(), 0);

	CameraWithGain camera;
	VideoStreamSettings::Gain* gain = camera.settings<VideoStreamSettings::Gain>();
	// The same address shows that the camera hands out its own object, not a copy, so `set` below
	// acts on the camera. The assertion also guards the dereference.
	ASSERT_EQ(gain, &camera.gain);
	EXPECT_TRUE(gain->set(4.0));
	EXPECT_EQ(camera.gain.value(), 4.0);
	EXPECT_EQ(camera.settings<VideoStreamSettings::Framerate>(), nullptr);
	// A camera handing out the wrong type under a name is a programming error that surfaces.
	EXPECT_THROW(camera.settings<VideoStreamSettings::Exposure>(), std::bad_any_cast);
}

TEST(VideoCameraIoFactoryTest, RegistryRefusesDuplicatesAndUnknownNames)
{
	// The registry is shared by the whole process. The backend has to be in it first, or the
	// registration below would be the first one and succeed.
	Quellmar::CameraTest::ensureOpenPnpBackend();
	VideoCameraIoFactory& registry = VideoCameraIoFactory::get();
	// Set by the lister of the refused registration, to prove that it was neither stored beside
	// the first one nor put in its place.
	bool secondCalled = false;
	EXPECT_FALSE(registry.registerBackend(
		"OpenPNP",
		[&secondCalled]() {
			secondCalled = true;
			return std::vector<VideoCameraStream::VideoCameraDeviceInfo>();
		},
		[](const std::string&) { return std::unique_ptr<VideoCameraStream>(); }));
	// These two calls ask backends for their devices, so a wrongly stored lister would run here.
	registry.devices("OpenPNP");
	registry.backends(true);
	EXPECT_FALSE(secondCalled);

	EXPECT_TRUE(registry.devices("NoSuchBackend").empty());
	EXPECT_EQ(registry.openDevice("NoSuchBackend", "anything"), nullptr);

	// Skipping ends the test, so the checks that do not depend on attached hardware come before
	// this point.
	if (Quellmar::CameraTest::realCamerasPresent())
		GTEST_SKIP() << "A camera is attached: the listing without cameras cannot be checked";
	// With `true` only backends that have at least one device are named; with `false` every
	// registered one is.
	EXPECT_TRUE(registry.backends(true).empty());
	EXPECT_EQ(registry.backends(false), std::vector<std::string>{"OpenPNP"});

	CaptureFake::addDevice(fakeDevice("registry-cam", {format(320, 240, 30)}));
	EXPECT_EQ(registry.backends(true), std::vector<std::string>{"OpenPNP"});
	const auto devices = registry.devices("OpenPNP");
	ASSERT_EQ(devices.size(), 1u);
	EXPECT_EQ(devices[0].devicePath, "registry-cam");
	auto stream = registry.openDevice("OpenPNP", "registry-cam");
	ASSERT_NE(stream, nullptr);
	// The stream's own name is fixed by the backend, while the device name comes from the listing;
	// the path is what selects the device.
	EXPECT_EQ(stream->name(), "OpenPNP Video Camera");
	EXPECT_EQ(stream->device().name, "Test Camera");
	// This test has no fixture, so it takes its fake device out of the library's shared state
	// itself.
	CaptureFake::removeAll();
}

TEST_F(VideoCameraOpenPnp, EnumerationSortsFormatsAndKeepsTheLibraryNumbers)
{
	CaptureFake::Format zero = format(160, 120, 15);
	// A zero code has no readable characters, but still has to produce a codec text of four
	// characters.
	zero.fourcc = 0;
	int id = 0;
	// The library numbers the formats 0 to 3 in this order; sorting by size and then rate turns
	// that into 2, 1, 0, 3.
	auto stream = camera("sort-cam", {format(640, 480, 30), format(1920, 1080, 30), format(1920, 1080, 60), zero}, 0.0, &id);
	const auto devices = VideoCameraStreamOpenPnp::enumerateDevices();
	const auto it = std::find_if(devices.begin(), devices.end(), [](const auto& d) { return d.devicePath == "sort-cam"; });
	ASSERT_NE(it, devices.end());
	ASSERT_EQ(it->formats.size(), 4u);
	EXPECT_EQ(describeFormats(it->formats), (std::vector<std::string>{"1920x1080@60#2", "1920x1080@30#1", "640x480@30#0", "160x120@15#3"}));
	EXPECT_EQ(it->formats[0].codec, "YUY2");
	// The expected text is built by count, because a string made from a literal would end at its
	// first zero character.
	EXPECT_EQ(it->formats[3].codec, std::string(4, '\0'));
	EXPECT_EQ(it->formats[3].codec.size(), 4u);
	EXPECT_EQ(it->formats[0].bitsPerPixel, 16u);

	// Position 0 opens the library's format 2; without a format the stream does not open.
	EXPECT_FALSE(stream->openAsync().get());
	EXPECT_EQ(stream->currentState(), Stream::Closed);
	ASSERT_TRUE(stream->setFormat(0));
	ASSERT_TRUE(stream->openAsync().get());
	EXPECT_EQ(CaptureFake::lastOpenedFormat(id), 2);
	EXPECT_EQ(CaptureFake::openStreams(id), 1);
	ASSERT_TRUE(stream->closeAsync().get());
	EXPECT_EQ(CaptureFake::openStreams(id), 0);
}

TEST_F(VideoCameraOpenPnp, UnknownOrVanishedDevicesDoNotOpen)
{
	// Never registered, so its format list is empty and position 0 is already out of range.
	VideoCameraStreamOpenPnp unknown("no-such-device");
	EXPECT_FALSE(unknown.setFormat(0));
	EXPECT_FALSE(unknown.openAsync().get());

	// Listed at construction, unplugged before the open.
	int id = 0;
	auto stream = camera("vanishing-cam", {format(64, 48, 30)}, 30.0, &id);
	ASSERT_TRUE(stream->setFormat(0));
	CaptureFake::unplug(id);
	// A start on a closed stream opens it first. The open fails here, so the stream stays Closed
	// even though its format was accepted.
	EXPECT_FALSE(stream->startAsync().get());
	EXPECT_EQ(stream->currentState(), Stream::Closed);
}

TEST_F(VideoCameraOpenPnp, PacesAFasterCameraToTheFormatRate)
{
	int id = 0;
	auto stream = camera("pace-cam", {format(64, 48, 30)}, 120.0, &id);
	ASSERT_TRUE(stream->setFormat(0));
	CameraRecorder recorder(*stream);
	// Taken before the start request and thus before the capture thread's first deadline, so the
	// lower bounds below hold on a slow machine too.
	const auto requested = std::chrono::steady_clock::now();
	ASSERT_TRUE(stream->startAsync().get());
	ASSERT_TRUE(recorder.waitForCount(16, 30s));
	ASSERT_TRUE(stream->stopAsync().get());
	EXPECT_EQ(stream->currentState(), Stream::Open);

	const auto frames = recorder.frames();
	// At most one frame per period of 33.3 ms: the deadlines run from the capture thread's start,
	// one period apart, and frame i is read at its deadline or later. So frame i arrives no sooner
	// than i periods after the start request, however late the thread is woken (a late thread
	// catches up, so two single frames may come closer than a period; the count never runs ahead).
	for (std::size_t i = 0; i < frames.size(); ++i)
	{
		const double sinceStartMs = std::chrono::duration<double, std::milli>(frames[i].received - requested).count();
		// 33.3 lies just under the exact period of 33.33 ms: frame 15 is due at 500 ms and checked
		// against 499.5 ms.
		EXPECT_GE(sinceStartMs, static_cast<double>(i) * 33.3) << "frame " << i;
	}
	std::uint32_t previous = 0;
	for (std::size_t i = 0; i < frames.size(); ++i)
	{
		// These frames carry no device time; only the arrival time is filled in.
		EXPECT_EQ(frames[i].deviceTimestamp, 0u);
		EXPECT_GT(frames[i].arrivalTimestamp, 0u);
		EXPECT_EQ(frames[i].width, 64);
		EXPECT_EQ(frames[i].height, 48);
		EXPECT_EQ(frames[i].channels, 3);
		if (i > 0)
		{
			// The device delivers four frames a period: the stream takes the newest each time.
			EXPECT_GT(frames[i].number, previous);
		}
		previous = frames[i].number;
	}
	ASSERT_TRUE(stream->closeAsync().get());
}

TEST_F(VideoCameraOpenPnp, FormatWithoutRateIsReadUnpaced)
{
	auto stream = camera("unpaced-cam", {format(32, 24, 0)}, 0.0);
	ASSERT_TRUE(stream->setFormat(0));
	CameraRecorder recorder(*stream);
	const auto begin = std::chrono::steady_clock::now();
	ASSERT_TRUE(stream->startAsync().get());
	// Frames come as fast as the device gives them (hundreds a second on an idle machine; the
	// bound leaves room for a loaded one): no period made of a rate of 0.
	ASSERT_TRUE(recorder.waitForCount(30, 30s));
	const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
	// The measured time includes the start. More than 10 frames a second means that 30 frames took
	// under 3 s, far stricter than the 30 s wait above.
	EXPECT_GT(30 / seconds, 10.0);
	ASSERT_TRUE(stream->closeAsync().get());
}

TEST_F(VideoCameraOpenPnp, ZeroWidthFormatEndsTheCaptureThreadAtOnce)
{
	int id = 0;
	auto stream = camera("zero-cam", {format(0, 0, 30)}, 0.0, &id);
	ASSERT_TRUE(stream->setFormat(0));
	CameraRecorder recorder(*stream);
	ASSERT_TRUE(stream->startAsync().get());
	EXPECT_EQ(stream->currentState(), Stream::Running);
	// Here the timeout is the expected result, so the test always spends the 300 ms.
	EXPECT_FALSE(recorder.waitForCount(1, 300ms));
	// Zero captured frames shows that the thread ended before reading, rather than reading frames
	// and dropping them.
	EXPECT_EQ(CaptureFake::framesCaptured(id), 0u);
	// The end of the capture thread does not change the state, so the stream still has to be
	// closed as a running one.
	EXPECT_EQ(stream->currentState(), Stream::Running);
	ASSERT_TRUE(stream->closeAsync().get());
}

TEST_F(VideoCameraOpenPnp, SetFormatWhileRunningReopensAndLeavesTheStreamOpen)
{
	int id = 0;
	auto stream = camera("switch-cam", {format(64, 48, 30), format(32, 24, 30)}, 0.0, &id);
	ASSERT_TRUE(stream->setFormat(0));
	{
		// The inner scope ends this recorder before the format changes, so the one made later sees
		// only frames of the new format.
		CameraRecorder recorder(*stream);
		ASSERT_TRUE(stream->startAsync().get());
		ASSERT_TRUE(recorder.waitForCount(2));
		EXPECT_EQ(recorder.frames().back().width, 64);
	}
	// The change closes the stream and opens it again with the new format, but does not restart
	// it: the caller has to call `startAsync` again.
	EXPECT_TRUE(stream->setFormat(1));
	EXPECT_EQ(stream->currentState(), Stream::Open);
	EXPECT_EQ(stream->format().width, 32u);
	// Exactly one library stream: the old one was released before the new one was counted.
	EXPECT_EQ(CaptureFake::openStreams(id), 1);

	CameraRecorder recorder(*stream);
	ASSERT_TRUE(stream->startAsync().get());
	ASSERT_TRUE(recorder.waitForCount(2));
	EXPECT_EQ(recorder.frames().back().width, 32);
	// Out of range while running: refused, nothing touched.
	EXPECT_FALSE(stream->setFormat(2));
	EXPECT_EQ(stream->currentState(), Stream::Running);
	ASSERT_TRUE(stream->closeAsync().get());
}

// A format change while a start asked for by another thread is still under way: the close it
// begins with is refused, so the format stays (the start's capture thread reads the old one) and
// the change says so; the start then runs with the old format.
TEST_F(VideoCameraOpenPnp, SetFormatBesideAStartUnderWayIsRefusedAndKeepsTheFormat)
{
	auto stream = camera("busy-cam", {format(64, 48, 30), format(32, 24, 30)}, 0.0);
	ASSERT_TRUE(stream->setFormat(0));
	Quellmar::Test::QueuedStartHold hold;
	ASSERT_TRUE(hold.openHeld(*stream));
	CameraRecorder recorder(*stream);
	LogCapture log;
	// With the start held back, the stream remains in Starting while the format change is tried.
	// The future is kept to see how the start ends.
	const std::shared_future<bool> started = stream->startAsync();
	EXPECT_FALSE(stream->setFormat(1));
	EXPECT_TRUE(log.containsFragment("The format of the camera was not changed: it could not be closed; it is Starting"));
	EXPECT_EQ(stream->format().width, 64u);
	// The hold has to be released before `started.get()`, which would otherwise wait for a start
	// that cannot run.
	hold.release();
	ASSERT_TRUE(started.get());
	ASSERT_TRUE(recorder.waitForCount(2));
	EXPECT_EQ(recorder.frames().back().width, 64);
	ASSERT_TRUE(stream->closeAsync().get());
}

TEST_F(VideoCameraOpenPnp, SetFormatOnTheStreamsOwnThreadsIsRefused)
{
	auto stream = camera("self-cam", {format(64, 48, 30), format(32, 24, 30)}, 0.0);
	ASSERT_TRUE(stream->setFormat(0));
	LogCapture log;
	std::promise<bool> fromCapture;
	// Frames keep coming, and setting a promise twice throws, so `exchange` lets only the first
	// one through.
	std::atomic<bool> asked{false};
	auto connection = stream->signalNewData.connect([&](std::shared_ptr<const StreamData>) {
		if (!asked.exchange(true))
			fromCapture.set_value(stream->setFormat(1));
	});
	ASSERT_TRUE(stream->startAsync().get());
	// The value may already be set by now; the promise keeps it for a future taken later.
	auto result = fromCapture.get_future();
	// The bounded wait makes a `setFormat` call that never returns show up as a failure here
	// instead of blocking in `get()`.
	ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
	EXPECT_FALSE(result.get());
	// Ends the handler before the second half, which starts with a fresh promise and flag on the
	// same stream.
	connection->disconnect();
	EXPECT_TRUE(log.containsFragment("cannot be changed from its own worker or capture thread"));
	EXPECT_EQ(stream->format().width, 64u);
	EXPECT_EQ(stream->currentState(), Stream::Running);
	ASSERT_TRUE(stream->closeAsync().get());

	// The same from the worker, which announces the open.
	std::promise<bool> fromWorker;
	std::atomic<bool> askedWorker{false};
	auto stateConnection = stream->signalStateChanged.connect([&](Stream::StateChange change) {
		if (change.newState == Stream::Open && !askedWorker.exchange(true))
			fromWorker.set_value(stream->setFormat(1));
	});
	ASSERT_TRUE(stream->openAsync().get());
	auto workerResult = fromWorker.get_future();
	ASSERT_EQ(workerResult.wait_for(30s), std::future_status::ready);
	EXPECT_FALSE(workerResult.get());
	stateConnection->disconnect();
	EXPECT_EQ(stream->format().width, 64u);
	EXPECT_EQ(stream->currentState(), Stream::Open);
	ASSERT_TRUE(stream->closeAsync().get());
}

TEST_F(VideoCameraOpenPnp, FailingOrUnpluggedCameraEndsTheStreamInOpen)
{
	struct Case
	{
		const char* name;
		bool unplug;
	};
	for (const Case c : {Case{"capture failure", false}, Case{"unplugged", true}})
	{
		SCOPED_TRACE(c.name);
		int id = 0;
		// Each case registers its own device id, so the second does not meet the broken device of
		// the first.
		auto stream = camera(std::string("fail-cam-") + c.name, {format(64, 48, 30)}, 0.0, &id);
		ASSERT_TRUE(stream->setFormat(0));
		CameraRecorder recorder(*stream);
		LogCapture log;
		// The failure is set before the start, so it strikes after exactly 3 frames. Unplugging
		// happens later from this thread while frames are arriving, so the exact count is checked
		// for the failure case alone.
		if (!c.unplug)
			CaptureFake::setFailCaptureAfter(id, 3);
		ASSERT_TRUE(stream->startAsync().get());
		ASSERT_TRUE(recorder.waitForCount(3));
		if (c.unplug)
			CaptureFake::unplug(id);
		ASSERT_TRUE(recorder.waitForEnded());
		// The state is waited for and not read once, since the recorder's end mark does not prove
		// that the stream has already reached Open.
		ASSERT_TRUE(VideoFileTest::waitForState(*stream, Stream::Open));
		EXPECT_EQ(log.count(Log::Debug, "", "Failed to read frames from video stream, leaving capture thread now."), 1);
		if (!c.unplug)
		{
			EXPECT_EQ(recorder.count(), 3u);
		}
		ASSERT_TRUE(stream->closeAsync().get());
		EXPECT_EQ(CaptureFake::openStreams(id), 0);
	}
}

TEST_F(VideoCameraOpenPnp, DestroyingARunningCameraClosesIt)
{
	int id = 0;
	auto stream = camera("destroy-cam", {format(64, 48, 30)}, 0.0, &id);
	ASSERT_TRUE(stream->setFormat(0));
	// Held by pointer so that it can be deleted before the stream it listens to.
	CameraRecorder* recorder = new CameraRecorder(*stream);
	ASSERT_TRUE(stream->startAsync().get());
	ASSERT_TRUE(recorder->waitForCount(2));
	delete recorder;
	// Destroyed while Running, with no stop or close before it: the destructor alone has to end
	// the capture and release the library stream, which the count then confirms.
	stream.reset();
	EXPECT_EQ(CaptureFake::openStreams(id), 0);
}
