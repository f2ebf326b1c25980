// The IO algorithm that opens cameras and video files: its configuration in both modes, the
// choice of a camera format from the requested size, rate and FourCC, opening and handing out
// the stream once, and the refusals of bad configurations.
#include "CameraTestSupport.h"
#include "VideoFileTestSupport.h"

#include "host/capture/CaptureFake.h"
#include "host/core/DataList.h"
#include "host/core/Properties.h"
#include "support/LogCapture.h"
#include "video/VideoCameraStream.h"
#include "video/VideoFileStream.h"
#include "video/VideoStreamIoAlgorithm.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace Quellmar;
using namespace std::chrono_literals;
using Quellmar::CameraTest::fakeDevice;
using Quellmar::CameraTest::format;
using Quellmar::Test::LogCapture;

namespace VideoStreamIoAlgorithmTests
{
	// Log category that the tests count and filter by; messages logged under another category do
	// not affect them.
	const char* const kCategory = "Stream.VideoStreamIoAlgorithm";

	/// The requested keys of a camera configuration; unset ones are left out.
	struct Request
	{
		// The defaults let a brace list stop at the last key a test needs: {3} requests only
		// formatIdx 3, and {std::nullopt, 1280} only a width.
		Request(std::optional<int> formatIdx_ = {}, std::optional<int> width_ = {}, std::optional<int> height_ = {},
				std::optional<double> fps_ = {}, std::optional<std::string> codec_ = {})
			: formatIdx(formatIdx_)
			, width(width_)
			, height(height_)
			, fps(fps_)
			, codec(std::move(codec_))
		{
		}
		std::optional<int> formatIdx;
		std::optional<int> width;
		std::optional<int> height;
		std::optional<double> fps;
		std::optional<std::string> codec;
	};

	// Writes a key only when the request holds a value, so an unset height is missing from the
	// block while a height of 0 is really passed on. Mode 1 selects the camera; the file blocks
	// below use 0.
	Properties cameraBlock(const std::string& devicePath, const Request& r)
	{
		Properties p;
		p.setParam("mode", 1);
		p.setParam("devicePath", devicePath);
		if (r.formatIdx)
			p.setParam("formatIdx", *r.formatIdx);
		if (r.width)
			p.setParam("width", *r.width);
		if (r.height)
			p.setParam("height", *r.height);
		if (r.fps)
			p.setParam("fps", *r.fps);
		if (r.codec)
			p.setParam("codec", *r.codec);
		return p;
	}

	/// The chosen format as `configuration` writes it: "WxH@fps codec".
	std::string chosenFormat(const VideoStreamIoAlgorithm& algorithm)
	{
		Properties p;
		algorithm.configuration(&p);
		unsigned long long width = 0, height = 0;
		double fps = 0.0;
		std::string codec;
		p.param("width", width);
		p.param("height", height);
		p.param("fps", fps);
		p.param("codec", codec);
		return std::to_string(width) + "x" + std::to_string(height) + "@" + std::to_string(static_cast<int>(fps)) + " " + codec;
	}

	class VideoStreamIoAlgorithmTest : public Quellmar::CameraTest::CameraTestBase
	{
	protected:
		// Position numbers in the tests refer to the sorted list, not to the order given here:
		// formatIdx 0 is 1920x1080, although 640x480 YUY2 is listed first. The two 640x480@30
		// entries differ only in codec, which makes them the tie that the codec cases need.
		void SetUp() override
		{
			CameraTestBase::SetUp();
			// Listed unsorted; the device's sorted list is 1920x1080@30 (0), 1280x720@60 (1),
			// 1280x720@30 (2), 640x480@30 YUY2 (3), 640x480@30 MJPG (4).
			CaptureFake::addDevice(fakeDevice("io-cam",
				{format(640, 480, 30, "YUY2"), format(1280, 720, 30), format(1920, 1080, 30), format(1280, 720, 60), format(640, 480, 30, "MJPG")},
				0.0));
		}
	};
}

using namespace VideoStreamIoAlgorithmTests;

