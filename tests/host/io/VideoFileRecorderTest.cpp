// The video file writer: refused values, sizes, options, the hardware fall-back, the bounded
// queue, and its files as FFmpeg's own programs read them.

#include "host/image/TypedImage.h"
#include "host/io/VideoFileRecorder.h"

#include "support/LogCapture.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <sys/wait.h>

namespace video_file_recorder_test
{
	using namespace Quellmar;
	using Test::LogCapture;
	namespace fs = std::filesystem;

	class Folder
	{
	public:
		// Takes its value from m_dir, so the directory must already exist when this initialiser
		// runs.
		Folder()
			: m_path(m_dir.path().toStdString())
		{
		}
		// Only joins the strings: nothing is created on disk, so a test can check afterwards that
		// a file of this name is absent.
		std::string file(const std::string& name) const { return m_path + "/" + name; }

	private:
		/// Under the temporary folder the environment names (TMPDIR); removed with its contents.
		QTemporaryDir m_dir;
		// Must stay declared after m_dir: members are built in declaration order, and the
		// constructor reads the directory's path to fill this one.
		std::string m_path;
	};

	/// An 8-bit image whose bytes are (seed + i) mod 251.
	std::unique_ptr<TypedImage<std::uint8_t>> pattern(int width, int height, int channels, int seed)
	{
		// The third argument is the depth, so these are flat images; the depth-2 image that the
		// refusal test needs is created there directly.
		auto image = TypedImage<std::uint8_t>::create(width, height, 1, channels);
		auto* bytes = static_cast<std::uint8_t*>(image->data());
		for (std::size_t i = 0; i < image->descriptor().byteSize(); ++i)
			bytes[i] = static_cast<std::uint8_t>((static_cast<std::size_t>(seed) + i) % 251);
		return image;
	}

	/// Runs a shell command; stdout and stderr together.
	std::string run(const std::string& command, int& status)
	{
		// If popen fails, the null pipe skips the read loop, the output stays empty and status
		// becomes -1, which no caller takes for success.
		FILE* pipe = popen((command + " 2>&1").c_str(), "r");
		std::string out;
		char buffer[512];
		// fgets returns at most 511 characters at a time, so a longer line arrives in pieces that
		// the appending joins again. The output is read to its end before pclose, so a talkative
		// command is not stopped half-way by a closed pipe.
		while (pipe && fgets(buffer, sizeof buffer, pipe))
			out += buffer;
		status = pipe ? WEXITSTATUS(pclose(pipe)) : -1;
		return out;
	}

	bool haveFFmpegPrograms()
	{
		int status = 0;
		// The && makes the exit status non-zero as soon as one of the two programs is missing; the
		// printed paths are ignored.
		run("command -v ffprobe && command -v ffmpeg", status);
		return status == 0;
	}

