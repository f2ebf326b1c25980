#include "host/capture/FrameConversion.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <linux/videodev2.h>

namespace Quellmar::CaptureDetail
{
	namespace
	{
		/// True when `height` rows of `row` bytes, `stride` bytes apart, lie within `size` bytes.
		bool holdsRows(std::size_t size, std::size_t stride, std::size_t row, std::uint32_t height)
		{
			const std::size_t gaps = height - 1;
			if (size < row)
				return false;
			return gaps == 0 || stride <= (size - row) / gaps;
		}

		/// Reads the frame size of a JPEG from its start-of-frame segment, without decoding; false
		/// when the bytes end or break before one.
		bool jpegFrameSize(const unsigned char* data, std::size_t size, std::uint32_t& width, std::uint32_t& height)
		{
			if (size < 4 || data[0] != 0xFF || data[1] != 0xD8)
				return false;
			std::size_t pos = 2;
			while (pos + 2 <= size)
			{
				if (data[pos] != 0xFF)
					return false;
				const unsigned char marker = data[pos + 1];
				if (marker == 0xFF)   // fill byte
				{
					++pos;
					continue;
				}
				pos += 2;
				if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8))   // segments without a length
					continue;
				if (marker == 0xD9 || marker == 0xDA)   // end of image or scan data before any frame
					return false;
				if (pos + 2 > size)
					return false;
				const std::size_t length = std::size_t(data[pos]) << 8 | data[pos + 1];
				if (length < 2)
					return false;
				const bool startOfFrame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
				if (startOfFrame)
				{
					if (length < 7 || pos + 7 > size)
						return false;
					height = std::uint32_t(data[pos + 3]) << 8 | data[pos + 4];
					width = std::uint32_t(data[pos + 5]) << 8 | data[pos + 6];
					return true;
				}
				pos += length;
			}
			return false;
		}
	}

	bool convertFrameToRgb(std::uint32_t fourcc, std::uint32_t width, std::uint32_t height, std::uint32_t bytesPerLine,
	                       const unsigned char* data, std::size_t size, unsigned char* rgb)
	{
		if (width == 0 || height == 0 || !data || !rgb)
			return false;
		switch (fourcc)
		{
		case V4L2_PIX_FMT_YUYV:
		{
			// Two pixels in four bytes: Y0 U Y1 V.
			const std::size_t row = (std::size_t(width) + 1) / 2 * 4;
			const std::size_t stride = std::max<std::size_t>(bytesPerLine, row);
			if (!holdsRows(size, stride, row, height))
				return false;
			for (std::uint32_t y = 0; y < height; ++y)
			{
				const unsigned char* in = data + stride * y;
				unsigned char* out = rgb + std::size_t(y) * width * 3;
				for (std::uint32_t x = 0; x < width; x += 2)
				{
					const int y0 = in[0] - 16, u = in[1] - 128, y1 = in[2] - 16, v = in[3] - 128;
					for (int k = 0; k < 2 && x + k < width; ++k)
					{
						const int c = 298 * (k == 0 ? y0 : y1);
						out[0] = cv::saturate_cast<unsigned char>((c + 409 * v + 128) >> 8);
						out[1] = cv::saturate_cast<unsigned char>((c - 100 * u - 208 * v + 128) >> 8);
						out[2] = cv::saturate_cast<unsigned char>((c + 516 * u + 128) >> 8);
						out += 3;
					}
					in += 4;
				}
			}
			return true;
		}
		case V4L2_PIX_FMT_RGB24:
		{
			const std::size_t row = std::size_t(width) * 3;
			const std::size_t stride = std::max<std::size_t>(bytesPerLine, row);
			if (!holdsRows(size, stride, row, height))
				return false;
			for (std::uint32_t y = 0; y < height; ++y)
				std::memcpy(rgb + row * y, data + stride * y, row);
			return true;
		}
		case V4L2_PIX_FMT_MJPEG:
		{
			// An empty buffer (a driver may hand one out) is refused before the decoder sees it:
			// the decoder throws on empty input.
			if (size == 0 || size > std::size_t(std::numeric_limits<int>::max()) ||
			    width > std::uint32_t(std::numeric_limits<int>::max()) || height > std::uint32_t(std::numeric_limits<int>::max()))
				return false;
			// The decoder allocates what the frame header announces: a broken frame announcing
			// 65535 x 65535 pixels would cost gigabytes. Only a frame of the format's size is decoded.
			std::uint32_t announcedWidth = 0, announcedHeight = 0;
			if (!jpegFrameSize(data, size, announcedWidth, announcedHeight) || announcedWidth != width || announcedHeight != height)
				return false;
			try
			{
				const cv::Mat compressed(1, static_cast<int>(size), CV_8UC1, const_cast<unsigned char*>(data));
				const cv::Mat bgr = cv::imdecode(compressed, cv::IMREAD_COLOR);
				if (bgr.empty() || bgr.type() != CV_8UC3 || bgr.cols != static_cast<int>(width) || bgr.rows != static_cast<int>(height))
					return false;
				cv::Mat out(static_cast<int>(height), static_cast<int>(width), CV_8UC3, rgb);
				cv::cvtColor(bgr, out, cv::COLOR_BGR2RGB);
				return out.data == rgb;
			}
			catch (const cv::Exception&)
			{
				return false;
			}
		}
		default:
			return false;
		}
	}
}