// Only `configure` is called here, since the format is already chosen before anything is opened.
// The table walks the selection rules one by one against the five formats of "io-cam".
TEST_F(VideoStreamIoAlgorithmTest, FormatChoiceFromTheRequest)
{
	struct Case
	{
		const char* name;
		Request request;
		const char* chosen;
		// Whether the fallback to the default format must be logged; the count is compared
		// exactly, so a stray warning in the other rows fails too.
		bool warning;
	};
	// Width 1280 leaves positions 1 (60 fps) and 2 (30 fps). A rate of 29.6 is 0.4 away from 30
	// and picks position 2; 25.0 is 5 away from the nearest rate, so the first candidate stays,
	// without a warning. Width 1920 leaves one candidate, which is taken even at a requested 5.0
	// fps. Only a width or height that matches nothing gives the warning. Without a width, height
	// and rate are not looked at and position 0 is taken, and a formatIdx overrides all the other
	// keys.
	const Case cases[] = {
		{"width alone: tallest, then fastest", {std::nullopt, 1280}, "1280x720@60 YUY2", false},
		{"width and rate", {std::nullopt, 1280, std::nullopt, 30.0}, "1280x720@30 YUY2", false},
		{"no rate within 0.5: the first", {std::nullopt, 1280, std::nullopt, 25.0}, "1280x720@60 YUY2", false},
		{"rate within 0.5", {std::nullopt, 1280, std::nullopt, 29.6}, "1280x720@30 YUY2", false},
		{"unknown width: default with warning", {std::nullopt, 800}, "1920x1080@30 YUY2", true},
		{"height 0 counts as absent", {std::nullopt, 1280, 0}, "1280x720@60 YUY2", false},
		{"explicit height", {std::nullopt, 1920, 1080}, "1920x1080@30 YUY2", false},
		{"height that no format has", {std::nullopt, 1280, 480}, "1920x1080@30 YUY2", true},
		{"single candidate: rate not compared", {std::nullopt, 1920, std::nullopt, 5.0}, "1920x1080@30 YUY2", false},
		{"codec tie without codec: the first", {std::nullopt, 640}, "640x480@30 YUY2", false},
		{"codec tie with a codec: that one", {std::nullopt, 640, std::nullopt, std::nullopt, std::string("MJPG")}, "640x480@30 MJPG", false},
		{"codec that none has: the first", {std::nullopt, 640, std::nullopt, std::nullopt, std::string("RGB3")}, "640x480@30 YUY2", false},
		{"no width: position 0", {std::nullopt, std::nullopt, 720, 60.0}, "1920x1080@30 YUY2", false},
		{"formatIdx decides alone", {3, 1280, 720, 60.0, std::string("MJPG")}, "640x480@30 YUY2", false},
		{"formatIdx 4", {4}, "640x480@30 MJPG", false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// A capture and an algorithm of its own for each row, so neither a logged warning nor a
		// chosen format carries over to the next one.
		LogCapture log;
		VideoStreamIoAlgorithm algorithm(VideoStreamIoAlgorithm::StreamingMode::Device);
		const Properties block = cameraBlock("io-cam", c.request);
		algorithm.configure(&block);
		EXPECT_EQ(chosenFormat(algorithm), c.chosen);
		EXPECT_EQ(log.count(Log::Warning, kCategory, "Did not find requested format. Falling back to default format"), c.warning ? 1 : 0);
	}
}

// The key lists are compared whole and in order, so a key that is added, dropped or moved fails
// this test. Both modes are looked at before and after they get a configuration.
TEST_F(VideoStreamIoAlgorithmTest, ConfigurationOfBothModes)
{
	VideoStreamIoAlgorithm camera(VideoStreamIoAlgorithm::StreamingMode::Device);
	{
		// Before any device is set the size is written as 0 and the keys fps and codec are left
		// out altogether.
		Properties p;
		camera.configuration(&p);
		EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"mode", "backend", "displayString", "devicePath", "width", "height"}));
		// Starts at a value the algorithm does not write, so the check cannot pass on the initial
		// value; `width` below starts at 1 for the same reason.
		int mode = -1;
		std::string text;
		EXPECT_TRUE(p.param("mode", mode));
		EXPECT_EQ(mode, 1);
		// The selectable backends are carried as an attribute of the key, not as its value.
		EXPECT_TRUE(p.paramAttribute("backend", "values", text));
		EXPECT_EQ(text, "OpenPNP");
		EXPECT_TRUE(p.param("displayString", text));
		EXPECT_EQ(text, "Camera");
		unsigned long long width = 1;
		EXPECT_TRUE(p.param("width", width));
		EXPECT_EQ(width, 0u);
	}

	// A configured camera writes its device and format.
	const Properties block = cameraBlock("io-cam", {2});
	camera.configure(&block);
	{
		// With a format chosen, fps and codec join the list, and the display string changes from
		// the general "Camera" to the name of the device. Position 2 of the sorted list is
		// 1280x720@30.
		Properties p;
		camera.configuration(&p);
		EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"mode", "backend", "displayString", "devicePath", "width", "height", "fps", "codec"}));
		std::string text;
		p.param("displayString", text);
		EXPECT_EQ(text, "Test Camera");
		p.param("devicePath", text);
		EXPECT_EQ(text, "io-cam");
		EXPECT_EQ(chosenFormat(camera), "1280x720@30 YUY2");
	}

	VideoStreamIoAlgorithm file(VideoStreamIoAlgorithm::StreamingMode::File);
	{
		Properties p;
		file.configuration(&p);
		EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"mode", "filename"}));
	}
	Properties fileBlock;
	fileBlock.setParam("mode", 0);
	// Without a filename the display string serves as the location.
	fileBlock.setParam("displayString", std::string("/tmp/from-display.mp4"));
	file.configure(&fileBlock);
	EXPECT_EQ(file.location(), "/tmp/from-display.mp4");
	// The block still holds the display string, so the second `configure` shows that filename wins
	// when both keys are present.
	fileBlock.setParam("filename", std::string("/tmp/clip.avi"));
	file.configure(&fileBlock);
	EXPECT_EQ(file.location(), "/tmp/clip.avi");
	{
		Properties p;
		file.configuration(&p);
		// Once a location is set it is written as a key of its own, ahead of mode and filename.
		EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"location", "mode", "filename"}));
		std::string text;
		p.param("filename", text);
		EXPECT_EQ(text, "/tmp/clip.avi");
	}
	// The file variant lists the seven extensions, the camera variant none.
	EXPECT_EQ(file.supportedFileExtensions(), (std::vector<std::string>{"avi", "mkv", "mov", "mp4", "wmv", "ogv", "gif"}));
	EXPECT_TRUE(VideoStreamIoDevice().supportedFileExtensions().empty());
	EXPECT_EQ(VideoStreamIoFile().supportedFileExtensions().size(), 7u);
	EXPECT_EQ(VideoStreamIoDevice().mode(), VideoStreamIoAlgorithm::StreamingMode::Device);
}

