#include "VideoFileTestSupport.h"

#include "host/image/Selection.h"
#include "host/image/SharedImageSet.h"
#include "support/LogCapture.h"
#include "video/VideoFileStream.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

// Video files are outside input: whatever their bytes, an open resolves, playback ends and
// nothing crashes or hangs (each case within a time-out, also under the sanitizers).
namespace Quellmar::VideoFileTest
{
	namespace BadInputTests
	{
		/// Writes `bytes` to test-videos/`name` (once; the content depends on the name only).
		std::string fileWith(const std::string& name, const std::string& bytes)
		{
			const std::string path = testVideoPath(name);
			if (!std::filesystem::exists(path))
			{
				const std::string temporary = path + ".part" + std::to_string(::getpid());
				std::ofstream(temporary, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
				std::filesystem::rename(temporary, path);
			}
			return path;
		}

		std::string randomBytes(std::size_t count, unsigned seed)
		{
			std::mt19937 random(seed);
			std::string bytes(count, '\0');
			for (char& c : bytes)
				c = static_cast<char>(random() & 0xff);
			return bytes;
		}

		std::string contentOf(const std::string& path)
		{
			std::ifstream in(path, std::ios::binary);
			return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
		}

		/// A copy of the video with `count` bytes overwritten at random places between `from` and
		/// `to` (fractions of the size).
		std::string damagedCopy(const std::string& path, const std::string& name, unsigned seed, int count, double from, double to)
		{
			std::string bytes = contentOf(path);
			std::mt19937 random(seed);
			std::uniform_int_distribution<std::size_t> where(static_cast<std::size_t>(bytes.size() * from), static_cast<std::size_t>(bytes.size() * to) - 1);
			for (int i = 0; i < count; ++i)
				bytes[where(random)] = static_cast<char>(random() & 0xff);
			return fileWith(name, bytes);
		}

		/// Opens, extracts every frame, scrubs and plays to the end; returns the frames played.
		/// Every step must end within its time-out.
		int exercise(const std::string& path)
		{
			UnpacedVideoFileStream stream;
			stream.setFilename(path);
			bool opened = false;
			EXPECT_TRUE(resultWithin(stream.openAsync(), opened)) << "open hangs";
			if (!opened)
			{
				EXPECT_EQ(stream.currentState(), Stream::Closed);
				return -1;
			}
			const int announced = stream.numFrames();
			EXPECT_GT(stream.frameWidth(), 0);

			// Extraction reads every frame the file holds.
			auto set = stream.extractFrames(Selection::fromFirstLastSkip(0, std::min(announced, 400) - 1), nullptr);
			EXPECT_TRUE(set);
			if (set)
				for (int i = 0; i < set->size(); ++i)
				{
					EXPECT_EQ(set->img(i)->width(), stream.frameWidth());
					EXPECT_EQ(set->img(i)->channels(), 3);
				}

			// Scrubbing.
			FrameRecorder recorder(stream, false);
			for (int frame : {announced / 2, 3, announced - 1, 0})
				stream.setNextFrame(frame);

			// Playing to the end stops in Open.
			stream.setNextFrame(0);
			recorder.clear();
			bool started = false;
			EXPECT_TRUE(resultWithin(stream.startAsync(), started)) << "start hangs";
			if (started)
			{
				EXPECT_TRUE(waitForState(stream, Stream::Open, std::chrono::seconds(60))) << "playback does not end";
			}
			EXPECT_LE(stream.numFrames(), announced);
			for (const Frame& f : recorder.frames())
			{
				EXPECT_EQ(f.width, stream.frameWidth());
				EXPECT_EQ(f.channels, 3);
			}
			bool closed = false;
			EXPECT_TRUE(resultWithin(stream.closeAsync(), closed)) << "close hangs";
			EXPECT_TRUE(closed);
			return static_cast<int>(recorder.count());
		}
	}
	using namespace BadInputTests;

