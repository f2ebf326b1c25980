/*
 * Checks the video encoder from outside: its codec and option tables, then the running encoder,
 * which takes images through feedFrame and hands finished messages to an output callback on its
 * own thread. Most running tests collect those messages in a MessageSink and wait for a count
 * before the next step, because an image that has not been taken yet is replaced by the next one
 * fed. Message headers, decoded pictures and captured log lines then show what happened.
 * GatedEncoder blocks the output callback, so that a test can fix which image is being encoded and
 * which is waiting. Later tests call stop, start or the destructor from inside callbacks and from
 * competing threads.
 */
#include "video/VideoEncoder.h"

#include "host/core/CallbackGate.h"
#include "support/LogCapture.h"
#include "support/TestLatch.h"
#include "support/TestWait.h"
#include "video/VideoTestUtils.h"
#include "host/image/SharedImage.h"
#include "host/image/TypedImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace Quellmar::VideoEncoderTests
{
	using namespace Quellmar::VideoTest;
	using Test::LogCapture;
	const char* const kCategory = "Stream.VideoEncoder";

	TEST(VideoEncoder, CodecNames)
	{
		// The casts pin the numeric value of each codec as well as its name, so reordering the
		// enum fails here. Values outside the enum, on either side, must give "unknown".
		const std::pair<int, const char*> table[] = {{0, "hevc_nvenc"}, {1, "hevc_qsv"}, {2, "h264_nvenc"}, {3, "h264_qsv"},
			{4, "av1_nvenc"}, {5, "libaom-av1"}, {6, "mpeg4"}, {7, "unknown"}, {-1, "unknown"}, {99, "unknown"}};
		for (const auto& [value, name] : table)
			EXPECT_EQ(VideoEncoder::codecName(static_cast<VideoEncoder::Codec>(value)), name) << value;
	}

	TEST(VideoEncoder, AvailableCodecsListTheBuildsEncodersInOrder)
	{
		LogCapture log;
		const auto codecs = VideoEncoder::availableCodecs();
		ASSERT_FALSE(codecs.empty());
		EXPECT_EQ(codecs.back(), VideoEncoder::Mpeg4);
		// Strictly rising values rule out duplicates as well as a wrong order. With the check
		// above, Mpeg4, which is the fall-back codec, must be present and last.
		for (std::size_t i = 1; i < codecs.size(); ++i)
			EXPECT_LT(codecs[i - 1], codecs[i]);
		// Rebuilds the expected log text from the returned list, so the check holds whichever
		// encoders the build contains. The separator is skipped before the first name only.
		std::string names;
		for (auto c : codecs)
			names += (names.empty() ? "" : ", ") + VideoEncoder::codecName(c);
		EXPECT_EQ(log.count(Log::Debug, kCategory, "Available Encoders: " + names), 1) << log.dump();
	}

	// One row of the option table: an encoder name and preset going in, and the settings that must
	// come out.
	struct SettingsCase
	{
		const char* name;
		int preset;
		// Compared as a vector, so the order of the options counts as well as their content.
		std::vector<std::pair<std::string, std::string>> options;
		int qmin;              // -1: not set
		const char* warning;   // empty: none
	};

	TEST(VideoEncoder, OptionTableForEveryEncoderAndPreset)
	{
		using O = std::vector<std::pair<std::string, std::string>>;
		const O qsv{{"profile", "main"}, {"preset", "veryfast"}};
		const O h264{{"preset", "llhq"}, {"profile", "main"}, {"delay", "0"}, {"zerolatency", "1"}, {"rc", "vbr"}, {"forced-idr", "1"}};
		// Takes the base list by value, so the shared constants stay unchanged, and appends the
		// preset's own options after the common ones.
		auto with = [](O base, const O& more) {
			base.insert(base.end(), more.begin(), more.end());
			return base;
		};
		const O hevc{{"profile", "main"}, {"forced-idr", "1"}};
		const O av1{{"forced-idr", "1"}};
		const O ll{{"preset", "ll"}, {"delay", "0"}, {"zerolatency", "1"}};
		const O llhq{{"preset", "llhq"}, {"cq", "29"}, {"delay", "0"}, {"zerolatency", "1"}};
		const O fast{{"preset", "fast"}, {"cq", "9"}};
		// Preset 7 stands for a level outside 0 to 2. The NVENC encoders then keep only their
		// common options and warn, libaom-av1 gets no options, mpeg4 uses the same qmin as preset
		// 0, and the QSV encoders ignore the preset altogether. The "b" values for h264_nvenc are
		// 2, 14 and 20 times 1048576.
		const SettingsCase cases[] = {
			{"hevc_qsv", 0, qsv, -1, ""},
			{"hevc_qsv", 1, qsv, -1, ""},
			{"hevc_qsv", 2, qsv, -1, ""},
			{"hevc_qsv", 7, qsv, -1, ""},
			{"h264_qsv", 0, qsv, -1, ""},
			{"h264_qsv", 7, qsv, -1, ""},
			{"h264_nvenc", 0, with(h264, {{"b", "2097152"}}), -1, ""},
			{"h264_nvenc", 1, with(h264, {{"b", "14680064"}}), -1, ""},
			{"h264_nvenc", 2, with(h264, {{"b", "20971520"}}), -1, ""},
			{"h264_nvenc", 7, h264, -1, "Unknown Preset level: 7 for codec: h264_nvenc"},
			{"hevc_nvenc", 0, with(hevc, ll), -1, ""},
			{"hevc_nvenc", 1, with(hevc, llhq), -1, ""},
			{"hevc_nvenc", 2, with(hevc, fast), -1, ""},
			{"hevc_nvenc", 7, hevc, -1, "Unknown Preset level: 7 for codec: hevc_nvenc"},
			{"av1_nvenc", 0, with(av1, ll), -1, ""},
			{"av1_nvenc", 1, with(av1, llhq), -1, ""},
			{"av1_nvenc", 2, with(av1, fast), -1, ""},
			{"av1_nvenc", 7, av1, -1, "Unknown Preset level: 7 for codec: av1_nvenc"},
			{"libaom-av1", 0, {{"crf", "38"}, {"usage", "realtime"}}, -1, ""},
			{"libaom-av1", 1, {{"crf", "30"}, {"usage", "realtime"}}, -1, ""},
			{"libaom-av1", 2, {{"crf", "20"}, {"usage", "realtime"}}, -1, ""},
			{"libaom-av1", 7, {}, -1, ""},
			{"mpeg4", 0, {}, 29, ""},
			{"mpeg4", 1, {}, 18, ""},
			{"mpeg4", 2, {}, 3, ""},
			{"mpeg4", 7, {}, 29, ""},
		};
		for (const SettingsCase& c : cases)
		{
			// Names the row in a failure message, since the checks below are shared by the whole
			// table.
			SCOPED_TRACE(std::string(c.name) + " preset " + std::to_string(c.preset));
			const auto s = VideoEncoder::encoderSettings(c.name, c.preset, 3);
			// An unknown preset does not make an encoder unsupported; only an unknown encoder name
			// does, as the libx264 check after the loop shows.
			EXPECT_TRUE(s.supported);
			EXPECT_EQ(s.options, c.options);
			EXPECT_EQ(s.qmin, c.qmin);
			// Only mpeg4 runs with a fixed quantizer, and it is also the only encoder whose rows
			// expect a qmin other than -1.
			EXPECT_EQ(s.fixedQuantizer, std::string(c.name) == "mpeg4");
			EXPECT_EQ(s.warning, c.warning);
		}
		const auto unknown = VideoEncoder::encoderSettings("libx264", 0, 3);
		EXPECT_FALSE(unknown.supported);
		EXPECT_TRUE(unknown.options.empty());
	}

	TEST(VideoEncoder, PixelFormatByEncoderAndChannels)
	{
		using P = VideoEncoder::PixelFormat;
		// Only NVENC takes RGB0; the software encoders get 4-channel images converted to YUV 4:2:0.
		const std::tuple<const char*, P, P> table[] = {
			{"hevc_qsv", P::Nv12, P::Nv12},
			{"h264_qsv", P::Nv12, P::Nv12},
			{"hevc_nvenc", P::Yuv420p, P::Rgb0},
			{"h264_nvenc", P::Yuv420p, P::Rgb0},
			{"av1_nvenc", P::Yuv420p, P::Rgb0},
			{"libaom-av1", P::Yuv420p, P::Yuv420p},
			{"mpeg4", P::Yuv420p, P::Yuv420p},
		};
		for (const auto& [name, three, four] : table)
		{
			// The preset stays at 0 because only the encoder name and the channel count are varied
			// here.
			EXPECT_EQ(VideoEncoder::encoderSettings(name, 0, 3).pixelFormat, three) << name;
			EXPECT_EQ(VideoEncoder::encoderSettings(name, 0, 4).pixelFormat, four) << name;
		}
		EXPECT_STREQ(VideoEncoder::pixelFormatName(P::Rgb0), "rgb0");
		EXPECT_STREQ(VideoEncoder::pixelFormatName(P::Nv12), "nv12");
		EXPECT_STREQ(VideoEncoder::pixelFormatName(P::Yuv420p), "yuv420p");
	}

	/// An encoder whose output callback can be held, so the test decides when the encode thread
	/// may take the next image.
	class GatedEncoder
	{
	public:
		GatedEncoder()
			: encoder([this](std::unique_ptr<ByteBuffer> message, bool newSequence) { onMessage(std::move(message), newSequence); })
		{
		}

		// Changes the flag under the lock and notifies after releasing it. Passing false lets a
		// blocked callback go on; passing true affects the next message that arrives.
		void hold(bool on)
		{
			{
				std::lock_guard<std::mutex> lock(mutex);
				holding = on;
			}
			changed.notify_all();
		}
		// Returns true once the encode thread is blocked inside the callback, and false on
		// timeout. After true, the message is already in the sink and the encoder takes no further
		// image until hold(false).
		bool waitUntilHeld(std::chrono::milliseconds timeout = std::chrono::seconds(30))
		{
			std::unique_lock<std::mutex> lock(mutex);
			return changed.wait_for(lock, timeout, [&]() { return heldInside; });
		}

		MessageSink sink;
		VideoEncoder encoder;

	private:
		// Runs on the encode thread. The message goes into the sink before the wait, so
		// waitForCount can see it while the callback is still held. When nothing is held, the
		// predicate is true at once and the call returns without blocking.
		void onMessage(std::unique_ptr<ByteBuffer> message, bool newSequence)
		{
			sink.add(std::move(message), newSequence);
			std::unique_lock<std::mutex> lock(mutex);
			heldInside = holding;
			changed.notify_all();
			// The time limit keeps a test that fails before hold(false) from blocking the encode
			// thread for good.
			changed.wait_for(lock, std::chrono::seconds(30), [&]() { return !holding; });
			heldInside = false;
		}

		std::mutex mutex;
		std::condition_variable changed;
		// The test's request to block the callback. It is guarded by the mutex, like heldInside
		// below.
		bool holding = false;
		// The encode thread's answer: true only while onMessage is waiting. It is separate from
		// holding because a request alone does not show that a message has arrived.
		bool heldInside = false;
	};

	// The last argument picks the colour channel: 0 is red, 1 is green and 2 is blue.
	double meanRed(const SharedImage& image) { return meanColour(rgbOf(image), image.width(), image.height(), 0); }
	double meanGreen(const SharedImage& image) { return meanColour(rgbOf(image), image.width(), image.height(), 1); }
	double meanBlue(const SharedImage& image) { return meanColour(rgbOf(image), image.width(), image.height(), 2); }

	// The encoder keeps one waiting image. lastImageProcessed tells whether the most recent feed
	// found the image before it already taken, so false means that an image was dropped.
	TEST(VideoEncoder, LatestImageWins)
	{
		GatedEncoder g;
		ASSERT_TRUE(g.encoder.start(VideoEncoder::Mpeg4, 30, VideoEncoder::HighQuality));
		// Nothing has been fed yet, so there is no earlier image that could count as taken.
		EXPECT_FALSE(g.encoder.lastImageProcessed());

		g.hold(true);
		g.encoder.feedFrame(makeSolidImage(160, 120, 3, 220, 20, 20));   // red: encoded, then held in the callback
		ASSERT_TRUE(g.waitUntilHeld());
		g.encoder.feedFrame(makeSolidImage(160, 120, 3, 20, 220, 20));   // green: waits
		// True because red had left the waiting place before green was fed.
		EXPECT_TRUE(g.encoder.lastImageProcessed());
		g.encoder.feedFrame(makeSolidImage(160, 120, 3, 20, 20, 220));   // blue: replaces green
		// False because green was still waiting and is now lost. Only red, blue and white can
		// reach the sink, which is why three messages are expected from four feeds.
		EXPECT_FALSE(g.encoder.lastImageProcessed());
		g.hold(false);

		// The second message proves that blue was taken. Without this wait, white could replace
		// blue and the count would never reach three.
		ASSERT_TRUE(g.sink.waitForCount(2));
		g.encoder.feedFrame(makeSolidImage(160, 120, 3, 230, 230, 230));   // white, after blue was taken
		EXPECT_TRUE(g.encoder.lastImageProcessed());
		ASSERT_TRUE(g.sink.waitForCount(3));
		EXPECT_TRUE(g.encoder.stop());
		ASSERT_EQ(g.sink.count(), 3u);

		const auto images = decodeAll(g.sink.messages(), 3);
		ASSERT_EQ(images.size(), 3u);
		// The limits leave room for lossy coding: red was fed as 220, 20, 20, so each channel may
		// drift by almost 40 before a check fails.
		EXPECT_GT(meanRed(*images[0]), 180);
		EXPECT_LT(meanGreen(*images[0]), 60);
		EXPECT_GT(meanBlue(*images[1]), 180);   // blue, not green
		EXPECT_LT(meanGreen(*images[1]), 60);
		EXPECT_GT(meanGreen(*images[2]), 180);   // white
		EXPECT_GT(meanRed(*images[2]), 180);
	}

	// Each bad image is fed while a good one waits behind the held callback. A refusal must
	// neither replace that image nor change what lastImageProcessed reports.
	TEST(VideoEncoder, RefusedImagesLogTheirTextAndLeaveTheWaitingImage)
	{
		struct Case
		{
			const char* name;
			// A factory rather than an image, so each image is made only when its case runs and
			// can be moved into feedFrame.
			std::function<std::unique_ptr<MemImage>()> make;
			const char* text;   // null: refused silently
		};
		// The "too wide" case is one pixel over the limit of 16384 with a valid height, so the
		// width alone causes the refusal.
		const Case cases[] = {
			{"null", []() { return std::unique_ptr<MemImage>(); }, nullptr},
			{"empty", []() -> std::unique_ptr<MemImage> { return TypedImage<std::uint8_t>::create(0, 0, 1, 3); },
				"Image size must be from 1 to 16384 pixels each way, provided size: 0x0"},
			{"two slices", []() -> std::unique_ptr<MemImage> { return TypedImage<std::uint8_t>::create(8, 8, 2, 3); },
				"Images with multiple slices are not supported"},
			{"16 bit", []() -> std::unique_ptr<MemImage> { return TypedImage<std::uint16_t>::create(8, 8, 1, 3); }, "Only 8bit images are accepted"},
			{"one channel", []() -> std::unique_ptr<MemImage> { return TypedImage<std::uint8_t>::create(8, 8, 1, 1); },
				"number of channels of the image must be 3 or 4, provided number of channels: 1"},
			{"five channels", []() -> std::unique_ptr<MemImage> { return TypedImage<std::uint8_t>::create(8, 8, 1, 5); },
				"number of channels of the image must be 3 or 4, provided number of channels: 5"},
			{"too wide", []() -> std::unique_ptr<MemImage> { return TypedImage<std::uint8_t>::create(16385, 2, 1, 3); },
				"Image size must be from 1 to 16384 pixels each way, provided size: 16385x2"},
		};

		GatedEncoder g;
		ASSERT_TRUE(g.encoder.start(VideoEncoder::Mpeg4, 30, VideoEncoder::HighQuality));
		g.hold(true);
		g.encoder.feedFrame(makeSolidImage(64, 48, 3, 220, 20, 20));
		ASSERT_TRUE(g.waitUntilHeld());
		g.encoder.feedFrame(makeSolidImage(64, 48, 3, 20, 20, 220));   // waits while the bad ones come
		ASSERT_TRUE(g.encoder.lastImageProcessed());

		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			// A new capture for each case, so a line logged by an earlier case cannot satisfy or
			// spoil the count of one.
			LogCapture log;
			g.encoder.feedFrame(c.make());
			if (c.text)
			{
				EXPECT_EQ(log.count(Log::Error, kCategory, c.text), 1) << log.dump();
			}
			else
			{
				EXPECT_TRUE(log.atLeast(Log::Warning).empty()) << log.dump();
			}
			// Still the answer from the blue feed. Had a refused image been put in the waiting
			// place, blue would have been untaken and this would be false.
			EXPECT_TRUE(g.encoder.lastImageProcessed());
		}
		g.hold(false);
		ASSERT_TRUE(g.sink.waitForCount(2));
		EXPECT_TRUE(g.encoder.stop());
		// Exactly two messages: the red image that was held and the blue one that waited. None of
		// the refused images produced output.
		ASSERT_EQ(g.sink.count(), 2u);
		const auto images = decodeAll(g.sink.messages(), 2);
		ASSERT_EQ(images.size(), 2u);
		EXPECT_GT(meanBlue(*images[1]), 180);   // the waiting image was encoded after the refused ones
	}

	TEST(VideoEncoder, FrameIdsAndSequencesFollowStartsRestartsAndSizes)
	{
		LogCapture log(Log::Info);
		MessageSink sink;
		VideoEncoder encoder([&sink](std::unique_ptr<ByteBuffer> m, bool s) { sink.add(std::move(m), s); });
		ASSERT_TRUE(encoder.start(VideoEncoder::Mpeg4, 25, VideoEncoder::LowLatency));
		std::size_t expected = 0;
		// Waits for each message before the next feed, so no image is replaced and message i
		// belongs to feed i. The checks on the expected list depend on this.
		auto feed = [&](int w, int h, int channels, int index) {
			encoder.feedFrame(makePatternImage(w, h, channels, index));
			ASSERT_TRUE(sink.waitForCount(++expected));
		};
		for (int i = 0; i < 4; ++i)
			feed(640, 480, 3, i);
		// Ends the sequence without a change of size: the next 640x480 image must get frame id 0
		// and the new-sequence flag again.
		encoder.restartEncoder();
		feed(640, 480, 3, 4);
		feed(640, 480, 3, 5);
		for (int i = 0; i < 3; ++i)
			feed(800, 600, 3, i);
		feed(800, 600, 4, 3);   // channel change: a new sequence, converted for mpeg4
		feed(800, 600, 4, 4);
		EXPECT_TRUE(encoder.stop());
		ASSERT_TRUE(encoder.start(VideoEncoder::Mpeg4, 25, VideoEncoder::LowLatency));
		feed(800, 600, 4, 5);   // same size as before, still a new sequence after start
		EXPECT_TRUE(encoder.stop());

		const auto messages = sink.messages();
		const auto flags = sink.newSequenceFlags();
		// Twelve messages in five sequences: four after the start, two after the restart, three at
		// 800x600, two with four channels and one after the second start. The frame id returns to
		// 0 exactly where the flag is true.
		const std::vector<std::tuple<int, int, int, bool>> want = {{0, 640, 480, true}, {1, 640, 480, false}, {2, 640, 480, false},
			{3, 640, 480, false}, {0, 640, 480, true}, {1, 640, 480, false}, {0, 800, 600, true}, {1, 800, 600, false},
			{2, 800, 600, false}, {0, 800, 600, true}, {1, 800, 600, false}, {0, 800, 600, true}};
		ASSERT_EQ(messages.size(), want.size());
		for (std::size_t i = 0; i < want.size(); ++i)
		{
			SCOPED_TRACE(i);
			const HeaderFields h = headerOf(messages[i]);
			EXPECT_EQ(h.codec, VideoEncoder::Mpeg4);
			EXPECT_EQ(h.frameId, std::get<0>(want[i]));
			EXPECT_EQ(h.width, std::get<1>(want[i]));
			EXPECT_EQ(h.height, std::get<2>(want[i]));
			EXPECT_EQ(flags[i], std::get<3>(want[i]));
			// A message is a header of 28 bytes followed by the payload, so the stored payload
			// size must account for the rest.
			EXPECT_EQ(static_cast<std::size_t>(h.payloadSize) + 28, messages[i].size());
			EXPECT_GT(h.payloadSize, 0);
		}
		EXPECT_EQ(log.count(Log::Info, kCategory, "number of channels changed from 3 to 4"), 1) << log.dump();
		// Counted once per sequence of that shape: 640x480 with three channels begins at the start
		// and at the restart, and 800x600 with four channels at the channel change and at the
		// second start. Together with 800x600 at three channels, that makes the five "using"
		// lines.
		EXPECT_EQ(log.count(Log::Info, kCategory, "[Server] Reconfiguring VideoEncoder to: 640x480 | num channels: 3"), 2);
		EXPECT_EQ(log.count(Log::Info, kCategory, "[Server] Reconfiguring VideoEncoder to: 800x600 | num channels: 4"), 2);
		EXPECT_EQ(log.count(Log::Info, kCategory, "using VideoEncoder 'mpeg4'"), 5);
		EXPECT_TRUE(log.atLeast(Log::Warning).empty()) << log.dump();
	}

	TEST(VideoEncoder, StartAndStopRules)
	{
		LogCapture log;
		MessageSink sink;
		VideoEncoder encoder([&sink](std::unique_ptr<ByteBuffer> m, bool s) { sink.add(std::move(m), s); });
		// stop returns true only when there is a started encoder to end, so it fails before the
		// first start and again after a successful stop.
		EXPECT_FALSE(encoder.stop());
		// A refused frame rate leaves the encoder stopped, so the valid start that follows still
		// succeeds.
		EXPECT_FALSE(encoder.start(VideoEncoder::Mpeg4, 0, VideoEncoder::LowLatency));
		EXPECT_EQ(log.count(Log::Error, kCategory, "Invalid frame rate for the VideoEncoder: 0"), 1);
		ASSERT_TRUE(encoder.start(VideoEncoder::Mpeg4, 30, VideoEncoder::LowLatency));
		EXPECT_FALSE(encoder.start(VideoEncoder::LibaomAv1, 10, VideoEncoder::HighQuality));   // keeps running settings
		encoder.feedFrame(makePatternImage(64, 48, 3, 0));
		ASSERT_TRUE(sink.waitForCount(1));
		EXPECT_EQ(headerOf(sink.messages()[0]).codec, VideoEncoder::Mpeg4);
		EXPECT_TRUE(encoder.stop());
		EXPECT_FALSE(encoder.stop());
	}

	TEST(VideoEncoder, StopFromTheOutputCallbackEndsTheThreadAndAStartFromOutsideEncodesAgain)
	{
		LogCapture log;
		// -1 means the callback has not run yet; afterwards 0 and 1 hold the returned false or
		// true.
		std::atomic<int> stopResult{-1};
		std::atomic<int> startResult{-1};
		VideoEncoder* self = nullptr;
		MessageSink sink;
		VideoEncoder encoder([&](std::unique_ptr<ByteBuffer> m, bool s) {
			if (stopResult.load() == -1)
			{
				// The first callback only.
				stopResult = self->stop() ? 1 : 0;
				startResult = self->start(VideoEncoder::Mpeg4, 30, VideoEncoder::LowLatency) ? 1 : 0;
			}
			// Added after both results are stored, so waitForCount(1) in the test thread also
			// guarantees that stopResult and startResult are set.
			sink.add(std::move(m), s);
		});
		// Set before start, so the callback cannot run while the pointer is still null.
		self = &encoder;
		ASSERT_TRUE(encoder.start(VideoEncoder::Mpeg4, 30, VideoEncoder::LowLatency));
		encoder.feedFrame(makePatternImage(64, 48, 3, 0));
		ASSERT_TRUE(sink.waitForCount(1));
		EXPECT_EQ(stopResult.load(), 1);
		EXPECT_EQ(startResult.load(), 0) << "a start on the encode thread is refused";
		EXPECT_TRUE(log.containsFragment("a start from its own output or failure callback is refused")) << log.dump();
		// The thread the callback stopped is waited for by the next start, which begins a new sequence.
		ASSERT_TRUE(encoder.start(VideoEncoder::Mpeg4, 30, VideoEncoder::LowLatency));
		encoder.feedFrame(makePatternImage(64, 48, 3, 1));
		ASSERT_TRUE(sink.waitForCount(2));
		// The second start must not carry on the numbering of the sequence that the callback
		// stopped.
		EXPECT_EQ(headerOf(sink.messages()[1]).frameId, 0);
		EXPECT_TRUE(sink.newSequenceFlags()[1]);
		EXPECT_TRUE(encoder.stop());
		EXPECT_FALSE(encoder.stop());
	}

	// The output callback stops the encoder and is held; another thread starts it again and feeds
	// a frame, whose message waits at the gate behind the held callback; the held callback then
	// destroys the encoder. The destruction returns, the new encode thread is refused and waited
	// for while the encoder still exists, and no message of the new start is handed out.
	TEST(VideoEncoder, DestroyedInItsOutputCallbackAfterAnotherThreadStartedItAgainAndFedIt)
	{
		LogCapture log;
		std::unique_ptr<VideoEncoder> encoder;
		// The two latches fix the order: stopped opens once the callback has stopped the encoder,
		// so the outside start is not refused as already running, and release keeps the callback
		// waiting until the new message is at the gate.
		Quellmar::Test::TestLatch stopped;
		Quellmar::Test::TestLatch release;
		std::atomic<int> messages{0};
		std::atomic<bool> destroyed{false};
		encoder = std::make_unique<VideoEncoder>([&](std::unique_ptr<ByteBuffer>, bool) {
			// Only the first message goes through the stop and destroy steps. A later one would
			// just raise the count, which the final check would notice.
			if (messages.fetch_add(1) != 0)
				return;
			encoder->stop();
			stopped.open();
			ASSERT_TRUE(release.wait(std::chrono::seconds(60) * Quellmar::Test::kWaitScale));
			encoder.reset();
			// Set only after reset has returned, so it shows that the destructor finished on the
			// encoder's own callback thread.
			destroyed = true;
		});
		ASSERT_TRUE(encoder->start(VideoEncoder::Mpeg4, 30, VideoEncoder::LowLatency));
		encoder->feedFrame(makePatternImage(64, 48, 3, 0));
		ASSERT_TRUE(stopped.wait(std::chrono::seconds(30) * Quellmar::Test::kWaitScale));

		ASSERT_TRUE(encoder->start(VideoEncoder::Mpeg4, 30, VideoEncoder::LowLatency)) << "started beside the held callback";
		encoder->feedFrame(makePatternImage(64, 48, 3, 1));
		// The encoder's own gate: a thread that another test left waiting at its owner's gate does not count.
		const Threading::CallbackGate& gate = encoder->gate();
		// Waiting here makes sure that the destruction meets a message already queued at the gate,
		// which is the case under test.
		EXPECT_TRUE(Quellmar::Test::waitFor([&gate] { return gate.threadsWaiting() > 0; }, std::chrono::seconds(30)))
			<< "the new start's message waits at the gate";
		release.open();
		// The callback uses this test's local variables by reference, so the test must not leave
		// its scope before destroyed is set.
		Quellmar::Test::endProcessUnless([&] { return destroyed.load(); }, std::chrono::seconds(60), "the encoder destroyed in its callback never returned");
		EXPECT_EQ(messages.load(), 1) << "a message of the new start was handed out";
		EXPECT_TRUE(log.atLeast(Log::Error).empty()) << log.dump();
	}

	TEST(VideoEncoder, HardwareCodecsFallBackToMpeg4)
	{
		const auto available = VideoEncoder::availableCodecs();
		// Covers codec values 0 to 4, the hardware encoders. Each one must end up as mpeg4,
		// whether or not the build contains it.
		for (int value = VideoEncoder::HevcNvenc; value <= VideoEncoder::Av1Nvenc; ++value)
		{
			const auto codec = static_cast<VideoEncoder::Codec>(value);
			const std::string name = VideoEncoder::codecName(codec);
			SCOPED_TRACE(name);
			LogCapture log;
			MessageSink sink;
			VideoEncoder encoder([&sink](std::unique_ptr<ByteBuffer> m, bool s) { sink.add(std::move(m), s); });
			ASSERT_TRUE(encoder.start(codec, 30, static_cast<VideoEncoder::Preset>(7)));
			encoder.feedFrame(makePatternImage(320, 240, 3, 0));
			ASSERT_TRUE(sink.waitForCount(1));
			encoder.restartEncoder();   // the fall-back holds for the new sequence
			encoder.feedFrame(makePatternImage(320, 240, 3, 1));
			ASSERT_TRUE(sink.waitForCount(2));
			EXPECT_TRUE(encoder.stop());

			for (const ByteBuffer& m : sink.messages())
			{
				EXPECT_EQ(headerOf(m).codec, VideoEncoder::Mpeg4);
				// Both messages have frame id 0: the first follows the start and the second the
				// restart, so each opens a sequence.
				EXPECT_EQ(headerOf(m).frameId, 0);
			}
			EXPECT_EQ(encoder.activeCodec(), VideoEncoder::Mpeg4);
			EXPECT_FALSE(encoder.hasFailed());
			// Decides which log line to expect. An encoder in the build is tried and fails to
			// open, which is an error; one that is absent is only noted at debug level. Each
			// happens once, although two sequences were begun, because the fall-back is
			// remembered.
			const bool present = std::find(available.begin(), available.end(), codec) != available.end();
			const std::string openError = "Could not use: " + name + " codec. Possible reasons: unsupported hardware, or faulty codec options";
			EXPECT_EQ(log.count(Log::Error, kCategory, openError), present ? 1 : 0) << log.dump();
			EXPECT_EQ(log.count(Log::Debug, kCategory, "could not find VideoEncoder: " + name), present ? 0 : 1) << log.dump();
			EXPECT_EQ(log.count(Log::Warning, kCategory,
						  "VideoEncoder '" + name + "' is not available, falling back to the software encoder 'mpeg4' (codec 6) until the next start"),
				1)
				<< log.dump();
			// Preset 7 is unknown to the NVENC option sets: warned about when the encoder is tried.
			const bool nvencTried = present && name.find("nvenc") != std::string::npos;
			EXPECT_EQ(log.count(Log::Warning, kCategory, "Unknown Preset level: 7 for codec: " + name), nvencTried ? 1 : 0) << log.dump();
			EXPECT_EQ(log.count("Invalid VideoEncoder, aborting"), 0);
			EXPECT_EQ(log.count(Log::Info, kCategory, "using VideoEncoder 'mpeg4'"), 2);
		}
	}

	// A value that names no codec gets no fall-back. start still returns true, and the failure is
	// reported later through the failure callback and hasFailed.
	TEST(VideoEncoder, UnknownCodecEndsTheThreadAndReportsIt)
	{
		LogCapture log;
		MessageSink sink;
		std::atomic<int> failures{0};
		std::atomic<bool> stopInFailure{false};
		std::atomic<int> stopResult{-1};
		VideoEncoder* self = nullptr;
		VideoEncoder encoder([&sink](std::unique_ptr<ByteBuffer> m, bool s) { sink.add(std::move(m), s); });
		self = &encoder;
		encoder.setFailureCallback([&]() {
			if (stopInFailure.load())
				stopResult = self->stop() ? 1 : 0;
			// Counted after the optional stop, so once waitForFailures succeeds, stopResult
			// already holds its final value.
			++failures;
		});
		// Polls for up to 30 seconds. The final comparison is for equality, so a failure reported
		// too often also makes it return false.
		const auto waitForFailures = [&](int count) {
			const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
			while (failures.load() < count && std::chrono::steady_clock::now() < deadline)
				std::this_thread::sleep_for(std::chrono::milliseconds(2));
			return failures.load() == count;
		};
		ASSERT_TRUE(encoder.start(static_cast<VideoEncoder::Codec>(99), 30, VideoEncoder::LowLatency));
		encoder.feedFrame(makePatternImage(64, 48, 3, 0));
		ASSERT_TRUE(waitForFailures(1));
		EXPECT_TRUE(encoder.hasFailed());
		EXPECT_EQ(log.count(Log::Debug, kCategory, "could not find VideoEncoder: unknown"), 1) << log.dump();
		EXPECT_EQ(log.count(Log::Error, kCategory, "Invalid VideoEncoder, aborting"), 1);
		EXPECT_EQ(log.count(Log::Warning, kCategory, "VideoEncoder 'unknown' is not available, falling back to the software encoder 'mpeg4' (codec 6) until the next start"), 0);

		EXPECT_FALSE(encoder.start(VideoEncoder::Mpeg4, 30, VideoEncoder::LowLatency));   // the ended thread waits for stop
		EXPECT_TRUE(encoder.stop());

		// A failure callback may stop the encoder itself: the next start then waits for the thread.
		stopInFailure = true;
		ASSERT_TRUE(encoder.start(static_cast<VideoEncoder::Codec>(99), 30, VideoEncoder::LowLatency));
		encoder.feedFrame(makePatternImage(64, 48, 3, 0));
		ASSERT_TRUE(waitForFailures(2));
		EXPECT_EQ(stopResult.load(), 1);
		ASSERT_TRUE(encoder.start(VideoEncoder::Mpeg4, 30, VideoEncoder::LowLatency));
		// A new start clears the failure left by the previous one.
		EXPECT_FALSE(encoder.hasFailed());
		encoder.feedFrame(makePatternImage(64, 48, 3, 1));
		ASSERT_TRUE(sink.waitForCount(1));
		EXPECT_TRUE(encoder.stop());
		// The single message comes from the mpeg4 start; the two starts with codec 99 produced
		// none.
		EXPECT_EQ(sink.count(), 1u);
	}

	// Three threads feed and restart while a fourth starts and stops the encoder. The shapes
	// differ by thread: 64x48 with three channels, 64x48 with four, and 96x48 with three, so the
	// encoder also has to reconfigure as they interleave.
	TEST(VideoEncoder, FeedingStartingStoppingAndRestartingFromSeveralThreads)
	{
		LogCapture log(Log::Warning);
		MessageSink sink;
		VideoEncoder encoder([&sink](std::unique_ptr<ByteBuffer> m, bool s) { sink.add(std::move(m), s); });
		std::atomic<bool> done{false};
		std::vector<std::thread> feeders;
		for (int t = 0; t < 3; ++t)
			feeders.emplace_back([&, t]() {
				int i = t;
				while (!done.load())
				{
					encoder.feedFrame(makePatternImage(t == 2 ? 96 : 64, 48, t == 1 ? 4 : 3, i++));
					// The index has already been raised here: thread 0 feeds images 0 to 4 and
					// then restarts, and does so again after every five more.
					if (i % 5 == 0)
						encoder.restartEncoder();
					(void)encoder.lastImageProcessed();
					(void)encoder.activeCodec();
					(void)encoder.hasFailed();
					std::this_thread::yield();
				}
			});
		std::thread controller([&]() {
			for (int round = 0; round < 20; ++round)
			{
				encoder.start(VideoEncoder::Mpeg4, 30, static_cast<VideoEncoder::Preset>(round % 3));
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
				encoder.stop();
			}
			// Leaves the encoder running, so the feeders have something to feed after the
			// controller ends.
			encoder.start(VideoEncoder::Mpeg4, 30, VideoEncoder::LowLatency);
		});
		controller.join();
		// Counted after the controller has joined, so the wait for five more messages checks that
		// output continues after the final start.
		const std::size_t before = sink.count();
		EXPECT_TRUE(sink.waitForCount(before + 5));
		done = true;
		for (auto& f : feeders)
			f.join();
		EXPECT_TRUE(encoder.stop());
		for (const ByteBuffer& m : sink.messages())
			EXPECT_EQ(headerOf(m).codec, VideoEncoder::Mpeg4);
		// Feeders keep running between a stop and the next start, so feeding a stopped encoder
		// must not log a warning either.
		EXPECT_TRUE(log.atLeast(Log::Warning).empty()) << log.dump();
	}

	// YUV 4:2:0 stores colour at half size in each direction, which does not divide evenly for
	// 641x481. The header and the decoded image must still report the full odd size.
	TEST(VideoEncoder, OddSizeIsEncodedAndDecodesToTheSameSize)
	{
		LogCapture log;
		MessageSink sink;
		VideoEncoder encoder([&sink](std::unique_ptr<ByteBuffer> m, bool s) { sink.add(std::move(m), s); });
		ASSERT_TRUE(encoder.start(VideoEncoder::Mpeg4, 30, VideoEncoder::HighQuality));
		encoder.feedFrame(makePatternImage(641, 481, 3, 0));
		ASSERT_TRUE(sink.waitForCount(1)) << log.dump();
		// The same size with four channels, so the conversion from that layout is tried at an odd
		// size too.
		encoder.feedFrame(makePatternImage(641, 481, 4, 1));
		ASSERT_TRUE(sink.waitForCount(2)) << log.dump();
		EXPECT_TRUE(encoder.stop());
		EXPECT_EQ(headerOf(sink.messages()[0]).width, 641);
		EXPECT_EQ(headerOf(sink.messages()[0]).height, 481);
		const auto images = decodeAll(sink.messages(), 2);
		ASSERT_EQ(images.size(), 2u);
		for (const auto& image : images)
		{
			EXPECT_EQ(image->width(), 641);
			EXPECT_EQ(image->height(), 481);
		}
		// Builds the first image again from the same arguments, since the one that was fed has
		// been handed over to the encoder.
		auto source = makePatternImage(641, 481, 3, 0);
		EXPECT_GT(psnr(static_cast<const std::uint8_t*>(source->data()), 3, rgbOf(*images[0]), 3, 641, 481), 30.0);
	}
}