// Follows a camera from its keys to delivered frames. Size and rate leave the two 640x480@30
// formats, and the codec MJPG decides for position 4.
TEST_F(VideoStreamIoAlgorithmTest, CameraOpensRunsAndIsHandedOutOnce)
{
	VideoStreamIoAlgorithm algorithm(VideoStreamIoAlgorithm::StreamingMode::Device);
	const Properties block = cameraBlock("io-cam", {std::nullopt, 640, 480, 30.0, std::string("MJPG")});
	algorithm.configure(&block);
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::StatusSuccess);
	OwningDataList output = algorithm.takeOutput();
	ASSERT_EQ(output.size(), 1u);
	// `takeOutput` gives the stream away, so a second call has nothing left to return.
	EXPECT_EQ(algorithm.takeOutput().size(), 0u);
	// `data` owns the stream from here on; `camera` is only a typed view of it and must not be
	// used after `data` is gone.
	std::unique_ptr<Data> data = output.extractFirst(Data::Kind::ImageStream);
	auto* camera = dynamic_cast<VideoCameraStream*>(data.get());
	ASSERT_NE(camera, nullptr);
	EXPECT_EQ(camera->currentState(), Stream::Running);
	EXPECT_EQ(camera->format().codec, "MJPG");
	// Declared after `data`, so it is destroyed first and does not outlive the stream it records.
	Quellmar::CameraTest::CameraRecorder recorder(*camera);
	ASSERT_TRUE(recorder.waitForCount(2));
	EXPECT_EQ(recorder.frames().back().width, 640);
	// Waits until the closing has finished, so that the stream is no longer running when it is
	// destroyed.
	ASSERT_TRUE(camera->closeAsync().get());
}

