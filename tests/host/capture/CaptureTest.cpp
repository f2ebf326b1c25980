/*
 * Drives the capture interface with fake devices and, if one is attached, with a real V4L2 camera,
 * and checks how unique ids are cut out of USB paths. A context takes a snapshot of the device
 * list when it is created, so fakes must be added before it. From there the path runs from device
 * index and format to an open stream and its frames. Streams belong to their context, and errors
 * come back as return values.
 */
#include "host/capture/Capture.h"
#include "host/capture/CaptureFake.h"
#include "host/core/UsbPath.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace CaptureTestHelpers
{
	using namespace Quellmar;

	/// Removes the fake devices a test registered.
	class CaptureFakeTest : public ::testing::Test
	{
	protected:
		// The fake devices are shared by the whole process; this runs even after a fatal
		// assertion, so none reach the next test.
		void TearDown() override { CaptureFake::removeAll(); }

		/// Index of the device with that unique id in the context, or -1.
		static int indexOf(CapContext ctx, const std::string& uniqueId)
		{
			// A refused context reports 0 devices, so the result is then -1. The id is tested for
			// null first, because comparing a string with a null pointer is undefined.
			for (uint32_t i = 0; i < Cap_getDeviceCount(ctx); ++i)
				if (const char* id = Cap_getDeviceUniqueID(ctx, i); id && uniqueId == id)
					return static_cast<int>(i);
			return -1;
		}

		static CaptureFake::Device device(const std::string& uniqueId, double deliveryFps = 0.0)
		{
			CaptureFake::Device d;
			d.name = "Test Camera";
			d.uniqueId = uniqueId;
			// Order is width, height, fourcc, frame rate, bits per pixel. The second format has
			// neither a fourcc nor a rate, to check that 0 is passed on as it is.
			d.formats = {{64, 48, CaptureFake::fourcc('Y', 'U', 'Y', '2'), 30, 16}, {32, 24, 0, 0, 24}};
			d.deliveryFps = deliveryFps;
			return d;
		}

		/// Waits for a new frame of the stream (at most 5 s).
		static bool waitForFrame(CapContext ctx, CapStream stream)
		{
			// The steady clock keeps the limit at 5 s even if the system time is changed during
			// the wait.
			const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
			while (Cap_hasNewFrame(ctx, stream) == 0)
			{
				if (std::chrono::steady_clock::now() > deadline)
					return false;
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			}
			return true;
		}
	};
}

using namespace CaptureTestHelpers;

TEST_F(CaptureFakeTest, FakeDevicesAreListedAfterTheRealOnesWithTheirFormats)
{
	// Counts the real devices before fakes exist. Fakes are appended, so with 2 real devices they
	// get the indices 2 and 3.
	CapContext before = Cap_createContext();
	ASSERT_NE(before, nullptr);
	const uint32_t realDevices = Cap_getDeviceCount(before);
	Cap_releaseContext(before);

	CaptureFake::addDevice(device("fake-a"));
	CaptureFake::addDevice(device("fake-b"));
	CapContext ctx = Cap_createContext();
	ASSERT_EQ(Cap_getDeviceCount(ctx), realDevices + 2);
	EXPECT_EQ(indexOf(ctx, "fake-a"), static_cast<int>(realDevices));
	EXPECT_EQ(indexOf(ctx, "fake-b"), static_cast<int>(realDevices + 1));
	EXPECT_STREQ(Cap_getDeviceName(ctx, realDevices), "Test Camera");
	ASSERT_EQ(Cap_getNumFormats(ctx, realDevices), 2);
	CapFormatInfo info{};
	ASSERT_EQ(Cap_getFormatInfo(ctx, realDevices, 0, &info), CAPRESULT_OK);
	EXPECT_EQ(info.width, 64u);
	EXPECT_EQ(info.height, 48u);
	EXPECT_EQ(info.fourcc, 0x32595559u);   // "YUY2", first character lowest
	EXPECT_EQ(info.fps, 30u);
	EXPECT_EQ(info.bpp, 16u);
	ASSERT_EQ(Cap_getFormatInfo(ctx, realDevices, 1, &info), CAPRESULT_OK);
	EXPECT_EQ(info.fourcc, 0u);

	// A second context lists the same devices at the same indices.
	CapContext other = Cap_createContext();
	EXPECT_EQ(indexOf(other, "fake-b"), indexOf(ctx, "fake-b"));
	Cap_releaseContext(other);
	Cap_releaseContext(ctx);
}

