/*
 * Sends test images through an encoder and a decoder joined in memory and compares what comes out
 * with what went in. Link hands each encoder message to the decoder and keeps a copy, while
 * decoded images collect in a sink. The tests feed one image, wait for its decoded counterpart and
 * then feed the next, so message i, image i and pattern i belong together. Headers, image sizes,
 * PSNR and the captured log are checked once all frames are through.
 */
#include "support/LogCapture.h"
#include "video/VideoTestUtils.h"
#include "host/image/SharedImage.h"
#include "video/VideoDecoder.h"
#include "video/VideoEncoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

namespace Quellmar::VideoRoundTripTests
{
	using namespace Quellmar::VideoTest;
	using Test::LogCapture;

	struct RoundTripCase
	{
		VideoEncoder::Codec codec;
		int channels;
		VideoEncoder::Preset preset;
		double minPsnr;   // dB, lowest frame
	};

	/// Encoder and decoder wired as on the two ends of the video channel.
	struct Link
	{
		// The sinks are declared first and thus destroyed last, because the callbacks of decoder
		// and encoder write into them.
		ImageSink images;
		MessageSink messages;
		VideoDecoder decoder;
		VideoEncoder encoder{[this](std::unique_ptr<ByteBuffer> m, bool s) {
			// The copy has to come first, as the decoder is then given the buffer itself.
			messages.add(std::make_unique<ByteBuffer>(*m), s);
			decoder.feedByteBuffer(std::move(m));
		}};
		std::shared_ptr<SignalConnection> connection;

		Link()
		{
			// Software decoding keeps the result independent of the machine's graphics hardware.
			decoder.setUseHardwareAcceleration(false);
			// Connected before start so that no image can be missed.
			connection = decoder.signalNewImage.connect([this](std::shared_ptr<SharedImage> image) { images.add(std::move(image)); });
			decoder.start();
		}
		~Link()
		{
			// The encoder stops first because its callback feeds the decoder.
			encoder.stop();
			decoder.stop();
		}
	};

	TEST(VideoRoundTrip, EncodedFramesDecodeToTheSourceImages)
	{
		// Floors a few dB below the lowest frame the encoders reach on the textured test pattern
		// (mpeg4: 29.2 dB with qmin 29, 29.4 dB with qmin 18, 38.0 dB with qmin 3; libaom-av1 with
		// crf 30: 38.6 dB; the colour conversions alone: 39 dB), so only a real fault fails them.
		const RoundTripCase cases[] = {
			{VideoEncoder::Mpeg4, 3, VideoEncoder::LowLatency, 26.0},
			{VideoEncoder::Mpeg4, 3, VideoEncoder::Balanced, 27.0},
			{VideoEncoder::Mpeg4, 4, VideoEncoder::Balanced, 27.0},
			{VideoEncoder::Mpeg4, 3, VideoEncoder::HighQuality, 35.0},
			{VideoEncoder::LibaomAv1, 3, VideoEncoder::Balanced, 34.0},
			{VideoEncoder::LibaomAv1, 4, VideoEncoder::Balanced, 34.0},
		};
		const int frames = 8;
		for (const RoundTripCase& c : cases)
		{
			SCOPED_TRACE(VideoEncoder::codecName(c.codec) + " channels " + std::to_string(c.channels) + " preset " + std::to_string(c.preset));
			LogCapture log(Log::Warning);
			// A fresh pair for each case, so frame ids start at 0 again.
			Link link;
			ASSERT_TRUE(link.encoder.start(c.codec, 30, c.preset));
			for (int i = 0; i < frames; ++i)
			{
				link.encoder.feedFrame(makePatternImage(640, 480, c.channels, i));
				ASSERT_TRUE(link.images.waitForCount(static_cast<std::size_t>(i + 1))) << log.dump();
			}
			const auto messages = link.messages.messages();
			const auto images = link.images.images();
			ASSERT_EQ(messages.size(), static_cast<std::size_t>(frames));
			ASSERT_EQ(images.size(), static_cast<std::size_t>(frames));
			// Starts above every floor in the table and can only go down.
			double lowest = 100.0;
			for (int i = 0; i < frames; ++i)
			{
				const HeaderFields h = headerOf(messages[i]);
				EXPECT_EQ(h.codec, c.codec);
				EXPECT_EQ(h.frameId, i);
				EXPECT_EQ(h.width, 640);
				EXPECT_EQ(h.height, 480);
				EXPECT_EQ(images[i]->width(), 640);
				EXPECT_EQ(images[i]->height(), 480);
				// Decoded images have three channels even for a 4-channel source, which is why
				// psnr gets a channel count for each side.
				EXPECT_EQ(images[i]->channels(), 3);
				// Rebuilt from the same arguments instead of kept, which relies on the pattern
				// being deterministic.
				auto source = makePatternImage(640, 480, c.channels, i);
				lowest = std::min(lowest, psnr(static_cast<const std::uint8_t*>(source->data()), c.channels, rgbOf(*images[i]), 3, 640, 480));
			}
			EXPECT_GT(lowest, c.minPsnr);
			std::cout << VideoEncoder::codecName(c.codec) << " " << c.channels << " channels preset " << c.preset << ": lowest PSNR " << lowest
					  << " dB\n";
			EXPECT_TRUE(log.atLeast(Log::Warning).empty()) << log.dump();
		}
	}

	TEST(VideoRoundTrip, SizeChangeStartsANewSequenceThatDecodesOn)
	{
		LogCapture log(Log::Info);
		Link link;
		ASSERT_TRUE(link.encoder.start(VideoEncoder::Mpeg4, 30, VideoEncoder::Balanced));
		std::size_t n = 0;
		for (int i = 0; i < 5; ++i)
		{
			link.encoder.feedFrame(makePatternImage(640, 480, 3, i));
			ASSERT_TRUE(link.images.waitForCount(++n));
		}
		for (int i = 5; i < 10; ++i)
		{
			// The encoder is not restarted by the test; the first 800x600 image alone has to bring
			// about the new sequence.
			link.encoder.feedFrame(makePatternImage(800, 600, 3, i));
			ASSERT_TRUE(link.images.waitForCount(++n)) << log.dump();
		}
		const auto messages = link.messages.messages();
		const auto images = link.images.images();
		ASSERT_EQ(messages.size(), 10u);
		for (int i = 0; i < 10; ++i)
		{
			const HeaderFields h = headerOf(messages[i]);
			// Ids count from 0 within each sequence, so image 5 carries id 0 and image 9 carries
			// id 4.
			EXPECT_EQ(h.frameId, i % 5);
			EXPECT_EQ(h.width, i < 5 ? 640 : 800);
			EXPECT_EQ(h.height, i < 5 ? 480 : 600);
			EXPECT_EQ(images[i]->width(), h.width);
			EXPECT_EQ(images[i]->height(), h.height);
			auto source = makePatternImage(h.width, h.height, 3, i);
			EXPECT_GT(psnr(static_cast<const std::uint8_t*>(source->data()), 3, rgbOf(*images[i]), 3, h.width, h.height), 27.0) << i;
		}
		// The decoder logs the step from 4 back to 0 as a gap, once and at error level, although
		// decoding goes on.
		EXPECT_EQ(log.count(Log::Error, "Stream.VideoDecoder", "Gap in frame ids: 4 -> 0"), 1) << log.dump();
		EXPECT_EQ(link.decoder.detectedImageSize(), Eigen::Vector2i(800, 600));
	}
}