// Each row must fail in `compute` and hand out nothing. Only some of the causes are already
// reported by `configure`; the others show up when the stream is opened.
TEST_F(VideoStreamIoAlgorithmTest, BadConfigurationsAreRefused)
{
	struct Case
	{
		const char* name;
		Properties block;
		const char* configureError;   ///< logged by configure, or null
	};
	Properties unknownMode;
	unknownMode.setParam("mode", 5);
	Properties unknownDevice = cameraBlock("no-such-camera", {std::nullopt, 640});
	unknownDevice.setParam("backend", std::string("OpenPNP"));
	// Built by hand because `cameraBlock` writes a devicePath in every case, and this row needs a
	// block without one.
	Properties noDevice;
	noDevice.setParam("mode", 1);
	noDevice.setParam("formatIdx", 0);
	// A camera that can be found but offers no formats, so a width has nothing to be matched with.
	CaptureFake::addDevice(fakeDevice("formatless-cam", {}, 0.0));
	// "io-cam" has five formats at positions 0 to 4, so -1 and 5 are the nearest values outside
	// the range on either side. `configure` stays silent about both.
	const Case cases[] = {
		{"mode 5", unknownMode, "Unknown mode"},
		{"formatIdx -1", cameraBlock("io-cam", {-1}), nullptr},
		{"formatIdx = count", cameraBlock("io-cam", {5}), nullptr},
		{"unknown device", unknownDevice, nullptr},
		{"unknown device, no backend named", cameraBlock("no-such-camera", {2}), nullptr},
		{"no device", noDevice, nullptr},
		{"width without formats", cameraBlock("formatless-cam", {std::nullopt, 640}), "Camera cannot be opened. No supported formats"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		LogCapture log;
		VideoStreamIoAlgorithm algorithm(VideoStreamIoAlgorithm::StreamingMode::Device);
		algorithm.configure(&c.block);
		if (c.configureError)
		{
			EXPECT_EQ(log.count(Log::Error, kCategory, c.configureError), 1);
		}
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::StatusError);
		EXPECT_EQ(algorithm.takeOutput().size(), 0u);
		// The failed open is logged as this one message, whatever the cause (a camera that is not
		// there, a position the camera has no format at): the caller says what it makes of it.
		std::vector<std::string> errors;
		// Warnings are collected together with errors, so an unexpected fallback warning also
		// breaks the comparison. Messages of other categories are left out.
		for (const LogCapture::Entry& entry : log.atLeast(Log::Warning))
			if (entry.category == kCategory)
				errors.push_back(entry.message);
		std::vector<std::string> expected;
		if (c.configureError)
			expected.emplace_back(c.configureError);
		// Comes last because `compute` runs after `configure`: mode 5 gives "Unknown mode" and
		// then this message.
		expected.emplace_back("Could not open video stream");
		EXPECT_EQ(errors, expected) << log.dump();
	}
}

// The camera is present while it is configured and goes away before `compute`, so a successful
// configuration does not guarantee that the stream opens.
TEST_F(VideoStreamIoAlgorithmTest, VanishedCameraFailsToOpen)
{
	const int id = CaptureFake::addDevice(fakeDevice("gone-cam", {format(64, 48, 30)}, 0.0));
	VideoStreamIoAlgorithm algorithm(VideoStreamIoAlgorithm::StreamingMode::Device);
	const Properties block = cameraBlock("gone-cam", {0});
	algorithm.configure(&block);
	CaptureFake::unplug(id);
	// Created after `configure`, so the count covers what `compute` logs.
	LogCapture log;
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::StatusError);
	EXPECT_EQ(log.count(Log::Error, kCategory, "Could not open video stream"), 1);
	EXPECT_EQ(algorithm.takeOutput().size(), 0u);
}

// The reverse of the vanished camera: the device appears between `configure` and `compute`.
TEST_F(VideoStreamIoAlgorithmTest, ComputeOpensALateCameraWithItsFirstFormat)
{
	// Configured while the camera is not there: no stream yet; compute opens it by the backend.
	VideoStreamIoAlgorithm algorithm(VideoStreamIoAlgorithm::StreamingMode::Device);
	// No format key is set, so the choice is left to the algorithm.
	Properties block = cameraBlock("late-cam", {});
	block.setParam("backend", std::string("OpenPNP"));
	algorithm.configure(&block);
	CaptureFake::addDevice(fakeDevice("late-cam", {format(320, 240, 30), format(640, 480, 30)}, 0.0));
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::StatusSuccess);
	OwningDataList output = algorithm.takeOutput();
	std::unique_ptr<Data> data = output.extractFirst(Data::Kind::ImageStream);
	auto* camera = dynamic_cast<VideoCameraStream*>(data.get());
	ASSERT_NE(camera, nullptr);
	// The first format means the first of the sorted list: 640x480 comes before 320x240, although
	// the device was added with 320x240 in front.
	EXPECT_EQ(camera->format().width, 640u);
	EXPECT_EQ(camera->currentState(), Stream::Running);
	ASSERT_TRUE(camera->closeAsync().get());
}