	/// key=value lines of ffprobe's output.
	std::map<std::string, std::string> probe(const std::string& path)
	{
		int status = 0;
		// -count_frames makes ffprobe go through the stream and count what it reads, rather than
		// rely on a number in the header. The path stands between single quotes, so it may hold
		// spaces but no single quote.
		const std::string out = run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
									"stream=codec_name,width,height,nb_read_frames -of default=nw=1 '" + path + "'",
			status);
		std::map<std::string, std::string> values;
		std::istringstream lines(out);
		std::string line;
		// Splits at the first '=': "width=160" gives the key "width" and the value "160". Lines
		// without one are passed over, so after a failed probe the expected keys are simply
		// absent.
		while (std::getline(lines, line))
			if (const auto eq = line.find('='); eq != std::string::npos)
				values[line.substr(0, eq)] = line.substr(eq + 1);
		return values;
	}

	/// The presentation times (seconds) of the video frames, as ffprobe reads them.
	std::vector<double> frameTimes(const std::string& path)
	{
		int status = 0;
		const std::string out =
			run("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 '" + path + "'", status);
		std::vector<double> times;
		std::istringstream lines(out);
		std::string line;
		// atof gives 0 for text that is not a number, so an error message would also add an entry;
		// the caller therefore compares the number of times with the number of frames before using
		// them.
		while (std::getline(lines, line))
			if (!line.empty())
				times.push_back(std::atof(line.c_str()));
		return times;
	}

	// The defaults form a setup that initialize accepts, so a test changes only the values it is
	// about.
	struct Init
	{
		int width = 64;
		int height = 48;
		int fps = 30;
		int pixelFormat = 1;
		std::string format = "matroska";
		std::string encoder = "mpeg4";
		VideoFileRecorder::Options options;
	};

	// Spreads the fields in the order the recorder takes them; returns its result, where 0 means
	// success.
	int initialize(VideoFileRecorder& recorder, const Init& init, const std::string& path)
	{
		return recorder.initialize(init.width, init.height, init.fps, init.pixelFormat, init.format, init.encoder, init.options, path);
	}

	// Each row spoils one thing in a setup that otherwise works, so the expected message can only
	// come from that value. The loop then checks that a refused recorder stays unusable: it takes
	// no frame and has nothing to finalize.
	TEST(VideoFileRecorderTest, BadValuesAreRefusedNamingTheValueAndLeaveNoFile)
	{
		struct Row
		{
			const char* what;
			Init init;
			std::string file;
			std::string message;   // fragment of the error
		};
		Init base;
		// Works on a copy of base, so a change made for one row does not reach the next.
		auto with = [&base](auto change) {
			Init init = base;
			change(init);
			return init;
		};
		const std::vector<Row> rows = {
			{"unknown format", with([](Init& i) { i.format = "nosuchformat"; }), "a.mkv", "unknown container format 'nosuchformat'"},
			{"empty format", with([](Init& i) { i.format = ""; }), "a.mkv", "unknown container format ''"},
			{"unknown encoder", with([](Init& i) { i.encoder = "nope"; }), "a.mkv", "unknown encoder 'nope'"},
			{"audio encoder", with([](Init& i) { i.encoder = "aac"; }), "a.mkv", "encoder 'aac' is not a video encoder"},
			{"zero width", with([](Init& i) { i.width = 0; }), "a.mkv", "invalid size 0 x 48"},
			{"negative height", with([](Init& i) { i.height = -4; }), "a.mkv", "invalid size 64 x -4"},
			{"width one", with([](Init& i) { i.width = 1; }), "a.mkv", "size 1 x 48 is too small for YUV 4:2:0"},
			{"zero fps", with([](Init& i) { i.fps = 0; }), "a.mkv", "invalid frame rate 0"},
			{"huge fps", with([](Init& i) { i.fps = 1001; }), "a.mkv", "invalid frame rate 1001"},
			{"pixel format", with([](Init& i) { i.pixelFormat = 2; }), "a.mkv", "unsupported output pixel format 2"},
			{"missing folder", base, "no/such/folder/a.mkv", "/no/such/folder' does not exist"},
			{"empty path", base, "", "no output path"},
			{"codec the container cannot hold", with([](Init& i) {
				 // Both names are known to FFmpeg, so neither the format check nor the encoder
				 // check stops this row; only the pairing of the two is refused.
				 i.format = "mp4";
				 i.encoder = "msmpeg4";
			 }),
				"a.mp4", "container format 'mp4' cannot hold the codec of encoder 'msmpeg4'"},
		};
		for (const Row& row : rows)
		{
			// Folder, log and recorder are new for each row, so a message or file left by an
			// earlier row cannot satisfy or spoil a later one.
			Folder folder;
			// An empty name has to give an empty path; joined to the folder it would name the
			// folder itself and test something else.
			const std::string path = row.file.empty() ? std::string() : folder.file(row.file);
			LogCapture log;
			VideoFileRecorder recorder;
			EXPECT_NE(initialize(recorder, row.init, path), 0) << row.what;
			EXPECT_FALSE(recorder.ok()) << row.what;
			EXPECT_TRUE(log.containsFragment(row.message)) << row.what << "\n" << log.dump();
			EXPECT_FALSE(log.atLeast(Log::Error).empty()) << row.what;
			// The empty path is left out of the check, as there is no file to look for.
			EXPECT_FALSE(!path.empty() && fs::exists(path)) << row.what;
			EXPECT_FALSE(recorder.encodeFrame(*pattern(64, 48, 3, 0))) << row.what;
			EXPECT_NE(recorder.finalize(), 0) << row.what;
		}
	}

	// With 4:2:0 each chroma sample covers two pixels in both directions, so both sides must be
	// even: 65 x 47 becomes 64 x 46. Images of the size asked for are still accepted and are
	// scaled, with one warning for all three frames rather than one each.
	TEST(VideoFileRecorderTest, OddSizesAreRoundedDownToEvenWithAWarning)
	{
		Folder folder;
		LogCapture log;
		VideoFileRecorder recorder;
		Init init;
		init.width = 65;
		init.height = 47;
		ASSERT_EQ(initialize(recorder, init, folder.file("odd.mkv")), 0) << log.dump();
		EXPECT_EQ(recorder.width(), 64);
		EXPECT_EQ(recorder.height(), 46);
		EXPECT_EQ(log.count(Log::Warning, "VideoFileRecorder", "Video size 65 x 47 rounded down to 64 x 46 for YUV 4:2:0"), 1) << log.dump();
		for (int i = 0; i < 3; ++i)
			EXPECT_TRUE(recorder.encodeFrame(*pattern(65, 47, 3, i)));
		EXPECT_EQ(recorder.finalize(), 0);
		EXPECT_EQ(recorder.framesEncoded(), 3u);
		EXPECT_EQ(log.count(Log::Warning, "VideoFileRecorder", "Images of 65 x 47 are scaled to the video's 64 x 46"), 1) << log.dump();
	}

	TEST(VideoFileRecorderTest, ImagesThatAreNotEightBitOrOfAnUnusableLayoutAreRefusedOnce)
	{
		Folder folder;
		VideoFileRecorder recorder;
		ASSERT_EQ(initialize(recorder, Init(), folder.file("refused.mkv")), 0);
		// Created after initialize, so the error count below covers the refused images alone.
		LogCapture log;
		// Three different reasons for refusal follow: 16-bit elements, two channels, and a depth
		// of two. Together they may log only one error, so a stream of unsuitable images does not
		// flood the log.
		auto wide = TypedImage<std::uint16_t>::create(64, 48, 1, 1);
		EXPECT_FALSE(recorder.encodeFrame(*wide));
		EXPECT_FALSE(recorder.encodeFrame(*pattern(64, 48, 2, 0)));
		EXPECT_FALSE(recorder.encodeFrame(*TypedImage<std::uint8_t>::create(64, 48, 2, 1)));
		EXPECT_EQ(log.atLeast(Log::Error).size(), 1u) << log.dump();
		for (int channels : {1, 3, 4})
			EXPECT_TRUE(recorder.encodeFrame(*pattern(64, 48, channels, channels)));
		EXPECT_EQ(recorder.finalize(), 0);
		EXPECT_EQ(recorder.framesEncoded(), 3u);
		// Refused images are not counted as handed over: six calls were made, but only the images
		// with 1, 3 and 4 channels count. Frames dropped from a full queue do count, as the queue
		// test shows.
		EXPECT_EQ(recorder.framesHandedOver(), 3u);
	}

	TEST(VideoFileRecorderTest, OptionsGoToTheEncoderThenTheMuxerAndUnusedOnesAreWarnedByName)
	{
		Folder folder;
		LogCapture log;
		VideoFileRecorder recorder;
		Init init;
		init.format = "mp4";
		init.encoder = "libx264";
		// One option for each outcome: crf is used by libx264, movflags by the mp4 muxer, and
		// nosuchoption by neither. Exactly one warning may follow, so an option used by just one
		// of the two must not be reported.
		init.options = {{"crf", "20"}, {"movflags", "+faststart"}, {"nosuchoption", "1"}};
		ASSERT_EQ(initialize(recorder, init, folder.file("options.mp4")), 0) << log.dump();
		const auto warnings = log.atLeast(Log::Warning);
		ASSERT_EQ(warnings.size(), 1u) << log.dump();
		EXPECT_EQ(warnings[0].message, "Option 'nosuchoption' = '1' was used by neither encoder 'libx264' nor container format 'mp4'");
		EXPECT_TRUE(recorder.encodeFrame(*pattern(64, 48, 3, 0)));
		EXPECT_EQ(recorder.finalize(), 0);
	}

	TEST(VideoFileRecorderTest, AnEncoderThatRefusesItsOptionsFailsNamingIt)
	{
		Folder folder;
		LogCapture log;
		VideoFileRecorder recorder;
		Init init;
		init.encoder = "libx264";
		// The option itself exists in libx264 but the value does not, so the failure comes when
		// the encoder is opened, and no output file may be left behind.
		init.options = {{"preset", "nosuchpreset"}};
		EXPECT_NE(initialize(recorder, init, folder.file("bad.mkv")), 0);
		EXPECT_TRUE(log.containsFragment("could not open encoder 'libx264'")) << log.dump();
		EXPECT_FALSE(fs::exists(folder.file("bad.mkv")));
	}

	TEST(VideoFileRecorderTest, AHardwareEncoderThatCannotOpenFallsBackToTheSoftwareEncoderOfItsCodec)
	{
		Folder folder;
		LogCapture log;
		VideoFileRecorder recorder;
		Init init;
		init.encoder = "h264_nvenc";
		init.options = {{"crf", "18"}};
		ASSERT_EQ(initialize(recorder, init, folder.file("fallback.mkv")), 0) << log.dump();
		// encoderName() reports the encoder really opened, not the one asked for. Where the
		// hardware works there is no fall-back to observe, so the test is skipped rather than
		// failed.
		if (recorder.encoderName() == "h264_nvenc")
			GTEST_SKIP() << "this machine has a working NVENC encoder";
		EXPECT_EQ(recorder.encoderName(), "libx264");
		EXPECT_TRUE(log.containsFragment("Hardware encoder 'h264_nvenc' could not be opened")) << log.dump();
		EXPECT_TRUE(log.containsFragment("falling back to the software encoder 'libx264'")) << log.dump();
		EXPECT_TRUE(recorder.encodeFrame(*pattern(64, 48, 3, 0)));
		EXPECT_EQ(recorder.finalize(), 0);
		EXPECT_EQ(recorder.framesEncoded(), 1u);
	}

	TEST(VideoFileRecorderTest, AFullQueueDropsFramesAndCountsThemWithoutSlowingTheCaller)
	{
		Folder folder;
		LogCapture log;
		VideoFileRecorder recorder;
		// Set before initialize; the small capacity lets a short burst fill the queue, and the
		// number reappears in the warning text expected below.
		recorder.setQueueCapacity(2);
		Init init;
		init.width = 640;
		init.height = 480;
		init.encoder = "libx264";
		// A deliberately slow encoder: the slowest preset on one thread, every frame encoded at once.
		init.options = {{"preset", "veryslow"}, {"tune", "zerolatency"}, {"threads", "1"}};
		ASSERT_EQ(initialize(recorder, init, folder.file("slow.mkv")), 0) << log.dump();
		// Built once outside the loop, because computing 640 x 480 x 3 bytes per call would slow
		// the hand-over and give the encoder time to catch up.
		const auto frame = pattern(640, 480, 3, 7);
		const int count = 40;
		int accepted = 0;
		for (int i = 0; i < count; ++i)
			accepted += recorder.encodeFrame(*frame) ? 1 : 0;
		// Every call counts here, whether its frame was queued or dropped. If 5 were accepted, 35
		// would have to be dropped to make up the 40.
		EXPECT_EQ(recorder.framesHandedOver(), static_cast<std::size_t>(count));
		const std::size_t dropped = recorder.framesDropped();
		EXPECT_GT(dropped, 0u);
		EXPECT_EQ(static_cast<std::size_t>(accepted) + dropped, static_cast<std::size_t>(count));
		EXPECT_EQ(log.count(Log::Warning, "VideoFileRecorder", "The encoder is slower than the stream: dropping frames while 2 wait for it"), 1)
			<< log.dump();

		// finalize must first encode what still waits in the queue; otherwise framesEncoded()
		// would fall short of the accepted frames. The summary with the totals is expected in the
		// log after it.
		EXPECT_EQ(recorder.finalize(), 0);
		EXPECT_EQ(recorder.framesEncoded(), static_cast<std::size_t>(accepted));
		EXPECT_EQ(log.count(Log::Warning, "VideoFileRecorder",
					  std::to_string(dropped) + " of " + std::to_string(count) + " frames dropped: the encoder was slower than the stream"),
			1)
			<< log.dump();
	}

	TEST(VideoFileRecorderTest, FinalizeAndInitializeFollowTheFileLifecycle)
	{
		Folder folder;
		VideoFileRecorder recorder;
		EXPECT_NE(recorder.finalize(), 0);   // nothing open
		ASSERT_EQ(initialize(recorder, Init(), folder.file("one.mkv")), 0);
		EXPECT_TRUE(recorder.ok());
		{
			LogCapture log;
			// The refusal must not disturb the recording in progress: the recorder stays ok, and
			// one.mkv takes its frame afterwards.
			EXPECT_NE(initialize(recorder, Init(), folder.file("two.mkv")), 0);   // still writing one.mkv
			EXPECT_TRUE(log.containsFragment("still writing")) << log.dump();
			EXPECT_TRUE(recorder.ok());
		}
		EXPECT_TRUE(recorder.encodeFrame(*pattern(64, 48, 1, 0)));
		EXPECT_EQ(recorder.finalize(), 0);
		EXPECT_FALSE(recorder.ok());
		EXPECT_FALSE(recorder.encodeFrame(*pattern(64, 48, 1, 1)));
		EXPECT_NE(recorder.finalize(), 0);   // finished already

		// The same writer records a second file; the counters start again.
		ASSERT_EQ(initialize(recorder, Init(), folder.file("two.mkv")), 0);
		EXPECT_EQ(recorder.framesHandedOver(), 0u);
		EXPECT_TRUE(recorder.encodeFrame(*pattern(64, 48, 1, 2)));
		recorder.clear();   // finishes the file
		EXPECT_FALSE(recorder.ok());
		// The counters outlast clear(), so they can still be read once the file is finished; it is
		// the next successful initialize that sets them back to 0.
		EXPECT_EQ(recorder.framesEncoded(), 1u);
		EXPECT_GT(fs::file_size(folder.file("one.mkv")), 0u);
		EXPECT_GT(fs::file_size(folder.file("two.mkv")), 0u);
	}

	// Base for the tests that read the files back with FFmpeg's programs. A skip in SetUp keeps
	// the test body from running, and GoogleTest builds a new fixture, hence a new folder, for
	// each test.
	class VideoFileRecorderPeer : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			if (!haveFFmpegPrograms())
				GTEST_SKIP() << "ffmpeg and ffprobe are not installed (scripts/install-deps.sh)";
		}
		Folder folder;
	};

	// Frame times follow the hand-over: a pause in the frames is a pause in the video.
	TEST_F(VideoFileRecorderPeer, FrameTimesFollowTheHandOver)
	{
		VideoFileRecorder recorder;
		const std::string path = folder.file("times.mkv");
		ASSERT_EQ(initialize(recorder, Init(), path), 0);
		const auto start = std::chrono::steady_clock::now();
		const std::vector<int> offsetsMs = {0, 100, 400, 500};
		// When each hand-over began and ended: the recorder takes the frame's time in between
		// (a busy machine may hold the call up anywhere).
		std::vector<double> began, ended;
		auto now = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
		// Made in advance so that the time spent filling images does not fall between the
		// hand-overs.
		std::vector<std::unique_ptr<TypedImage<std::uint8_t>>> pictures;
		for (int i = 0; i < static_cast<int>(offsetsMs.size()); ++i)
			pictures.push_back(pattern(64, 48, 3, i));
		for (int i = 0; i < static_cast<int>(offsetsMs.size()); ++i)
		{
			// Waits for a point counted from start, not for a span since the last frame, so one
			// late wake-up does not shift all later frames.
			std::this_thread::sleep_until(start + std::chrono::milliseconds(offsetsMs[static_cast<std::size_t>(i)]));   // the frames' timing under test
			began.push_back(now());
			ASSERT_TRUE(recorder.encodeFrame(*pictures[static_cast<std::size_t>(i)]));
			ended.push_back(now());
		}
		ASSERT_EQ(recorder.finalize(), 0);
		const std::vector<double> times = frameTimes(path);
		ASSERT_EQ(times.size(), offsetsMs.size());
		// About 0.0167 + 0.005 = 0.0217 seconds.
		const double rounding = 0.5 / 30 + 0.005;   // half a frame at 30 fps
		for (std::size_t i = 1; i < times.size(); ++i)
		{
			// The shortest possible gap runs from the end of call 0 to the start of call i, the
			// longest from the start of call 0 to the end of call i. If call 0 lasts from 0 to
			// 0.001 and call 2 from 0.400 to 0.401, the gap must lie between about 0.377 and 0.423
			// seconds.
			EXPECT_GE(times[i] - times[0], began[i] - ended[0] - rounding) << "frame " << i;
			EXPECT_LE(times[i] - times[0], ended[i] - began[0] + rounding) << "frame " << i;
		}
	}

	TEST_F(VideoFileRecorderPeer, FilesHoldTheFramesWrittenAndDecodeWithoutErrors)
	{
		struct Row
		{
			std::string format;
			std::string encoder;
			std::string file;
			std::string codec;
		};
		for (const Row& row : {Row{"matroska", "mpeg4", "a.mkv", "mpeg4"}, Row{"mp4", "libx264", "b.mp4", "h264"}})
		{
			VideoFileRecorder recorder;
			Init init;
			init.width = 160;
			init.height = 120;
			init.format = row.format;
			init.encoder = row.encoder;
			const std::string path = folder.file(row.file);
			ASSERT_EQ(initialize(recorder, init, path), 0) << row.file;
			// At the video's rate, as a stream hands them over (the frames' timing, not synchronisation).
			const auto start = std::chrono::steady_clock::now();
			for (int i = 0; i < 25; ++i)
			{
				// The last of the 25 frames is due at 24 x 33 = 792 ms. Handing them over at once
				// could overfill the queue, and a dropped frame would fail the assertion below.
				std::this_thread::sleep_until(start + i * std::chrono::milliseconds(33));
				ASSERT_TRUE(recorder.encodeFrame(*pattern(160, 120, 3, i * 3)));
			}
			ASSERT_EQ(recorder.finalize(), 0);
			const auto values = probe(path);
			// at() throws for a missing key, so the count is asked first; a failed probe then
			// shows as a comparison with an empty string.
			EXPECT_EQ(values.count("codec_name") ? values.at("codec_name") : "", row.codec) << row.file;
			EXPECT_EQ(values.count("width") ? values.at("width") : "", "160") << row.file;
			EXPECT_EQ(values.count("height") ? values.at("height") : "", "120") << row.file;
			EXPECT_EQ(values.count("nb_read_frames") ? values.at("nb_read_frames") : "", "25") << row.file;
			int status = 0;
			// Decodes the whole file and throws the pictures away. At this log level only errors
			// are printed, so the output has to be empty as well as the exit status 0.
			const std::string errors = run("ffmpeg -v error -i '" + path + "' -f null -", status);
			EXPECT_EQ(status, 0) << row.file;
			EXPECT_EQ(errors, "") << row.file;
		}
	}
}
