#pragma once

#include <cstdint>
#include <string>
#include <vector>

/// Fake devices of the capture library, for tests and for trying the camera path on a machine
/// without a camera.
///
/// A registered fake device is listed by every context created afterwards, after the real
/// devices, in registration order. It delivers frames at its delivery rate (0: a new frame is
/// always waiting) whatever the format's nominal rate. Each frame carries its number (counted
/// from 0 at the stream's open): the first pixel holds it in its three bytes, least significant
/// first (`frameNumber`), the other pixels a pattern that moves with it.
namespace Quellmar::CaptureFake
{
	/// The FourCC of four characters, the first in the least significant byte.
	constexpr std::uint32_t fourcc(char a, char b, char c, char d)
	{
		return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) | (static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8) |
			   (static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16) | (static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24);
	}

	struct Format
	{
		std::uint32_t width = 640;
		std::uint32_t height = 480;
		std::uint32_t fourcc = CaptureFake::fourcc('Y', 'U', 'Y', '2');
		std::uint32_t fps = 30;
		std::uint32_t bpp = 16;
	};

	struct Device
	{
		std::string name = "Fake Camera";
		std::string uniqueId;   ///< empty: "fake:" followed by the device's id
		std::vector<Format> formats;
		double deliveryFps = 30.0;   ///< frames per second the device delivers; 0: unlimited
	};

	/// Registers a device; returns its id (never reused in the process).
	int addDevice(const Device& device);
	/// Removes a device from the listings of new contexts; streams already open keep working.
	void removeDevice(int id);
	/// Removes every fake device.
	void removeAll();
	/// Unplugs the device: it leaves the listings, new opens fail and open streams fail their next
	/// capture.
	void unplug(int id);
	/// Opens of the device fail while set.
	void setFailOpen(int id, bool fail);
	/// The device's streams fail every capture after `frames` more successful ones (negative: never).
	void setFailCaptureAfter(int id, int frames);
	/// Frames captured from the device so far, over all its streams.
	std::uint64_t framesCaptured(int id);
	/// Streams of the device open now.
	int openStreams(int id);
	/// The format number of the device's latest successful open; -1 when none.
	int lastOpenedFormat(int id);

	/// The frame number carried by a captured RGB frame's first pixel.
	std::uint32_t frameNumber(const unsigned char* rgb);
}
