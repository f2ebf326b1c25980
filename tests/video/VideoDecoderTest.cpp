#include "video/VideoDecoder.h"

#include "host/core/SignalConnection.h"
#include "support/LogCapture.h"
#include "support/TestWait.h"
#include "video/VideoTestUtils.h"
#include "KeyFrameTestSupport.h"
#include "host/image/SharedImage.h"
#include "video/VideoEncoder.h"
#include "video/VideoPacketHeader.h"

#include <gtest/gtest.h>

extern "C"
{
#include <libavutil/error.h>
}

#include <cstring>
#include <iostream>
#include <random>
#include <thread>

namespace Quellmar::VideoDecoderTests
{
	using namespace Quellmar::VideoTest;
	using Test::LogCapture;
	const char* const kCategory = "Stream.VideoDecoder";

	/// Encodes `count` pattern frames with one encoder run (a single coded sequence).
	std::vector<ByteBuffer> encodeSequence(VideoEncoder::Codec codec, int width, int height, int channels, int count, int firstIndex = 0,
		VideoEncoder::Preset preset = VideoEncoder::Balanced)
	{
		MessageSink sink;
		VideoEncoder encoder([&sink](std::unique_ptr<ByteBuffer> m, bool s) { sink.add(std::move(m), s); });
		encoder.start(codec, 30, preset);
		for (int i = 0; i < count; ++i)
		{
			encoder.feedFrame(makePatternImage(width, height, channels, firstIndex + i));
			if (!sink.waitForCount(static_cast<std::size_t>(i + 1)))
				break;
		}
		encoder.stop();
		return sink.messages();
	}

	/// A copy of a message with a new frame id.
	ByteBuffer withFrameId(const ByteBuffer& message, std::int32_t frameId)
	{
		ByteBuffer copy = message;
		std::memcpy(copy.data() + 4, &frameId, 4);
		return copy;
	}