TEST_F(CaptureFakeTest, FramesCarryTheirNumberAndFollowTheDeliveryRate)
{
	CaptureFake::addDevice(device("fake-rate", 100.0));
	CapContext ctx = Cap_createContext();
	const int index = indexOf(ctx, "fake-rate");
	ASSERT_GE(index, 0);
	const CapStream stream = Cap_openStream(ctx, index, 0);
	ASSERT_GE(stream, 0);

	// Frames arrive with 3 bytes per pixel although the format says 16 bits: 64 * 48 * 3 = 9216
	// bytes.
	std::vector<unsigned char> frame(64 * 48 * 3);
	uint32_t last = 0;
	for (int i = 0; i < 5; ++i)
	{
		ASSERT_TRUE(waitForFrame(ctx, stream));
		ASSERT_EQ(Cap_captureFrame(ctx, stream, frame.data(), static_cast<uint32_t>(frame.size())), CAPRESULT_OK);
		const uint32_t number = CaptureFake::frameNumber(frame.data());
		if (i > 0)
		{
			// Numbers must rise but need not be consecutive, since a slow reader may miss frames.
			// The first frame has no predecessor to compare with.
			EXPECT_GT(number, last);
		}
		last = number;
	}
	EXPECT_EQ(Cap_closeStream(ctx, stream), CAPRESULT_OK);
	// A closed handle is no longer valid, so closing it twice is an error.
	EXPECT_EQ(Cap_closeStream(ctx, stream), CAPRESULT_ERR);
	Cap_releaseContext(ctx);
}

TEST_F(CaptureFakeTest, BadArgumentsFailWithoutWritingPastTheBuffer)
{
	CaptureFake::addDevice(device("fake-bad"));
	CapContext ctx = Cap_createContext();
	const int index = indexOf(ctx, "fake-bad");
	ASSERT_GE(index, 0);
	// One past the last valid index, and so the smallest one that must be refused.
	const uint32_t count = Cap_getDeviceCount(ctx);

	EXPECT_EQ(Cap_getDeviceName(ctx, count), nullptr);
	EXPECT_EQ(Cap_getDeviceUniqueID(ctx, count), nullptr);
	EXPECT_EQ(Cap_getNumFormats(ctx, count), -1);
	// Known values in the struct show whether a failed call writes to it. Format 2 is out of range
	// because the device has formats 0 and 1.
	CapFormatInfo info{1, 2, 3, 4, 5};
	EXPECT_NE(Cap_getFormatInfo(ctx, index, 2, &info), CAPRESULT_OK);
	EXPECT_EQ(info.width, 1u);
	EXPECT_NE(Cap_getFormatInfo(ctx, index, 0, nullptr), CAPRESULT_OK);
	EXPECT_EQ(Cap_openStream(ctx, count, 0), -1);
	EXPECT_EQ(Cap_openStream(ctx, index, 2), -1);
	EXPECT_EQ(Cap_hasNewFrame(ctx, 1234), 0u);

	const CapStream stream = Cap_openStream(ctx, index, 0);
	ASSERT_GE(stream, 0);
	// One byte short of a frame: refused, the guard bytes around it untouched.
	const std::size_t frameBytes = 64 * 48 * 3;
	// Leaves 8 guard bytes on each side of the 9216 frame bytes. The loop checks the whole buffer,
	// so a refused capture may not write even a partial frame.
	std::vector<unsigned char> buffer(frameBytes + 16, 0xab);
	EXPECT_EQ(Cap_captureFrame(ctx, stream, buffer.data() + 8, static_cast<uint32_t>(frameBytes - 1)), CAPRESULT_ERR);
	for (unsigned char byte : buffer)
		ASSERT_EQ(byte, 0xab);
	EXPECT_EQ(Cap_captureFrame(ctx, stream, nullptr, static_cast<uint32_t>(frameBytes)), CAPRESULT_ERR);
	// Only one stream is open, so the next number is not a valid handle.
	EXPECT_EQ(Cap_captureFrame(ctx, stream + 1, buffer.data(), static_cast<uint32_t>(frameBytes)), CAPRESULT_ERR);

	// A released context is refused by every call.
	EXPECT_EQ(Cap_releaseContext(ctx), CAPRESULT_OK);
	EXPECT_EQ(Cap_releaseContext(ctx), CAPRESULT_ERR);
	EXPECT_EQ(Cap_getDeviceCount(ctx), 0u);
	EXPECT_EQ(Cap_getDeviceName(ctx, 0), nullptr);
	EXPECT_EQ(Cap_getNumFormats(ctx, 0), -1);
	EXPECT_EQ(Cap_openStream(ctx, index, 0), -1);
	EXPECT_EQ(Cap_hasNewFrame(ctx, stream), 0u);
	EXPECT_EQ(Cap_captureFrame(ctx, stream, buffer.data(), static_cast<uint32_t>(buffer.size())), CAPRESULT_ERR);
	// Fails because the stream went away together with its context.
	EXPECT_EQ(Cap_closeStream(ctx, stream), CAPRESULT_ERR);
	int local = 0;
	// The address of a local variable was never a context; the call has to recognise this without
	// reading a context from it.
	EXPECT_EQ(Cap_getDeviceCount(&local), 0u);
}

