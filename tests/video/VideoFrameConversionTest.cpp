#include "video/VideoFrameConversion.h"

#include "video/VideoTestUtils.h"

#include <gtest/gtest.h>

#include <cstring>

namespace Quellmar::VideoFrameConversionTests
{
	using namespace Quellmar::VideoTest;

	AVFrame* makeFrame(int width, int height, AVPixelFormat format)
	{
		AVFrame* frame = av_frame_alloc();
		frame->width = width;
		frame->height = height;
		frame->format = format;
		if (av_frame_get_buffer(frame, 32) < 0)
			av_frame_free(&frame);
		return frame;
	}

	TEST(VideoFrameConversion, Rgb0FrameOwnsACopyOfTheImage)
	{
		SwsContext* sws = nullptr;
		AVFrame* frame = makeFrame(101, 37, AV_PIX_FMT_RGB0);
		ASSERT_TRUE(frame);
		auto image = makePatternImage(101, 37, 4, 3);
		const std::vector<std::uint8_t> bytes(static_cast<const std::uint8_t*>(image->data()),
			static_cast<const std::uint8_t*>(image->data()) + image->descriptor().byteSize());
		ASSERT_EQ(VideoFrameConversion::fillFrame(frame, *image, &sws), nullptr);
		EXPECT_NE(static_cast<const void*>(frame->data[0]), image->data());
		image.reset();   // the frame must not depend on the image's memory
		for (int y = 0; y < 37; ++y)
			EXPECT_EQ(std::memcmp(frame->data[0] + static_cast<std::size_t>(y) * frame->linesize[0], bytes.data() + y * 101 * 4, 101 * 4), 0) << y;
		EXPECT_EQ(sws, nullptr);   // copied, not converted
		av_frame_free(&frame);
	}

	TEST(VideoFrameConversion, ConvertsThreeAndFourChannelsToYuvAndBack)
	{
		SwsContext* toYuv = nullptr;
		SwsContext* toRgb = nullptr;
		for (int channels : {3, 4})
		{
			SCOPED_TRACE(channels);
			AVFrame* frame = makeFrame(641, 481, AV_PIX_FMT_YUV420P);
			ASSERT_TRUE(frame);
			auto image = makePatternImage(641, 481, channels, 1);
			ASSERT_EQ(VideoFrameConversion::fillFrame(frame, *image, &toYuv), nullptr);
			std::vector<std::uint8_t> rgb(641 * 481 * 3);
			ASSERT_EQ(VideoFrameConversion::frameToRgb(frame, rgb.data(), &toRgb), nullptr);
			EXPECT_GT(psnr(static_cast<const std::uint8_t*>(image->data()), channels, rgb.data(), 3, 641, 481), 30.0);
			av_frame_free(&frame);
		}
		sws_freeContext(toYuv);
		sws_freeContext(toRgb);
	}

	TEST(VideoFrameConversion, RefusesMismatchedInput)
	{
		SwsContext* sws = nullptr;
		AVFrame* frame = makeFrame(64, 48, AV_PIX_FMT_YUV420P);
		ASSERT_TRUE(frame);
		EXPECT_STREQ(VideoFrameConversion::fillFrame(frame, *makePatternImage(64, 48, 2, 0), &sws), "wrong number of channels");
		EXPECT_STREQ(VideoFrameConversion::fillFrame(frame, *makePatternImage(65, 48, 3, 0), &sws), "image and frame differ in size");
		EXPECT_STREQ(VideoFrameConversion::frameToRgb(nullptr, nullptr, &sws), "no frame to convert");
		av_frame_free(&frame);
		sws_freeContext(sws);
	}
}
