#pragma once

// Pixel conversions between host images and FFmpeg frames, shared by the video encoder and
// decoder. This header includes FFmpeg's: include it only from their sources and tests.

extern "C"
{
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace Quellmar
{
	class MemImage;

	namespace VideoFrameConversion
	{
		/// Fills the buffers of `frame` (width, height and format set, buffers allocated) from a
		/// tightly packed 8-bit image of 3 (RGB) or 4 (RGB and an ignored byte) channels whose size
		/// equals the frame's; nothing beyond the image's last byte is read. An `AV_PIX_FMT_RGB0` frame gets a copy of a 4-channel image's rows;
		/// every other combination converts through the cached `*swsContext`. The frame never
		/// points at the image's memory. Returns null on success, else the error text.
		const char* fillFrame(AVFrame* frame, const MemImage& image, SwsContext** swsContext);

		/// Bytes beyond the last row of `frameToRgb`'s destination that FFmpeg's vector
		/// converters may overwrite (they store whole blocks of pixels).
		constexpr int kDestinationSlack = 64;

		/// Converts a decoded frame in main memory into tightly packed RGB24 bytes at
		/// `destination` (frame width x height x 3 bytes, then `kDestinationSlack` bytes the
		/// converter may scribble on: a memory image's own buffer has them) through the cached
		/// `*swsContext`.
		/// Returns null on success, else the error text.
		const char* frameToRgb(const AVFrame* frame, unsigned char* destination, SwsContext** swsContext);
	}
}