TEST_F(CaptureFakeTest, InjectedFailuresAndUnplugging)
{
	const int id = CaptureFake::addDevice(device("fake-fail"));
	CapContext ctx = Cap_createContext();
	const int index = indexOf(ctx, "fake-fail");
	ASSERT_GE(index, 0);
	std::vector<unsigned char> frame(64 * 48 * 3);

	// The switch acts on opening only: the device stays listed, and the same call succeeds once it
	// is off.
	CaptureFake::setFailOpen(id, true);
	EXPECT_EQ(Cap_openStream(ctx, index, 0), -1);
	CaptureFake::setFailOpen(id, false);

	const CapStream stream = Cap_openStream(ctx, index, 0);
	ASSERT_GE(stream, 0);
	EXPECT_EQ(CaptureFake::openStreams(id), 1);
	// Two more captures succeed and the third fails; -1 switches the failure off again.
	CaptureFake::setFailCaptureAfter(id, 2);
	EXPECT_EQ(Cap_captureFrame(ctx, stream, frame.data(), static_cast<uint32_t>(frame.size())), CAPRESULT_OK);
	EXPECT_EQ(Cap_captureFrame(ctx, stream, frame.data(), static_cast<uint32_t>(frame.size())), CAPRESULT_OK);
	EXPECT_EQ(Cap_captureFrame(ctx, stream, frame.data(), static_cast<uint32_t>(frame.size())), CAPRESULT_ERR);
	CaptureFake::setFailCaptureAfter(id, -1);
	EXPECT_EQ(Cap_captureFrame(ctx, stream, frame.data(), static_cast<uint32_t>(frame.size())), CAPRESULT_OK);
	// Two frames before the failure and one after it; the failed attempt is not counted.
	EXPECT_EQ(CaptureFake::framesCaptured(id), 3u);

	CaptureFake::unplug(id);
	// Reporting a frame here lets a polling loop end and meet the error in the capture call, where
	// it would otherwise wait for good.
	EXPECT_EQ(Cap_hasNewFrame(ctx, stream), 1u);   // the failure is there to be read
	EXPECT_EQ(Cap_captureFrame(ctx, stream, frame.data(), static_cast<uint32_t>(frame.size())), CAPRESULT_ERR);
	// Listed by the old context (a snapshot), gone from new ones; opening fails.
	EXPECT_EQ(Cap_openStream(ctx, index, 0), -1);
	CapContext fresh = Cap_createContext();
	EXPECT_EQ(indexOf(fresh, "fake-fail"), -1);
	Cap_releaseContext(fresh);
	// Releasing the context closes its streams.
	Cap_releaseContext(ctx);
	// The stream was still open when the device was unplugged, and the count by id can still be
	// read afterwards.
	EXPECT_EQ(CaptureFake::openStreams(id), 0);
}

TEST(CaptureV4l2, AttachedCameraDeliversRgbFrames)
{
	// With the fakes gone, index 0 can only be a real device.
	CaptureFake::removeAll();
	CapContext ctx = Cap_createContext();
	const uint32_t count = Cap_getDeviceCount(ctx);
	if (count == 0)
	{
		// The skip macro returns from the test, so the context has to be released before it.
		Cap_releaseContext(ctx);
		GTEST_SKIP() << "No V4L2 capture device on this machine (no /dev/video* node that captures and streams)";
	}
	ASSERT_GT(Cap_getNumFormats(ctx, 0), 0);
	CapFormatInfo info{};
	ASSERT_EQ(Cap_getFormatInfo(ctx, 0, 0, &info), CAPRESULT_OK);
	const CapStream stream = Cap_openStream(ctx, 0, 0);
	ASSERT_GE(stream, 0) << Cap_getDeviceName(ctx, 0);
	// The cast makes the product std::size_t, so large frame sizes do not overflow 32 bits.
	std::vector<unsigned char> frame(std::size_t(info.width) * info.height * 3);
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	// Running out of time is not a failure in itself; the capture below decides.
	while (Cap_hasNewFrame(ctx, stream) == 0 && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	EXPECT_EQ(Cap_captureFrame(ctx, stream, frame.data(), static_cast<uint32_t>(frame.size())), CAPRESULT_OK);
	EXPECT_EQ(Cap_closeStream(ctx, stream), CAPRESULT_OK);
	Cap_releaseContext(ctx);
}

TEST(UsbPath, UniqueIdFromUsbPath)
{
	struct Case
	{
		const char* path;
		const char* id;
	};
	// Windows paths are split at '#', and the third field is the id; "usb" may be in either case.
	// Linux paths must start with "usb-" and give what follows the last hyphen, so
	// "usb-0000:00:14.0-1.2" becomes "1.2". A path without a port part, without the third field or
	// from another bus gives an empty id.
	const Case cases[] = {
		{"\\\\?\\usb#vid_046d&pid_0825&mi_00#6&2b1a1b2&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}", "6&2b1a1b2&0&0000"},
		{"\\\\?\\USB#VID_046D&PID_0825#5&1234#{guid}", "5&1234"},
		{"usb-0000:00:14.0-1.2", "1.2"},
		{"usb-0000:00:14.0-3", "3"},
		{"platform:vivid-000", ""},
		{"usb-0000:00:14.0", ""},
		{"\\\\?\\usb#vid_046d", ""},
		{"", ""},
	};
	for (const Case& c : cases)
		EXPECT_EQ(Quellmar::Utils::uniqueIdFromUsbPath(c.path), c.id) << c.path;
}