// The name of the stream depends on how the file was given: `setLocation` names it after the file,
// while the keys of a configuration leave the default name.
TEST_F(VideoStreamIoAlgorithmTest, FilePlaysAndIsNamedAfterTheFile)
{
	const std::string original = VideoFileTest::videoFile({"testsrc2_320x240_25_50.avi", "testsrc2=s=320x240:r=25", 50, VideoFileTest::mpeg4()});
	ASSERT_FALSE(original.empty());
	// Two dots in the name show that only the last extension is cut off: "run.final.avi" becomes
	// "run.final".
	const std::string path = VideoFileTest::copyOf(original, "run.final.avi");

	VideoStreamIoFile algorithm;
	algorithm.setLocation(path);
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::StatusSuccess);
	OwningDataList output = algorithm.takeOutput();
	ASSERT_EQ(output.size(), 1u);
	EXPECT_EQ(algorithm.takeOutput().size(), 0u);
	std::unique_ptr<Data> data = output.extractFirst(Data::Kind::ImageStream);
	auto* stream = dynamic_cast<VideoFileStream*>(data.get());
	ASSERT_NE(stream, nullptr);
	EXPECT_EQ(stream->name(), "run.final");
	EXPECT_EQ(stream->filename(), path);
	EXPECT_EQ(stream->currentState(), Stream::Running);
	ASSERT_TRUE(stream->closeAsync().get());

	// Configured by keys, the stream keeps its own name.
	VideoStreamIoFile configured;
	Properties block;
	block.setParam("mode", 0);
	block.setParam("filename", path);
	configured.configure(&block);
	configured.compute();
	ASSERT_EQ(configured.status(), Algorithm::StatusSuccess);
	OwningDataList second = configured.takeOutput();
	std::unique_ptr<Data> other = second.extractFirst(Data::Kind::ImageStream);
	ASSERT_NE(other, nullptr);
	EXPECT_EQ(other->name(), "Video File Stream");
	ASSERT_TRUE(dynamic_cast<Stream*>(other.get())->closeAsync().get());

	// A file that is no video: nothing handed out.
	LogCapture log;
	VideoStreamIoFile broken;
	broken.setLocation(VideoFileTest::testVideoPath("does-not-exist.mp4"));
	broken.compute();
	EXPECT_EQ(broken.status(), Algorithm::StatusError);
	EXPECT_EQ(log.count(Log::Error, kCategory, "Could not open video stream"), 1);
	EXPECT_EQ(broken.takeOutput().size(), 0u);
}

// With a null second argument `createCompatible` only answers whether the input fits; with a
// pointer it also creates the algorithm.
TEST_F(VideoStreamIoAlgorithmTest, OfferedForEmptyInputOnly)
{
	DataList empty;
	EXPECT_TRUE(VideoStreamIoFile::createCompatible(empty, nullptr));
	EXPECT_TRUE(VideoStreamIoDevice::createCompatible(empty, nullptr));
	EXPECT_TRUE(VideoStreamIoAlgorithm::createCompatible(empty, nullptr));
	Algorithm* made = nullptr;
	ASSERT_TRUE(VideoStreamIoDevice::createCompatible(empty, &made));
	// The created algorithm belongs to the caller, so it goes into a smart pointer at once.
	std::unique_ptr<Algorithm> owned(made);
	ASSERT_NE(dynamic_cast<VideoStreamIoDevice*>(owned.get()), nullptr);
	// Cleared so that the next check cannot pass on the pointer of the first call, which `owned`
	// still holds.
	made = nullptr;
	ASSERT_TRUE(VideoStreamIoAlgorithm::createCompatible(empty, &made));
	owned.reset(made);
	// The general class, created without a mode, starts out as a camera.
	EXPECT_EQ(dynamic_cast<VideoStreamIoAlgorithm*>(owned.get())->mode(), VideoStreamIoAlgorithm::StreamingMode::Device);

	// Any entry in the list makes the algorithms unavailable, even a video stream. The stream is
	// declared before the list that refers to it, so it outlives the list.
	auto image = std::make_unique<VideoFileStream>();
	DataList one;
	one.add(image.get());
	EXPECT_FALSE(VideoStreamIoFile::createCompatible(one, nullptr));
	EXPECT_FALSE(VideoStreamIoDevice::createCompatible(one, nullptr));
	EXPECT_FALSE(VideoStreamIoAlgorithm::createCompatible(one, nullptr));
}
