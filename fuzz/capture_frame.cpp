// The camera capture library's frame conversion: one frame as a V4L2 driver hands it out, turned
// into RGB. The first 9 input bytes are the format (byte 0: YUYV, RGB24, MJPEG or another one;
// bytes 1-2 and 3-4: width and height, little-endian, each at most 256; bytes 5-8: the driver's
// bytes per line, any value), the rest is the frame. Besides not crashing and reading nothing past
// the frame's bytes (the sanitizer sees the exact-size buffers): a YUYV or RGB24 frame is taken
// exactly when its rows fit, and a converted frame writes nothing past width x height x 3 bytes.
#include "host/capture/FrameConversion.h"

#include "FuzzSupport.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace Quellmar;

namespace
{
	constexpr std::uint32_t kFormats[] = {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_RGB24, V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_GREY};
	constexpr std::size_t kHeader = 9;
	constexpr std::size_t kGuard = 16;
	constexpr unsigned char kGuardByte = 0xA5;

	std::uint32_t le(const std::uint8_t* p, int bytes)
	{
		std::uint32_t value = 0;
		for (int i = bytes - 1; i >= 0; --i)
			value = (value << 8) | p[i];
		return value;
	}

	/// Whether `height` rows of `row` bytes, `stride` apart, fit in `size` bytes (in 64 bits:
	/// width and height are small here, so nothing overflows).
	bool rowsFit(std::uint64_t size, std::uint64_t row, std::uint64_t stride, std::uint64_t height)
	{
		return size >= stride * (height - 1) + row;
	}
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	Fuzz::silenceLog();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
	if (size < kHeader)
		return 0;
	const std::uint32_t fourcc = kFormats[bytes[0] % 4];
	const std::uint32_t width = le(bytes + 1, 2) % 257;
	const std::uint32_t height = le(bytes + 3, 2) % 257;
	const std::uint32_t bytesPerLine = le(bytes + 5, 4);

	// The frame in a buffer of exactly its size (an empty frame gets a null pointer's worth: none).
	const std::size_t frameSize = size - kHeader;
	std::unique_ptr<unsigned char[]> frame(new unsigned char[std::max<std::size_t>(frameSize, 1)]);
	std::memcpy(frame.get(), bytes + kHeader, frameSize);

	const std::size_t rgbSize = std::size_t(width) * height * 3;
	std::unique_ptr<unsigned char[]> rgb(new unsigned char[rgbSize + kGuard]);
	std::memset(rgb.get() + rgbSize, kGuardByte, kGuard);

	const bool converted = CaptureDetail::convertFrameToRgb(fourcc, width, height, bytesPerLine, frame.get(), frameSize, rgb.get());

	for (std::size_t i = 0; i < kGuard; ++i)
		if (rgb[rgbSize + i] != kGuardByte)
			std::abort();   // written past the frame
	if (width == 0 || height == 0 || fourcc == V4L2_PIX_FMT_GREY)
	{
		if (converted)
			std::abort();
		return 0;
	}
	if (fourcc == V4L2_PIX_FMT_YUYV || fourcc == V4L2_PIX_FMT_RGB24)
	{
		const std::uint64_t row = fourcc == V4L2_PIX_FMT_YUYV ? (std::uint64_t(width) + 1) / 2 * 4 : std::uint64_t(width) * 3;
		const std::uint64_t stride = std::max<std::uint64_t>(bytesPerLine, row);
		if (converted != rowsFit(frameSize, row, stride, height))
			std::abort();
	}
	return 0;
}