	TEST(VideoFileBadInput, WhatIsNoVideoFileDoesNotOpen)
	{
		std::filesystem::create_directories(testVideoPath("directory.mp4"));
		struct Case
		{
			const char* what;
			std::string path;
		};
		const std::vector<Case> cases = {
			{"random bytes", fileWith("random_bytes.mp4", randomBytes(20000, 7))},
			{"empty file", fileWith("empty.mp4", std::string())},
			{"directory", testVideoPath("directory.mp4")},
			{"missing file", testVideoPath("missing.mp4")},
			{"no name", std::string()},
			// Names that other readers would take for something else than a file.
			{"pipeline description", "videotestsrc ! appsink"},
			{"protocol", "concat:" + testVideoPath("random_bytes.mp4")},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.what);
			Quellmar::Test::LogCapture log(Log::Error);
			VideoFileStream stream;
			stream.setFilename(c.path);
			bool opened = true;
			ASSERT_TRUE(resultWithin(stream.openAsync(), opened, std::chrono::seconds(30)));
			EXPECT_FALSE(opened);
			EXPECT_EQ(stream.currentState(), Stream::Closed);
			bool started = true;
			ASSERT_TRUE(resultWithin(stream.startAsync(), started, std::chrono::seconds(30)));
			EXPECT_FALSE(started);
			EXPECT_EQ(stream.currentState(), Stream::Closed);
			stream.setNextFrame(3);
			EXPECT_FALSE(stream.reset());
			EXPECT_TRUE(log.entries().empty()) << log.dump();
		}
	}

	// A header may announce any frame size; the stream would make a working image of it for every
	// read and a copy for every frame. Beyond 8192 x 8192 pixels it refuses the file.
	TEST(VideoFileBadInput, AFileAnnouncingHugeFramesDoesNotOpen)
	{
		const std::string small = videoFile({"ffv1_256x256_1.mkv", "color=c=blue:s=256x256:r=5", 1, {"-c:v", "ffv1"}});
		std::string bytes = contentOf(small);
		// The Matroska track's PixelWidth (0xB0) and PixelHeight (0xBA), each two bytes long.
		for (const auto& [id, value] : {std::pair<unsigned char, int>{0xB0, 16000}, {0xBA, 8000}})
		{
			const std::string element{static_cast<char>(id), static_cast<char>(0x82), 0x01, 0x00};
			const std::size_t at = bytes.find(element);
			ASSERT_NE(at, std::string::npos);
			bytes[at + 2] = static_cast<char>(value >> 8);
			bytes[at + 3] = static_cast<char>(value & 0xff);
		}
		const std::string huge = fileWith("ffv1_16000x8000_announced.mkv", bytes);
		const ProgramResult probe = runProgram({"ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0", huge});
		ASSERT_EQ(probe.exitCode, 0) << probe.err;
		EXPECT_EQ(probe.out, "16000,8000\n");

		Quellmar::Test::LogCapture log(Log::Error);
		VideoFileStream stream;
		stream.setFilename(huge);
		bool opened = true;
		ASSERT_TRUE(resultWithin(stream.openAsync(), opened));
		EXPECT_FALSE(opened);
		EXPECT_EQ(stream.currentState(), Stream::Closed);
		EXPECT_TRUE(log.containsFragment("announces frames of 16000x8000 pixels")) << log.dump();
		EXPECT_EQ(log.entries().size(), 1u) << log.dump();
	}

	// A playlist names its segments by URL: opened as a video file, it must not make the process
	// reach out to the network (FFmpeg lets a playlist read from a file open files only). A
	// listener on loopback stands in for the server it names.
	TEST(VideoFileBadInput, APlaylistNamingRemoteSegmentsOpensNoConnection)
	{
		const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
		ASSERT_GE(listener, 0);
		sockaddr_in address{};
		address.sin_family = AF_INET;
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
		ASSERT_EQ(::listen(listener, 4), 0);
		socklen_t length = sizeof(address);
		ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
		const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/segment.ts";

		const std::string path = testVideoPath("remote_playlist_" + std::to_string(::getpid()) + ".m3u8");
		std::ofstream(path) << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:1.0,\n"
							<< url << "\n#EXT-X-ENDLIST\n";
		{
			VideoFileStream stream;
			stream.setFilename(path);
			bool opened = true;
			ASSERT_TRUE(resultWithin(stream.openAsync(), opened));
			EXPECT_FALSE(opened);
		}
		// A connection attempt would be waiting in the listener's backlog by now.
		pollfd waiting{listener, POLLIN, 0};
		EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "the playlist's segment was requested from " << url;
		::close(listener);
		std::filesystem::remove(path);
	}