	/// Waits until the decoder has finished with `count` messages in total.
	bool waitProcessed(const VideoDecoder& decoder, std::uint64_t count, std::chrono::seconds timeout = std::chrono::seconds(30))
	{
		const auto deadline = std::chrono::steady_clock::now() + timeout;
		while (decoder.messagesProcessed() < count)
		{
			if (std::chrono::steady_clock::now() > deadline)
				return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		return true;
	}

	TEST(VideoDecoder, ResultTexts)
	{
		EXPECT_EQ(FFmpegResultMessage(0), "success");
		EXPECT_EQ(FFmpegResultMessage(AVERROR(EAGAIN)), "output is not available");
		EXPECT_EQ(FFmpegResultMessage(AVERROR_EOF), "the VideoDecoder has been fully flushed, and there will be no more output frames ");
		EXPECT_EQ(FFmpegResultMessage(AVERROR(EINVAL)), " codec not opened, or it is an encoder > ");
		EXPECT_EQ(FFmpegResultMessage(AVERROR_INVALIDDATA), "unknown result, code: " + std::to_string(AVERROR_INVALIDDATA));
	}

	TEST(VideoDecoder, DecoderNames)
	{
		const std::tuple<int, bool, const char*> table[] = {{0, false, "hevc"}, {1, true, "hevc"}, {2, false, "h264"}, {3, true, "h264"},
			{4, true, "av1"}, {4, false, "libaom-av1"}, {5, true, "av1"}, {5, false, "libaom-av1"}, {6, true, "mpeg4"}, {6, false, "mpeg4"},
			{7, false, "hevc"}, {-1, true, "hevc"}, {99, false, "hevc"}};
		for (const auto& [codec, device, name] : table)
			EXPECT_EQ(VideoDecoder::decoderName(codec, device), name) << codec << " " << device;
	}

	TEST(VideoDecoder, QueueIsBoundedByCountAndBytes)
	{
		LogCapture log;
		VideoDecoder decoder;
		EXPECT_EQ(decoder.maxQueuedMessages(), VideoDecoder::defaultMaxQueuedMessages);
		EXPECT_EQ(decoder.maxQueuedBytes(), VideoDecoder::defaultMaxQueuedBytes);

		decoder.setQueueLimits(3, 1 << 20);
		for (int i = 0; i < 10; ++i)   // before start: messages wait, within the bound
			decoder.feedByteBuffer(std::make_unique<ByteBuffer>(100));
		EXPECT_EQ(decoder.queuedMessages(), 3u);
		EXPECT_EQ(decoder.droppedMessages(), 7u);
		EXPECT_EQ(log.count(Log::Warning, kCategory, "VideoDecoder drops video messages: the queue is full, dropping the oldest messages"), 1)
			<< log.dump();

		decoder.setQueueLimits(100, 1000);
		for (int i = 0; i < 5; ++i)
			decoder.feedByteBuffer(std::make_unique<ByteBuffer>(400));
		EXPECT_EQ(decoder.queuedMessages(), 2u);   // 800 bytes
		decoder.feedByteBuffer(std::make_unique<ByteBuffer>(5000));   // larger than the bound on its own
		EXPECT_EQ(decoder.queuedMessages(), 0u);
		EXPECT_EQ(decoder.droppedMessages(), 7u + 6u + 3u);   // 3 x 100 and 3 x 400 bytes made room, then the 5000 bytes took all

		decoder.setQueueLimits(0, 0);
		EXPECT_EQ(decoder.maxQueuedMessages(), 1u);
		EXPECT_EQ(decoder.maxQueuedBytes(), 1u);
	}

	TEST(VideoDecoder, StopDropsQueueAndLaterMessages)
	{
		VideoDecoder decoder;
		decoder.feedByteBuffer(std::make_unique<ByteBuffer>(50));
		EXPECT_EQ(decoder.queuedMessages(), 1u);
		EXPECT_TRUE(decoder.stop());
		EXPECT_EQ(decoder.queuedMessages(), 0u);
		decoder.feedByteBuffer(std::make_unique<ByteBuffer>(50));
		EXPECT_EQ(decoder.queuedMessages(), 0u);
		EXPECT_EQ(decoder.droppedMessages(), 1u);
		EXPECT_TRUE(decoder.stop());
		ASSERT_TRUE(decoder.start());
		EXPECT_FALSE(decoder.start());
		EXPECT_TRUE(decoder.stop());
		EXPECT_TRUE(decoder.stop());
	}

	// A receiver of the images stops the decoder: nothing is emitted after that stop while messages
	// keep coming, a start from the receiver is refused with the rule logged, and a start from
	// another thread waits for the stopped thread and decodes again.
	TEST(VideoDecoder, AStopFromAReceiverEndsTheEmissionsThereAndAStartFromOutsideDecodesAgain)
	{
		const auto messages = encodeSequence(VideoEncoder::Mpeg4, 64, 48, 3, 2);
		ASSERT_EQ(messages.size(), 2u);
		LogCapture log;
		VideoDecoder decoder;
		decoder.setUseHardwareAcceleration(false);
		std::atomic<bool> stopInReceiver{true};
		std::atomic<int> stopResult{-1};
		std::atomic<int> startResult{-1};
		std::atomic<int> afterStop{0};
		ImageSink sink;
		auto connection = decoder.signalNewImage.connect([&](std::shared_ptr<SharedImage> image) {
			if (stopResult.load() != -1 && stopInReceiver)
				++afterStop;
			sink.add(std::move(image));
			if (stopInReceiver && stopResult.load() == -1)
			{
				stopResult = decoder.stop() ? 1 : 0;
				startResult = decoder.start() ? 1 : 0;
			}
		});
		ASSERT_TRUE(decoder.start());
		for (int i = 0; i < 20; ++i)
			decoder.feedByteBuffer(std::make_unique<ByteBuffer>(withFrameId(messages[i % 2], i)));
		ASSERT_TRUE(sink.waitForCount(1));
		ASSERT_TRUE(Quellmar::Test::waitFor([&] { return startResult.load() != -1; }, std::chrono::seconds(30)));
		EXPECT_EQ(stopResult.load(), 0) << "the receiver's own thread is left to end by itself";
		EXPECT_EQ(startResult.load(), 0);
		EXPECT_TRUE(log.containsFragment("a start from a receiver of its images is refused")) << log.dump();
		decoder.feedByteBuffer(std::make_unique<ByteBuffer>(withFrameId(messages[0], 20)));
		EXPECT_EQ(decoder.queuedMessages(), 0u) << "a stopped decoder drops what it is fed";
		EXPECT_EQ(afterStop.load(), 0);

		stopInReceiver = false;
		ASSERT_TRUE(decoder.start());
		for (int i = 0; i < 2; ++i)
			decoder.feedByteBuffer(std::make_unique<ByteBuffer>(withFrameId(messages[i], i)));
		EXPECT_TRUE(sink.waitForCount(3));
		EXPECT_TRUE(decoder.stop());
		EXPECT_EQ(afterStop.load(), 0);
		connection->disconnect();
	}

	TEST(VideoDecoder, SenderRestartIsReportedAsGapAndSizeChangeReinitialisesOnce)
	{
		const auto first = encodeSequence(VideoEncoder::Mpeg4, 640, 480, 3, 4);
		const auto second = encodeSequence(VideoEncoder::Mpeg4, 800, 600, 3, 3, 10);
		ASSERT_EQ(first.size(), 4u);
		ASSERT_EQ(second.size(), 3u);

		LogCapture log(Log::Info);
		ImageSink sink;
		VideoDecoder decoder;
		decoder.setUseHardwareAcceleration(false);
		auto connection = decoder.signalNewImage.connect([&sink](std::shared_ptr<SharedImage> image) { sink.add(std::move(image)); });
		EXPECT_EQ(decoder.detectedImageSize(), Eigen::Vector2i(-1, -1));
		ASSERT_TRUE(decoder.start());
		for (const auto& m : first)
			decoder.feedByteBuffer(std::make_unique<ByteBuffer>(m));
		ASSERT_TRUE(sink.waitForCount(4));
		EXPECT_EQ(decoder.detectedImageSize(), Eigen::Vector2i(640, 480));
		for (const auto& m : second)
			decoder.feedByteBuffer(std::make_unique<ByteBuffer>(m));
		ASSERT_TRUE(sink.waitForCount(7));
		EXPECT_EQ(decoder.detectedImageSize(), Eigen::Vector2i(800, 600));
		decoder.stop();

		const auto images = sink.images();
		for (std::size_t i = 0; i < images.size(); ++i)
		{
			EXPECT_EQ(images[i]->width(), i < 4 ? 640 : 800);
			EXPECT_EQ(images[i]->height(), i < 4 ? 480 : 600);
			EXPECT_EQ(images[i]->channels(), 3);
		}
		auto source = makePatternImage(800, 600, 3, 12);
		EXPECT_GT(psnr(static_cast<const std::uint8_t*>(source->data()), 3, rgbOf(*images[6]), 3, 800, 600), 27.0);

		EXPECT_EQ(log.count(Log::Error, kCategory, "Gap in frame ids: 3 -> 0"), 1) << log.dump();
		EXPECT_EQ(log.count(Log::Error, kCategory, "Gap in frame ids: -1 -> 0"), 0);
		// Started for codec 0, re-initialised for the first message's codec, then once for the new
		// size; the first size detection re-initialises nothing.
		EXPECT_EQ(log.count(Log::Info, kCategory, "[Client] Configuring VideoDecoder to: -1x-1 | codec decoder: hevc"), 1) << log.dump();
		EXPECT_EQ(log.count(Log::Info, kCategory, "[Client] Configuring VideoDecoder to: -1x-1 | codec decoder: mpeg4"), 1);
		EXPECT_EQ(log.count(Log::Info, kCategory, "[Client] Configuring VideoDecoder to: 640x480 | codec decoder: mpeg4"), 0);
		EXPECT_EQ(log.count(Log::Info, kCategory, "[Client] Configuring VideoDecoder to: 800x600 | codec decoder: mpeg4"), 1);
		EXPECT_EQ(log.atLeast(Log::Error).size(), 1u) << log.dump();
	}

	/// A decoder without the hardware option whose images go to a sink, started.
	struct SoftwareDecoder
	{
		SoftwareDecoder()
		{
			decoder.setUseHardwareAcceleration(false);
			connection = decoder.signalNewImage.connect([this](std::shared_ptr<SharedImage> image) { sink.add(std::move(image)); });
			EXPECT_TRUE(decoder.start());
		}
		void feed(const ByteBuffer& message) { decoder.feedByteBuffer(std::make_unique<ByteBuffer>(message)); }
		/// Feeds the messages from `first` on, leaving out the one at `skipped` (none: 0); returns how many went in.
		std::uint64_t feedFrom(const std::vector<ByteBuffer>& messages, std::size_t first, std::size_t skipped)
		{
			std::uint64_t fed = 0;
			for (std::size_t i = first; i < messages.size(); ++i)
				if (skipped == 0 || i != skipped)
				{
					feed(messages[i]);
					++fed;
				}
			return fed;
		}
		ImageSink sink;
		VideoDecoder decoder;
		std::shared_ptr<SignalConnection> connection;
	};

	// A restart asked for while a sender restarts (a forwarded configuration restarts both ends)
	// may come after the decoder has taken the new sequence's first messages, which carry its
	// header: the restart waits for the next sequence start, and the sequence decodes on.
	TEST(VideoDecoder, ARestartAskedForAfterTheSequenceStartWaitsForTheNextOne)
	{
		const auto sequence = encodeSequence(VideoEncoder::Mpeg4, 320, 240, 3, 10);
		ASSERT_EQ(sequence.size(), 10u);
		LogCapture log(Log::Info);
		SoftwareDecoder d;
		for (std::size_t i = 0; i < 4; ++i)
			d.feed(sequence[i]);
		ASSERT_TRUE(d.sink.waitForCount(4));
		d.decoder.restartDecoder();
		for (std::size_t i = 4; i < sequence.size(); ++i)
			d.feed(sequence[i]);
		ASSERT_TRUE(waitProcessed(d.decoder, sequence.size()));
		EXPECT_EQ(d.sink.count(), sequence.size()) << log.dump();
		EXPECT_TRUE(log.atLeast(Log::Warning).empty()) << log.dump();

		// The next sequence start opens the decoder anew, once.
		log.clear();
		for (const auto& m : sequence)
			d.feed(m);
		ASSERT_TRUE(d.sink.waitForCount(2 * sequence.size())) << log.dump();
		EXPECT_EQ(log.count(Log::Info, kCategory, "[Client] Configuring VideoDecoder to: 320x240 | codec decoder: mpeg4"), 1) << log.dump();
		d.decoder.stop();
	}

	// A decoder that begins after the first messages of a sequence (or misses messages within one)
	// has lost the sequence: it waits for the start of a new one, which decodes from its first frame.
	// Until then it shows nothing: the frames before the loss are shown, none after it (each would be
	// wrong), and the messages it drops undecoded are counted.
	TEST(VideoDecoder, ADecoderThatMissedTheSequenceStartWaitsForTheNextOne)
	{
		const auto sequence = encodeSequence(VideoEncoder::Mpeg4, 320, 240, 3, 8);
		ASSERT_EQ(sequence.size(), 8u);
		struct Case
		{
			const char* name;
			std::size_t firstFed;   ///< of the first sequence
			std::size_t skipped;    ///< one message left out after the first fed (none: 0)
		};
		for (const Case& c : {Case{"begins after the header", 2, 0}, Case{"misses a message", 0, 4}})
		{
			SCOPED_TRACE(c.name);
			LogCapture log(Log::Info);
			SoftwareDecoder d;
			EXPECT_FALSE(d.decoder.awaitsSequenceStart());
			const std::uint64_t fed = d.feedFrom(sequence, c.firstFed, c.skipped);
			ASSERT_TRUE(waitProcessed(d.decoder, fed));
			EXPECT_TRUE(d.decoder.awaitsSequenceStart()) << log.dump();
			EXPECT_TRUE(log.containsFragment("lost the coded sequence")) << log.dump();
			const std::size_t before = d.sink.count();
			const std::size_t intact = c.skipped;   // the frames before the first one missed
			EXPECT_EQ(before, intact) << "frames after the loss were shown\n" << log.dump();
			EXPECT_EQ(d.decoder.droppedMessages(), fed - intact) << log.dump();

			for (const auto& m : sequence)
				d.feed(m);
			ASSERT_TRUE(d.sink.waitForCount(before + sequence.size())) << log.dump();
			EXPECT_FALSE(d.decoder.awaitsSequenceStart());
			const auto images = d.sink.images();
			auto source = makePatternImage(320, 240, 3, 7);
			EXPECT_GT(psnr(static_cast<const std::uint8_t*>(source->data()), 3, rgbOf(*images.back()), 3, 320, 240), 27.0);
			d.decoder.stop();
		}
	}

	// A sender that does not answer requests for a new sequence (it does not know them, or its
	// control channel is down) and never restarts its sequence: the decoder shows nothing between the
	// loss and the sender's next key frame, and from that key frame on every frame again.
	TEST(VideoDecoder, WithoutANewSequenceItResumesAtTheNextKeyFrame)
	{
		// More than one group of pictures: a key frame every `VideoEncoder::gopSize` frames.
		const std::size_t length = static_cast<std::size_t>(VideoEncoder::gopSize) + 20;
		const auto sequence = encodeSequence(VideoEncoder::Mpeg4, 320, 240, 3, static_cast<int>(length));
		ASSERT_EQ(sequence.size(), length);
		struct Case
		{
			const char* name;
			std::size_t firstFed;   ///< of the sequence
			std::size_t skipped;    ///< one message left out after the first fed (none: 0)
		};
		for (const Case& c : {Case{"began after the sequence's first messages", 21, 0}, Case{"missed a message", 0, 30}})
		{
			SCOPED_TRACE(c.name);
			const std::size_t lostFrom = c.skipped != 0 ? c.skipped : c.firstFed;
			const std::size_t key = nextMpeg4KeyFrame(sequence, lostFrom);
			ASSERT_LT(key, sequence.size()) << "no key frame after the loss";
			ASSERT_LE(key, lostFrom + static_cast<std::size_t>(VideoEncoder::gopSize));
			LogCapture log(Log::Info);
			SoftwareDecoder d;
			const std::uint64_t fed = d.feedFrom(sequence, c.firstFed, c.skipped);
			ASSERT_TRUE(waitProcessed(d.decoder, fed));
			const std::size_t intact = c.skipped;   // the frames before the loss
			const std::size_t healed = sequence.size() - key;
			EXPECT_EQ(d.sink.count(), intact + healed) << log.dump();
			EXPECT_FALSE(d.decoder.awaitsSequenceStart());
			EXPECT_EQ(d.decoder.droppedMessages(), fed - intact - healed);
			EXPECT_TRUE(log.containsFragment("lost the coded sequence")) << log.dump();
			EXPECT_EQ(log.count(Log::Info, kCategory, "VideoDecoder found a clean key frame (frame id " + std::to_string(key) + "): decoding again"), 1)
				<< log.dump();
			// The first frame shown after the loss is the key frame's own picture.
			const auto images = d.sink.images();
			ASSERT_EQ(images.size(), intact + healed);
			auto source = makePatternImage(320, 240, 3, static_cast<int>(key));
			EXPECT_GT(psnr(static_cast<const std::uint8_t*>(source->data()), 3, rgbOf(*images[intact]), 3, 320, 240), 27.0);
			d.decoder.stop();
		}
	}

	/// Makes the decoder of a codec unavailable while it lives (the test hook).
	struct UnavailableCodec
	{
		explicit UnavailableCodec(int codec) { VideoDecoder::setUnavailableCodecForTesting(codec); }
		~UnavailableCodec() { release(); }
		void release() { VideoDecoder::setUnavailableCodecForTesting(-1); }
	};

	/// The clock of the decoder's pauses between tries to open, moved on by the test alone while it
	/// lives (the test hook).
	struct FakeReopenClock
	{
		FakeReopenClock() { VideoDecoder::setReopenClockForTesting(&now); }
		~FakeReopenClock() { VideoDecoder::setReopenClockForTesting(nullptr); }
		static void advance(std::chrono::milliseconds by) { elapsed += by.count(); }
		static VideoDecoderReopen::Clock::time_point now() { return VideoDecoderReopen::Clock::time_point(std::chrono::milliseconds(elapsed.load())); }
		static inline std::atomic<std::int64_t> elapsed{0};
	};

	/// The tries to open a decoder for `failure` so far: the first, logged as an error, and the others.
	int triesToOpen(const LogCapture& log, const std::string& failure)
	{
		int tries = log.count(Log::Error, kCategory, failure);
		for (const auto& entry : log.entries())
			tries += entry.level == Log::Debug && entry.message.rfind(failure + " (try ", 0) == 0;
		return tries;
	}

	// A decoder whose open fails drops the messages and tries again at each sequence start, and at
	// any other message only once a pause since the last try is over: 1 s, doubled after each
	// failed try. Each step feeds one message after moving the clock on, and states the tries made
	// so far; the failure is logged once as an error, and the open at last with the count.
	TEST(VideoDecoder, ADecoderThatFailedToOpenTriesAgainAtASequenceStartOrAfterAGrowingPause)
	{
		const auto sequence = encodeSequence(VideoEncoder::Mpeg4, 320, 240, 3, 6);
		ASSERT_EQ(sequence.size(), 6u);
		const std::string failure = "Could not open the video decoder 'mpeg4' for codec 6: this FFmpeg has no such decoder";
		struct Step
		{
			std::int64_t advanceMs;   ///< the clock moved on before the message
			std::int32_t frameId;     ///< of the message fed (0: a sequence start)
			int tries;                ///< tries to open so far
		};
		const Step steps[] = {
			{0, 0, 1},      // the sequence start: the first try
			{0, 1, 1},      // an intra-coded message, within the pause: no try, and no parse
			{0, 2, 1},
			{999, 3, 1},    // the pause of 1 s is not over yet
			{1, 4, 2},      // it is: the second try; the pause is now 2 s
			{1999, 5, 2},
			{1, 6, 3},      // the third; the pause is now 4 s
			{10, 0, 4},     // a sequence start tries within the pause
			{10, 0, 5},
			{3999, 1, 5},   // the pause after the fifth failure is 16 s
		};
		FakeReopenClock clock;
		LogCapture log(Log::Debug);
		SoftwareDecoder d;
		UnavailableCodec unavailable(VideoEncoder::Mpeg4);
		const std::uint64_t probesBefore = d.decoder.keyFrameProbes();
		std::uint64_t fed = 0;
		for (const Step& step : steps)
		{
			SCOPED_TRACE("frame id " + std::to_string(step.frameId) + " after " + std::to_string(step.advanceMs) + " ms");
			FakeReopenClock::advance(std::chrono::milliseconds(step.advanceMs));
			d.feed(withFrameId(sequence[static_cast<std::size_t>(step.frameId) % sequence.size()], step.frameId));
			ASSERT_TRUE(waitProcessed(d.decoder, ++fed));
			EXPECT_EQ(triesToOpen(log, failure), step.tries) << log.dump();
		}
		EXPECT_EQ(log.count(Log::Error, kCategory, failure), 1) << "each cause is logged once as an error";
		EXPECT_EQ(d.decoder.keyFrameProbes(), probesBefore) << "a decoder that failed to open parses the messages it drops";
		EXPECT_EQ(d.sink.count(), 0u);
		EXPECT_EQ(d.decoder.droppedMessages(), fed);

		unavailable.release();
		for (const ByteBuffer& message : sequence)
			d.feed(message);
		fed += sequence.size();
		ASSERT_TRUE(waitProcessed(d.decoder, fed));
		EXPECT_EQ(d.sink.count(), sequence.size()) << log.dump();
		EXPECT_EQ(log.count(Log::Info, kCategory, "Opened the video decoder 'mpeg4' after 5 failed tries"), 1) << log.dump();
		EXPECT_EQ(triesToOpen(log, failure), 5);
		EXPECT_FALSE(d.decoder.awaitsSequenceStart());
		EXPECT_FALSE(d.decoder.hasFailed());
		d.decoder.stop();
	}

	// A decoder that failed to open at a sequence start opens at a later message of the sequence
	// once the pause is over, and shows from the next clean key frame on (the project's sender
	// makes the first two frames of a sequence intra-coded). The message it opens at is parsed once,
	// for the wait for a key frame; the messages after the wait are not parsed.
	TEST(VideoDecoder, ADecoderThatFailedToOpenOpensWithinTheSequenceAfterThePause)
	{
		const auto sequence = encodeSequence(VideoEncoder::Mpeg4, 320, 240, 3, 6);
		ASSERT_EQ(sequence.size(), 6u);
		FakeReopenClock clock;
		LogCapture log(Log::Info);
		SoftwareDecoder d;
		UnavailableCodec unavailable(VideoEncoder::Mpeg4);
		d.feed(sequence[0]);
		ASSERT_TRUE(waitProcessed(d.decoder, 1));
		unavailable.release();
		FakeReopenClock::advance(VideoDecoderReopen::firstPause);
		const std::uint64_t probesBefore = d.decoder.keyFrameProbes();
		for (std::size_t i = 1; i < sequence.size(); ++i)
			d.feed(sequence[i]);
		ASSERT_TRUE(waitProcessed(d.decoder, sequence.size()));
		EXPECT_EQ(d.decoder.keyFrameProbes() - probesBefore, 1u);
		EXPECT_EQ(d.sink.count(), sequence.size() - 1) << log.dump();
		EXPECT_EQ(d.decoder.droppedMessages(), 1u);
		EXPECT_EQ(log.count(Log::Info, kCategory, "Opened the video decoder 'mpeg4' after 1 failed try"), 1) << log.dump();
		EXPECT_EQ(log.count(Log::Info, kCategory, "VideoDecoder found a clean key frame (frame id 1): decoding again"), 1) << log.dump();
		EXPECT_FALSE(d.decoder.awaitsSequenceStart());
		d.decoder.stop();
	}

	TEST(VideoDecoder, HardwareOptionWithoutDeviceFallsBackToCpu)
	{
		const auto av1 = encodeSequence(VideoEncoder::LibaomAv1, 320, 240, 3, 3);
		const auto mpeg4 = encodeSequence(VideoEncoder::Mpeg4, 320, 240, 3, 2);
		ASSERT_EQ(av1.size(), 3u);

		LogCapture log(Log::Info);
		ImageSink sink;
		VideoDecoder decoder;
		EXPECT_TRUE(decoder.useHardwareAcceleration());
		auto connection = decoder.signalNewImage.connect([&sink](std::shared_ptr<SharedImage> image) { sink.add(std::move(image)); });
		ASSERT_TRUE(decoder.start());
		for (const auto& m : av1)
			decoder.feedByteBuffer(std::make_unique<ByteBuffer>(m));
		ASSERT_TRUE(sink.waitForCount(3)) << log.dump();
		EXPECT_FALSE(decoder.hardwareAccelerationUsed());
		EXPECT_TRUE(decoder.useHardwareAcceleration());
		for (const auto& m : mpeg4)
			decoder.feedByteBuffer(std::make_unique<ByteBuffer>(m));
		ASSERT_TRUE(sink.waitForCount(5));
		decoder.stop();

		EXPECT_GE(log.count(Log::Info, kCategory, "Requesting hardware acceleration"), 2);
		EXPECT_GE(log.count(Log::Warning, kCategory, "Could not find any device for hardware acceleration, reverting to CPU based decoding"), 2);
		EXPECT_EQ(log.count(Log::Info, kCategory, "[Client] Configuring VideoDecoder to: -1x-1 | codec decoder: libaom-av1"), 1) << log.dump();
		EXPECT_EQ(log.count(Log::Info, kCategory, "Hardware acceleration is not supported for 'mpeg4'. Option ignored!"), 1);
		EXPECT_FALSE(log.containsFragment("Could not open the video decoder")) << log.dump();
		EXPECT_EQ(log.count("Decoding failed! retrying without hardware acceleration"), 0);
		auto source = makePatternImage(320, 240, 3, 2);
		EXPECT_GT(psnr(static_cast<const std::uint8_t*>(source->data()), 3, rgbOf(*sink.images()[2]), 3, 320, 240), 30.0);
	}

	TEST(VideoDecoder, FailedInitialisationDropsMessagesUntilADecoderOpens)
	{
		const auto mpeg4 = encodeSequence(VideoEncoder::Mpeg4, 160, 120, 3, 6);
		const auto av1 = encodeSequence(VideoEncoder::LibaomAv1, 160, 120, 3, 3);
		ASSERT_EQ(mpeg4.size(), 6u);
		ASSERT_EQ(av1.size(), 3u);

		LogCapture log(Log::Info);
		ImageSink sink;
		VideoDecoder decoder;
		decoder.setUseHardwareAcceleration(false);
		auto connection = decoder.signalNewImage.connect([&sink](std::shared_ptr<SharedImage> image) { sink.add(std::move(image)); });
		VideoDecoder::setUnavailableCodecForTesting(VideoEncoder::LibaomAv1);
		ASSERT_TRUE(decoder.start());
		for (int i = 0; i < 3; ++i)
			decoder.feedByteBuffer(std::make_unique<ByteBuffer>(mpeg4[i]));
		for (const auto& m : av1)
			decoder.feedByteBuffer(std::make_unique<ByteBuffer>(m));
		for (int i = 0; i < 3; ++i)
			decoder.feedByteBuffer(std::make_unique<ByteBuffer>(withFrameId(mpeg4[i], i)));   // a new sequence
		ASSERT_TRUE(waitProcessed(decoder, 9));
		ASSERT_TRUE(sink.waitForCount(6));
		decoder.stop();
		VideoDecoder::setUnavailableCodecForTesting(-1);

		EXPECT_EQ(sink.count(), 6u);
		// The sequence start fails; a later try (after the pause, on a slow machine) is not logged
		// as an error again.
		EXPECT_EQ(log.count(Log::Error, kCategory, "Could not open the video decoder 'libaom-av1' for codec 5: this FFmpeg has no such decoder"), 1)
			<< log.dump();
		EXPECT_EQ(decoder.droppedMessages(), 3u);
		EXPECT_FALSE(decoder.hasFailed());
	}

	TEST(VideoDecoder, FailedStartEndsTheDecodeThreadAndDropsFedMessages)
	{
		LogCapture log;
		VideoDecoder decoder;
		VideoDecoder::setUnavailableCodecForTesting(VideoEncoder::HevcNvenc);
		ASSERT_TRUE(decoder.start());
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
		while (!decoder.hasFailed() && std::chrono::steady_clock::now() < deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		VideoDecoder::setUnavailableCodecForTesting(-1);
		ASSERT_TRUE(decoder.hasFailed());
		EXPECT_EQ(log.count(Log::Error, kCategory, "Could not open the video decoder 'hevc' for codec 0: this FFmpeg has no such decoder"), 1) << log.dump();
		decoder.feedByteBuffer(std::make_unique<ByteBuffer>(64));
		decoder.feedByteBuffer(std::make_unique<ByteBuffer>(64));
		EXPECT_EQ(decoder.queuedMessages(), 0u);
		EXPECT_EQ(decoder.droppedMessages(), 2u);
		EXPECT_EQ(log.count(Log::Warning, kCategory,
					  "VideoDecoder drops video messages: the decode thread has ended after a failed initialisation"),
			1)
			<< log.dump();
		EXPECT_FALSE(decoder.start());
		EXPECT_TRUE(decoder.stop());
		EXPECT_FALSE(decoder.hasFailed());

		// A second failure after a restart is reported afresh.
		VideoDecoder::setUnavailableCodecForTesting(VideoEncoder::HevcNvenc);
		log.clear();
		ASSERT_TRUE(decoder.start());
		const auto again = std::chrono::steady_clock::now() + std::chrono::seconds(30);
		while (!decoder.hasFailed() && std::chrono::steady_clock::now() < again)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		VideoDecoder::setUnavailableCodecForTesting(-1);
		decoder.feedByteBuffer(std::make_unique<ByteBuffer>(64));
		EXPECT_EQ(log.count(Log::Warning, kCategory,
					  "VideoDecoder drops video messages: the decode thread has ended after a failed initialisation"),
			1)
			<< log.dump();
		EXPECT_TRUE(decoder.stop());
		EXPECT_TRUE(decoder.start());
		EXPECT_TRUE(decoder.stop());
	}

	TEST(VideoDecoder, EstimatesFollowTheStatisticsPeriod)
	{
		const auto messages = encodeSequence(VideoEncoder::Mpeg4, 64, 48, 3, 30);
		ASSERT_EQ(messages.size(), 30u);
		std::uint64_t bytes = 0;
		for (const auto& m : messages)
			bytes += m.size();

		VideoDecoder decoder;
		decoder.setUseHardwareAcceleration(false);
		const auto started = std::chrono::steady_clock::now();
		ASSERT_TRUE(decoder.start());
		for (const auto& m : messages)
			decoder.feedByteBuffer(std::make_unique<ByteBuffer>(m));

		// Each period's estimates hold from its end until the next one ends: read them in the middle
		// of the following periods. However slow the decode thread is, the messages of all periods
		// add up to the 30 fed ones.
		const auto window = std::chrono::seconds(VideoDecoder::statisticsWindowSeconds);
		std::this_thread::sleep_until(started + std::chrono::milliseconds(2500));
		EXPECT_EQ(decoder.estimatedFPS(), 0.0);
		EXPECT_EQ(decoder.estimatedBytesPerSeconds(), 0u);
		double messagesSeen = 0.0;
		std::uint64_t bytesSeen = 0;
		std::vector<double> rates;
		for (int period = 1; period <= 4 && messagesSeen < 30.0; ++period)
		{
			std::this_thread::sleep_until(started + period * window + std::chrono::milliseconds(1500));
			const double fps = decoder.estimatedFPS();
			rates.push_back(fps);
			messagesSeen += fps * VideoDecoder::statisticsWindowSeconds;
			bytesSeen += decoder.estimatedBytesPerSeconds() * VideoDecoder::statisticsWindowSeconds;
		}
		EXPECT_NEAR(messagesSeen, 30.0, 1e-9) << ::testing::PrintToString(rates);
		EXPECT_LE(bytesSeen, bytes);
		EXPECT_GE(bytesSeen + 3 * rates.size(), bytes);   // each period's integer division loses under 3 bytes
		if (rates.size() == 1)   // the usual case: everything in the first period
		{
			EXPECT_DOUBLE_EQ(rates[0], 10.0);
			EXPECT_EQ(decoder.estimatedBytesPerSeconds(), bytes / 3);
		}

		// A period without messages brings both back to 0.
		std::this_thread::sleep_until(started + static_cast<int>(rates.size() + 1) * window + std::chrono::milliseconds(1500));
		EXPECT_EQ(decoder.estimatedFPS(), 0.0);
		EXPECT_EQ(decoder.estimatedBytesPerSeconds(), 0u);
		const auto stopAt = std::chrono::steady_clock::now();
		decoder.stop();
		EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(2));
	}

	/// One bad message of the table.
	struct BadMessage
	{
		std::string name;
		ByteBuffer bytes;
		bool mayEmit = true;   ///< false: no image may come out of it
	};

	TEST(VideoDecoder, BadInputIsRefusedAndAValidSequenceDecodesAfterwards)
	{
		const auto valid = encodeSequence(VideoEncoder::Mpeg4, 320, 240, 3, 8);
		ASSERT_EQ(valid.size(), 8u);
		std::mt19937 random(20240611u);
		auto randomBytes = [&random](std::size_t n) {
			std::string s(n, '\0');
			for (char& c : s)
				c = static_cast<char>(random() & 0xff);
			return s;
		};
		// A header (its payload size filled in when 0) in front of the payload.
		auto message = [](VideoPacketHeader h, const std::string& payload) {
			if (h.payloadSize == 0)
				h.payloadSize = static_cast<std::int32_t>(payload.size());
			ByteBuffer b(28 + payload.size());
			h.writeTo(b.data());
			std::memcpy(b.data() + 28, payload.data(), payload.size());
			return b;
		};
		VideoPacketHeader good;
		good.codec = VideoEncoder::Mpeg4;
		good.width = 320;
		good.height = 240;

		std::vector<BadMessage> table;
		for (int i = 0; i < 6; ++i)
		{
			VideoPacketHeader h = good;
			h.frameId = 100 + i;
			table.push_back({"random payload " + std::to_string(i), message(h, randomBytes(50 + random() % 4000))});
		}
		for (int i = 0; i < 4; ++i)
		{
			const ByteBuffer& source = valid[static_cast<std::size_t>(i)];
			ByteBuffer truncated = ByteBuffer::copyFrom(source.data(), 28 + (source.size() - 28) / (i + 2));
			table.push_back({"truncated message " + std::to_string(i), truncated});   // the header announces more than it carries
			ByteBuffer cutPacket = truncated;
			const std::int32_t size = static_cast<std::int32_t>(cutPacket.size() - 28);
			std::memcpy(cutPacket.data() + 24, &size, 4);
			table.push_back({"truncated packet " + std::to_string(i), cutPacket});
			ByteBuffer flipped = source;
			for (int k = 0; k < 40; ++k)
				flipped.data()[28 + random() % (flipped.size() - 28)] ^= static_cast<char>(1 << (random() % 8));
			table.push_back({"bit flips " + std::to_string(i), flipped});
		}
		{
			VideoPacketHeader h = good;
			h.payloadSize = -7;
			table.push_back({"negative payload size", message(h, randomBytes(64))});
			h.payloadSize = 1 << 30;
			table.push_back({"payload size beyond the message", message(h, randomBytes(64))});
			h = good;
			h.width = 0;
			table.push_back({"zero width", message(h, randomBytes(64))});
			h = good;
			h.height = 100000;
			table.push_back({"huge height", message(h, randomBytes(64))});
			table.push_back({"short message", ByteBuffer::fromString(randomBytes(20))});
			table.push_back({"header only", message(good, std::string())});
			ByteBuffer codec99 = valid[0];
			const std::int32_t unknown = 99;
			std::memcpy(codec99.data(), &unknown, 4);
			table.push_back({"codec 99", codec99});
			// A real intra frame whose header announces another size: the frame is not converted.
			ByteBuffer lyingSize = valid[0];
			const std::int32_t width = 640;
			std::memcpy(lyingSize.data() + 16, &width, 4);
			table.push_back({"size other than the stream's", lyingSize, false});
		}

		LogCapture log(Log::Debug);
		ImageSink sink;
		VideoDecoder decoder;
		decoder.setUseHardwareAcceleration(false);
		auto connection = decoder.signalNewImage.connect([&sink](std::shared_ptr<SharedImage> image) { sink.add(std::move(image)); });
		ASSERT_TRUE(decoder.start());
		for (std::size_t i = 0; i < 3; ++i)   // the decoder has seen a valid stream before the bad input
			decoder.feedByteBuffer(std::make_unique<ByteBuffer>(valid[i]));
		ASSERT_TRUE(waitProcessed(decoder, 3));
		std::uint64_t processed = 3;
		for (const BadMessage& bad : table)
		{
			SCOPED_TRACE(bad.name);
			// Each bad message comes in the middle of a sequence (the frame after its start): a
			// decoder that lost its sequence would drop it undecoded.
			decoder.feedByteBuffer(std::make_unique<ByteBuffer>(valid[0]));
			ASSERT_TRUE(waitProcessed(decoder, ++processed)) << "decoder hangs";
			log.clear();
			const std::size_t imagesBefore = sink.count();
			decoder.feedByteBuffer(std::make_unique<ByteBuffer>(bad.bytes.size() >= 8 ? withFrameId(bad.bytes, 1) : bad.bytes));
			ASSERT_TRUE(waitProcessed(decoder, ++processed)) << "decoder hangs";
			EXPECT_FALSE(log.atLeast(Log::Error).empty()) << log.dump();
			if (!bad.mayEmit)
			{
				EXPECT_EQ(sink.count(), imagesBefore);
			}
		}
		const std::size_t before = sink.count();
		for (std::size_t i = 0; i < valid.size(); ++i)
			decoder.feedByteBuffer(std::make_unique<ByteBuffer>(withFrameId(valid[i], static_cast<std::int32_t>(i))));
		ASSERT_TRUE(sink.waitForCount(before + valid.size())) << log.dump();
		decoder.stop();
		const auto images = sink.images();
		auto source = makePatternImage(320, 240, 3, 7);
		EXPECT_GT(psnr(static_cast<const std::uint8_t*>(source->data()), 3, rgbOf(*images.back()), 3, 320, 240), 27.0);
	}

	TEST(VideoDecoder, FeedingStartingAndStoppingFromSeveralThreads)
	{
		const auto messages = encodeSequence(VideoEncoder::Mpeg4, 160, 120, 3, 10);
		ASSERT_EQ(messages.size(), 10u);
		LogCapture log(Log::Warning);
		VideoDecoder decoder;
		decoder.setUseHardwareAcceleration(false);
		std::atomic<int> images{0};
		auto connection = decoder.signalNewImage.connect([&images](std::shared_ptr<SharedImage>) { ++images; });
		std::atomic<bool> done{false};
		std::vector<std::thread> feeders;
		for (int t = 0; t < 3; ++t)
			feeders.emplace_back([&, t]() {
				std::size_t i = static_cast<std::size_t>(t);
				while (!done.load())
				{
					decoder.feedByteBuffer(std::make_unique<ByteBuffer>(messages[i % messages.size()]));
					if (i % 50 == 0)
						decoder.restartDecoder();
					(void)decoder.estimatedFPS();
					(void)decoder.detectedImageSize();
					++i;
					std::this_thread::yield();
				}
			});
		std::thread controller([&]() {
			for (int round = 0; round < 10; ++round)
			{
				decoder.start();
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
				decoder.setUseHardwareAcceleration(round % 2 == 0);
				decoder.stop();
			}
			decoder.start();
		});
		controller.join();
		const int before = images.load();
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
		while (images.load() < before + 5 && std::chrono::steady_clock::now() < deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
		done = true;
		for (auto& f : feeders)
			f.join();
		EXPECT_GE(images.load(), before + 5);
		decoder.stop();
	}
}
