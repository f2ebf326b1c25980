/*
 * Feeds small hand-built frames to convertFrameToRgb and checks the packed RGB bytes it writes and
 * the frames it refuses. Raw YUYV and RGB24 frames carry row padding, so a wrong stride shows up
 * as wrong pixels, while the MJPEG frame is encoded on the spot with OpenCV. Success is asserted
 * before any output is read. Each format is also given a buffer that is too short.
 */
#include "host/capture/FrameConversion.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <linux/videodev2.h>

#include <array>
#include <cstdint>
#include <vector>

namespace FrameConversionTestHelpers
{
	using Quellmar::CaptureDetail::convertFrameToRgb;
	using Rgb = std::array<int, 3>;

	// Reads one pixel from rows packed without padding: in a 3 pixel wide image, (2, 1) starts at
	// byte (1 * 3 + 2) * 3 = 15. The channels become ints, so a failed comparison prints numbers.
	Rgb pixel(const std::vector<unsigned char>& rgb, int width, int x, int y)
	{
		const unsigned char* p = rgb.data() + (std::size_t(y) * width + x) * 3;
		return {p[0], p[1], p[2]};
	}

	TEST(CaptureFrameConversion, YuyvRowsWithPaddingAndAnOddWidth)
	{
		// 3 x 2 pixels: a row is 8 bytes of pixel pairs, 12 bytes apart; the last row needs no padding.
		const int width = 3, height = 2, stride = 12;
		// 12 * 1 + 8 = 20 bytes. The 0xEE filler stays in the 4 padding bytes after row 0, where
		// reading it as pixels would spoil row 1.
		std::vector<unsigned char> yuyv(stride * (height - 1) + 8, 0xEE);
		const unsigned char rows[2][8] = {
			{16, 128, 235, 128, 81, 90, 81, 240},    // black, white | red (U 90, V 240), its twin past the width
			{235, 128, 16, 128, 126, 128, 126, 128}, // white, black | grey
		};
		for (int y = 0; y < height; ++y)
			std::copy(rows[y], rows[y] + 8, yuyv.begin() + y * stride);
		// 0x55 is none of the expected channel values, so a pixel left unwritten fails its check.
		std::vector<unsigned char> rgb(width * height * 3, 0x55);
		ASSERT_TRUE(convertFrameToRgb(V4L2_PIX_FMT_YUYV, width, height, stride, yuyv.data(), yuyv.size(), rgb.data()));
		EXPECT_EQ(pixel(rgb, width, 0, 0), (Rgb{0, 0, 0}));
		EXPECT_EQ(pixel(rgb, width, 1, 0), (Rgb{255, 255, 255}));
		EXPECT_EQ(pixel(rgb, width, 2, 0), (Rgb{255, 0, 0}));
		EXPECT_EQ(pixel(rgb, width, 0, 1), (Rgb{255, 255, 255}));
		EXPECT_EQ(pixel(rgb, width, 1, 1), (Rgb{0, 0, 0}));
		// Luma runs from 16 to 235 here: with neutral chroma, 126 gives (126 - 16) * 255 / 219,
		// about 128.
		EXPECT_EQ(pixel(rgb, width, 2, 1), (Rgb{128, 128, 128}));

		// One byte short of the last row: refused.
		EXPECT_FALSE(convertFrameToRgb(V4L2_PIX_FMT_YUYV, width, height, stride, yuyv.data(), yuyv.size() - 1, rgb.data()));
		// A driver stride shorter than a packed row is raised to the packed row.
		std::vector<unsigned char> packed(16, 128);
		EXPECT_TRUE(convertFrameToRgb(V4L2_PIX_FMT_YUYV, width, height, 0, packed.data(), packed.size(), rgb.data()));
	}