	TEST(VideoFileBadInput, AnMkvOrAviCutInHalfPlaysWhatItHoldsAndStopsInOpen)
	{
		// 128 rows: the AVI header alone takes about 6 KB, a cut through half of a smaller file
		// would leave no frame at all.
		for (const TestVideoDescription& video : {codedVideo("mkv", h264(), 100), codedVideo("avi", mpeg4(), 100, 128)})
		{
			SCOPED_TRACE(video.name);
			const std::string complete = videoFile(video);
			auto stream = openStream(truncatedCopy(complete, "half_" + video.name, fileSize(complete) / 2));
			ASSERT_TRUE(stream);
			EXPECT_EQ(stream->numFrames(), 100);
			FrameRecorder recorder(*stream, true);
			bool started = false;
			ASSERT_TRUE(resultWithin(stream->startAsync(), started));
			ASSERT_TRUE(started);
			ASSERT_TRUE(waitForState(*stream, Stream::Open, std::chrono::seconds(60)));
			const int played = static_cast<int>(recorder.count());
			EXPECT_GT(played, 1);
			EXPECT_LT(played, 100);
			EXPECT_EQ(stream->numFrames(), played);
			// Every frame in order; the last one may be the cut frame, decoded from what is left.
			const auto indices = recorder.indices();
			for (int k = 0; k + 1 < played; ++k)
				EXPECT_EQ(indices[k], k);
		}
	}

	TEST(VideoFileBadInput, AnMp4CutBeforeItsIndexDoesNotOpen)
	{
		const std::string complete = videoFile(codedVideo("mp4", h264(), 100));
		VideoFileStream stream;
		stream.setFilename(truncatedCopy(complete, "half_mp4_without_index.mp4", fileSize(complete) / 2));
		bool opened = true;
		ASSERT_TRUE(resultWithin(stream.openAsync(), opened));
		EXPECT_FALSE(opened);
	}

	// Damaged bytes make frames fail or show artefacts; never a crash, a hang or a frame of
	// another format.
	TEST(VideoFileBadInput, OverwrittenBytesNeverCrashOrHang)
	{
		const std::vector<TestVideoDescription> videos = {codedVideo("avi", mpeg4(), 100), codedVideo("mkv", h264(), 100),
			codedVideo("mp4", h264(), 100), codedVideo("mp4", mpeg4(), 100)};
		struct Damage
		{
			const char* where;
			int count;
			double from, to;
		};
		const std::vector<Damage> damages = {{"mid", 16, 0.3, 0.7}, {"mid", 200, 0.1, 0.9}, {"head", 8, 0.0, 0.05}, {"tail", 32, 0.9, 1.0}};
		int opened = 0;
		for (const TestVideoDescription& video : videos)
		{
			const std::string complete = videoFile(video);
			for (std::size_t d = 0; d < damages.size(); ++d)
				for (unsigned seed = 1; seed <= 3; ++seed)
				{
					const Damage& damage = damages[d];
					const std::string name = std::string("damaged_") + damage.where + std::to_string(d) + "_" + std::to_string(seed) + "_" + video.name;
					SCOPED_TRACE(name);
					if (exercise(damagedCopy(complete, name, seed * 7919u + static_cast<unsigned>(d), damage.count, damage.from, damage.to)) >= 0)
						++opened;
				}
		}
		// Damage in the middle leaves most files readable: the reading paths were exercised.
		EXPECT_GT(opened, 12);
	}
}
