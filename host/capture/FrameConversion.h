#pragma once

#include <cstddef>
#include <cstdint>

namespace Quellmar::CaptureDetail
{
	/// Converts one frame as a V4L2 driver hands it out into packed 8-bit RGB of `width` x
	/// `height` (`width * height * 3` bytes at `rgb`).
	///
	/// `fourcc` is the driver's pixel format: YUYV (BT.601 studio range) and RGB24 rows are
	/// `bytesPerLine` apart (at least one packed row), MJPEG frames are decoded and must have
	/// exactly the frame size. False, with `rgb` possibly partly written, when `size` bytes do
	/// not hold a whole frame, when the data does not decode, or for any other format. Never
	/// reads outside `data[0, size)`.
	bool convertFrameToRgb(std::uint32_t fourcc, std::uint32_t width, std::uint32_t height, std::uint32_t bytesPerLine,
	                       const unsigned char* data, std::size_t size, unsigned char* rgb);
}