	TEST(CaptureFrameConversion, Rgb24RowsLoseTheirPadding)
	{
		const int width = 2, height = 3, stride = 8;
		std::vector<unsigned char> frame(stride * (height - 1) + width * 3);
		// 22 bytes, so every value is distinct and equals its own offset in the frame.
		for (std::size_t i = 0; i < frame.size(); ++i)
			frame[i] = static_cast<unsigned char>(i);
		std::vector<unsigned char> rgb(width * height * 3);
		ASSERT_TRUE(convertFrameToRgb(V4L2_PIX_FMT_RGB24, width, height, stride, frame.data(), frame.size(), rgb.data()));
		// Output byte 6, the first of row 1, must hold 8, because bytes 6 and 7 of the frame are
		// padding.
		for (int y = 0; y < height; ++y)
			for (int b = 0; b < width * 3; ++b)
				EXPECT_EQ(rgb[y * width * 3 + b], y * stride + b) << y << " " << b;
		EXPECT_FALSE(convertFrameToRgb(V4L2_PIX_FMT_RGB24, width, height, stride, frame.data(), frame.size() - 1, rgb.data()));
	}

	TEST(CaptureFrameConversion, MjpegDecodesToRgbOfExactlyTheFrameSize)
	{
		cv::Mat bgr(8, 16, CV_8UC3, cv::Scalar(200, 100, 30));   // blue 200, green 100, red 30
		std::vector<unsigned char> jpeg;
		ASSERT_TRUE(cv::imencode(".jpg", bgr, jpeg, {cv::IMWRITE_JPEG_QUALITY, 100}));
		std::vector<unsigned char> rgb(16 * 8 * 3);
		ASSERT_TRUE(convertFrameToRgb(V4L2_PIX_FMT_MJPEG, 16, 8, 0, jpeg.data(), jpeg.size(), rgb.data()));
		// A pixel of a uniform image, with a tolerance for JPEG's lossy rounding. Red comes first
		// here, so a result left in OpenCV's BGR order would fail.
		const Rgb centre = pixel(rgb, 16, 8, 4);
		EXPECT_NEAR(centre[0], 30, 3);
		EXPECT_NEAR(centre[1], 100, 3);
		EXPECT_NEAR(centre[2], 200, 3);

		// Another size than the format's, a truncated frame, garbage and an empty buffer.
		EXPECT_FALSE(convertFrameToRgb(V4L2_PIX_FMT_MJPEG, 8, 8, 0, jpeg.data(), jpeg.size(), rgb.data()));
		// 20 bytes end within the JPEG headers, before any image data.
		EXPECT_FALSE(convertFrameToRgb(V4L2_PIX_FMT_MJPEG, 16, 8, 0, jpeg.data(), 20, rgb.data()));
		const std::vector<unsigned char> garbage(64, 0x5A);
		EXPECT_FALSE(convertFrameToRgb(V4L2_PIX_FMT_MJPEG, 16, 8, 0, garbage.data(), garbage.size(), rgb.data()));
		EXPECT_FALSE(convertFrameToRgb(V4L2_PIX_FMT_MJPEG, 16, 8, 0, jpeg.data(), 0, rgb.data()));
	}

	TEST(CaptureFrameConversion, RefusesWhatCannotBeAFrame)
	{
		std::vector<unsigned char> data(256, 0);
		std::vector<unsigned char> rgb(256 * 3, 0);
		struct Case
		{
			std::uint32_t fourcc, width, height, bytesPerLine;
		};
		// A 4 x 4 grey frame would fit into the 256 bytes, so its refusal comes from the format,
		// not from the size.
		for (const Case& c : {Case{V4L2_PIX_FMT_GREY, 4, 4, 0}, Case{V4L2_PIX_FMT_YUYV, 0, 4, 0}, Case{V4L2_PIX_FMT_RGB24, 4, 0, 0},
		                      // Rows so far apart (or so many) that their extent overflows a size.
		                      Case{V4L2_PIX_FMT_YUYV, 2, 0xFFFFFFFFu, 0xFFFFFFFFu}, Case{V4L2_PIX_FMT_RGB24, 1, 0xFFFFFFFFu, 0xFFFFFFFFu}})
			EXPECT_FALSE(convertFrameToRgb(c.fourcc, c.width, c.height, c.bytesPerLine, data.data(), data.size(), rgb.data()))
				<< c.fourcc << " " << c.width << "x" << c.height;
	}
}
