// The encoder's and decoder's bytes checked by FFmpeg's own programs, and files written by the
// ffmpeg program decoded by the decoder.

#include "support/LogCapture.h"
#include "video/VideoTestUtils.h"
#include "host/image/SharedImage.h"
#include "video/VideoDecoder.h"
#include "video/VideoEncoder.h"
#include "video/VideoPacketHeader.h"

#include <gtest/gtest.h>

// Works in two directions. Pattern images go through the encoder, lose their message headers and
// are written to a raw stream or a hand-built IVF file that ffprobe has to parse. Going the other
// way, clips of ffmpeg's testsrc2 source are split by demux into header-framed messages, decoded,
// and compared by PSNR with ffmpeg's own rgb24 rendering of the same file. One further test
// compares the reported codec list with ffmpeg's. The fixture supplies the temporary directory and
// skips its tests when either program is absent.
extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <iostream>
#include <sstream>
#include <thread>

namespace Quellmar::VideoFFmpegPeerTests
{
	using namespace Quellmar::VideoTest;
	using Test::LogCapture;

	/// key=value lines of ffprobe's "flat" output.
	std::map<std::string, std::string> parseFlat(const std::string& text)
	{
		// Splits at the first '=', so frames.frame.0.pict_type="I" is stored as key
		// frames.frame.0.pict_type with value I. Lines without '=' are ignored, a repeated key
		// keeps its last value, and escapes inside the quotes are left as they are.
		std::map<std::string, std::string> values;
		std::istringstream lines(text);
		std::string line;
		while (std::getline(lines, line))
		{
			const auto eq = line.find('=');
			if (eq == std::string::npos)
				continue;
			std::string value = line.substr(eq + 1);
			// The size check comes first because front() and back() need a non-empty string, and
			// because a lone quote would otherwise count as both ends of a pair.
			if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
				value = value.substr(1, value.size() - 2);
			values[line.substr(0, eq)] = value;
		}
		return values;
	}

	// Returns fewer than count messages if a wait fails, so callers assert the size before using
	// the result. The sink is declared before the encoder and so outlives it, which the callback's
	// reference needs.
	std::vector<ByteBuffer> encode(VideoEncoder::Codec codec, int width, int height, int channels, int count)
	{
		MessageSink sink;
		VideoEncoder encoder([&sink](std::unique_ptr<ByteBuffer> m, bool s) { sink.add(std::move(m), s); });
		encoder.start(codec, 30, VideoEncoder::LowLatency);
		for (int i = 0; i < count; ++i)
		{
			// Feeds in lockstep: frame i+1 goes in only after the sink holds i+1 messages, so a
			// frame that yields nothing ends the loop instead of being hidden by later ones.
			encoder.feedFrame(makePatternImage(width, height, channels, i));
			if (!sink.waitForCount(static_cast<std::size_t>(i + 1)))
				break;
		}
		encoder.stop();
		return sink.messages();
	}

	// Drops the 28 header bytes in front of the payload. The message must hold at least 28 bytes.
	// The explicit length keeps zero bytes in the payload from ending the string.
	std::string payloadOf(const ByteBuffer& message) { return std::string(message.data() + 28, message.size() - 28); }

	class FFmpegProgramsPeer : public ::testing::Test
	{
	protected:
		// GTEST_SKIP in SetUp keeps the test body from running, so a machine without the programs
		// reports skips, not failures.
		void SetUp() override
		{
			if (!haveProgram("ffmpeg") || !haveProgram("ffprobe"))
				GTEST_SKIP() << "ffmpeg and ffprobe are not installed (scripts/install-deps.sh)";
		}
		TempDir dir;
	};

	TEST_F(FFmpegProgramsPeer, AvailableCodecsAreTheOnesTheFfmpegProgramLists)
	{
		const ProcessResult r = runProcess({"ffmpeg", "-hide_banner", "-encoders"});
		ASSERT_EQ(r.exitCode, 0) << r.err;
		std::set<std::string> listed;
		std::istringstream lines(r.out);
		std::string line;
		bool table = false;
		while (std::getline(lines, line))
		{
			// A legend with lines such as "V..... = Video" precedes the dashed rule. Without this
			// gate its second field, "=", would be listed as an encoder name.
			if (line.find("------") != std::string::npos)
			{
				table = true;
				continue;
			}
			std::istringstream fields(line);
			std::string flags, name;
			if (table && fields >> flags >> name)
				listed.insert(name);
		}
		std::vector<VideoEncoder::Codec> expected;
		// Walks the codec values 0 to 6 in ascending order. The vector comparison below is
		// order-sensitive, so availableCodecs must report in that order too, and a codec value
		// above 6 needs this bound raised.
		for (int value = 0; value <= 6; ++value)
			if (listed.count(VideoEncoder::codecName(static_cast<VideoEncoder::Codec>(value))))
				expected.push_back(static_cast<VideoEncoder::Codec>(value));
		EXPECT_EQ(VideoEncoder::availableCodecs(), expected);
		std::string names;
		for (auto c : expected)
			names += (names.empty() ? "" : ", ") + VideoEncoder::codecName(c);
		std::cout << "Available encoders here: " << names << "\n";
	}

	TEST_F(FFmpegProgramsPeer, ConcatenatedMpeg4PayloadsAreAValidElementaryStream)
	{
		const auto messages = encode(VideoEncoder::Mpeg4, 352, 288, 3, 12);
		ASSERT_EQ(messages.size(), 12u);
		// Plain concatenation is enough because MPEG-4 video marks its units with start codes.
		// ffprobe gets no setup data on the side, so the payloads themselves must carry the stream
		// headers.
		std::string stream;
		for (const auto& m : messages)
			stream += payloadOf(m);
		const auto path = dir.file("packets.m4v");
		ASSERT_TRUE(writeFile(path, stream));

		const ProcessResult r = runProcess({"ffprobe", "-v", "error", "-f", "m4v", "-show_frames", "-show_entries",
			"frame=pict_type,width,height,key_frame", "-of", "flat", path.string()});
		ASSERT_EQ(r.exitCode, 0) << r.err;
		// ffprobe can exit with 0 after reporting damaged data, so at error verbosity an empty
		// stderr is checked as well.
		EXPECT_TRUE(r.err.empty()) << r.err;
		const auto values = parseFlat(r.out);
		int frames = 0;
		// Flat output numbers frames from 0, so the first missing index is the frame count.
		while (values.count("frames.frame." + std::to_string(frames) + ".pict_type"))
			++frames;
		EXPECT_EQ(frames, 12);
		for (int i = 0; i < frames; ++i)
		{
			const std::string prefix = "frames.frame." + std::to_string(i) + ".";
			EXPECT_EQ(values.at(prefix + "width"), "352");
			EXPECT_EQ(values.at(prefix + "height"), "288");
			// Frames 0 and 1 must both be intra pictures; prediction may start only at frame 2.
			EXPECT_EQ(values.at(prefix + "pict_type"), i < 2 ? "I" : "P") << i;
		}
	}

	TEST_F(FFmpegProgramsPeer, LibaomPayloadsInAnIvfFileAreReadByFfprobe)
	{
		const int width = 320, height = 240, count = 6;
		const auto messages = encode(VideoEncoder::LibaomAv1, width, height, 4, count);
		ASSERT_EQ(messages.size(), static_cast<std::size_t>(count));
		// Appends the low bytes of v in little-endian order, as IVF requires: put(s, 320, 2) adds
		// 0x40, then 0x01.
		auto put = [](std::string& s, std::uint64_t v, int bytes) {
			for (int i = 0; i < bytes; ++i)
				s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
		};
		// The IVF file header: signature, version, header length, codec tag, width, height, rate
		// 30 over scale 1, frame count and an unused field. Their sizes, 4+2+2+4+2+2+4+4+4+4, add
		// up to the 32 written as the length.
		std::string ivf = "DKIF";
		put(ivf, 0, 2);
		put(ivf, 32, 2);
		ivf += "AV01";
		put(ivf, width, 2);
		put(ivf, height, 2);
		put(ivf, 30, 4);
		put(ivf, 1, 4);
		put(ivf, count, 4);
		put(ivf, 0, 4);
		for (const auto& m : messages)
		{
			const HeaderFields h = headerOf(m);
			EXPECT_EQ(h.codec, VideoEncoder::LibaomAv1);
			// Each frame is preceded by a 4-byte size and an 8-byte timestamp, here the frame id.
			// payloadSize must equal the number of bytes appended, or the reader would look for
			// the next frame in the wrong place.
			put(ivf, static_cast<std::uint64_t>(h.payloadSize), 4);
			put(ivf, static_cast<std::uint64_t>(h.frameId), 8);
			ivf += payloadOf(m);
		}
		const auto path = dir.file("packets.ivf");
		ASSERT_TRUE(writeFile(path, ivf));

		const ProcessResult r = runProcess({"ffprobe", "-v", "error", "-show_frames", "-show_entries", "frame=key_frame,width,height",
			"-of", "flat", path.string()});
		ASSERT_EQ(r.exitCode, 0) << r.err;
		const auto values = parseFlat(r.out);
		int frames = 0;
		while (values.count("frames.frame." + std::to_string(frames) + ".width"))
			++frames;
		EXPECT_EQ(frames, count) << r.out << r.err;
		for (int i = 0; i < frames; ++i)
		{
			const std::string prefix = "frames.frame." + std::to_string(i) + ".";
			EXPECT_EQ(values.at(prefix + "width"), std::to_string(width));
			EXPECT_EQ(values.at(prefix + "height"), std::to_string(height));
			// Only the first two frames are required to be key frames; later ones may be either
			// kind.
			if (i < 2)
			{
				EXPECT_EQ(values.at(prefix + "key_frame"), "1") << i;
			}
		}
	}

	/// A video file written by the ffmpeg program, demuxed with libavformat into header-framed
	/// messages.
	struct DemuxedFile
	{
		// Messages stay in file order, which is decode order. An empty error means the file was
		// opened and a stream was found.
		std::vector<ByteBuffer> messages;
		int width = 0;
		int height = 0;
		std::string error;
	};

	DemuxedFile demux(const std::string& path)
	{
		DemuxedFile result;
		AVFormatContext* format = nullptr;
		// On failure avformat_open_input frees the context itself, so only the later exits have to
		// close it.
		if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0)
		{
			result.error = "cannot open " + path;
			return result;
		}
		if (avformat_find_stream_info(format, nullptr) < 0 || format->nb_streams < 1)
		{
			avformat_close_input(&format);
			result.error = "no stream in " + path;
			return result;
		}
		const AVCodecParameters* parameters = format->streams[0]->codecpar;
		result.width = parameters->width;
		result.height = parameters->height;
		// Stays -1 for a format outside the switch, and the messages then carry -1 as their codec.
		int codec = -1;
		switch (parameters->codec_id)
		{
			case AV_CODEC_ID_MPEG4: codec = VideoEncoder::Mpeg4; break;
			// The codec numbers name encoders, but here they only convey the bitstream format, so
			// H.264 from libx264 is labelled with the NVENC value.
			case AV_CODEC_ID_H264: codec = VideoEncoder::H264Nvenc; break;
			case AV_CODEC_ID_HEVC: codec = VideoEncoder::HevcNvenc; break;
			case AV_CODEC_ID_AV1: codec = VideoEncoder::LibaomAv1; break;
			default: break;
		}
		AVPacket* packet = av_packet_alloc();
		std::int32_t id = 0;
		while (av_read_frame(format, packet) >= 0)
		{
			if (packet->stream_index == 0)
			{
				VideoPacketHeader header;
				header.codec = codec;
				// Ids count the packets of stream 0 from 0; the held-back-frames test looks for id
				// 0 in the log.
				header.frameId = id++;
				header.sendTime = 1;
				header.width = result.width;
				header.height = result.height;
				header.payloadSize = packet->size;
				// The message is built before av_packet_unref, which ends the validity of
				// packet->data.
				result.messages.push_back(header.makeMessage(packet->data));
			}
			av_packet_unref(packet);
		}
		av_packet_free(&packet);
		avformat_close_input(&format);
		return result;
	}

	struct CliFileCase
	{
		const char* name;
		const char* file;
		std::vector<std::string> codecArguments;
	};

	TEST_F(FFmpegProgramsPeer, DecoderReadsFilesOfTheFfmpegProgram)
	{
		// B-frames are turned off for H.264 and HEVC so that frames need no reordering and every
		// packet can be expected to give its picture. With -g 10, a 24-frame clip also contains
		// key frames after the first.
		const CliFileCase cases[] = {
			{"mpeg4", "clip.m4v", {"-c:v", "mpeg4", "-q:v", "3", "-g", "10", "-f", "m4v"}},   // .m4v alone means the MP4 container
			{"libx264 -bf 0", "clip.h264", {"-c:v", "libx264", "-bf", "0", "-g", "10", "-pix_fmt", "yuv420p"}},
			{"libx265", "clip.hevc", {"-c:v", "libx265", "-x265-params", "bframes=0:log-level=error", "-g", "10", "-pix_fmt", "yuv420p"}},
		};
		const int width = 352, height = 288, frames = 24;
		for (const CliFileCase& c : cases)
		{
			SCOPED_TRACE(c.name);
			const auto path = dir.file(c.file);
			std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
				"testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=25", "-frames:v", std::to_string(frames)};
			args.insert(args.end(), c.codecArguments.begin(), c.codecArguments.end());
			args.push_back("-y");
			args.push_back(path.string());
			const ProcessResult made = runProcess(args);
			ASSERT_EQ(made.exitCode, 0) << made.err;

			// -count_frames makes ffprobe decode the stream, so nb_read_frames is a real count and
			// not container metadata.
			const ProcessResult probe = runProcess({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
				"stream=nb_read_frames,width,height", "-of", "flat", path.string()});
			ASSERT_EQ(probe.exitCode, 0) << probe.err;
			const auto values = parseFlat(probe.out);
			const int probedFrames = std::stoi(values.at("streams.stream.0.nb_read_frames"));
			EXPECT_EQ(probedFrames, frames);

			const auto referencePath = dir.file(std::string(c.file) + ".rgb");
			const ProcessResult rgb = runProcess({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", path.string(), "-f", "rawvideo",
				"-pix_fmt", "rgb24", "-y", referencePath.string()});
			ASSERT_EQ(rgb.exitCode, 0) << rgb.err;
			const std::string reference = readFile(referencePath);
			// 352 x 288 x 3 = 304128 bytes per picture. The exact size check that follows keeps
			// the per-frame offsets below inside the reference.
			const std::size_t frameBytes = static_cast<std::size_t>(width) * height * 3;
			ASSERT_EQ(reference.size(), frameBytes * probedFrames);

			const DemuxedFile file = demux(path.string());
			ASSERT_TRUE(file.error.empty()) << file.error;
			EXPECT_EQ(std::to_string(file.width), values.at("streams.stream.0.width"));
			EXPECT_EQ(std::to_string(file.height), values.at("streams.stream.0.height"));
			ASSERT_EQ(file.messages.size(), static_cast<std::size_t>(probedFrames));

			LogCapture log(Log::Warning);
			const auto images = decodeAll(file.messages, static_cast<std::size_t>(probedFrames));
			ASSERT_EQ(images.size(), static_cast<std::size_t>(probedFrames)) << log.dump();
			// Tracks the worst frame, so one bad or misplaced picture fails the test even if the
			// average is high.
			double lowest = 100.0;
			for (int i = 0; i < probedFrames; ++i)
			{
				ASSERT_EQ(images[i]->width(), width);
				ASSERT_EQ(images[i]->height(), height);
				const auto* expected = reinterpret_cast<const std::uint8_t*>(reference.data() + frameBytes * i);
				lowest = std::min(lowest, psnr(expected, 3, rgbOf(*images[i]), 3, width, height));
			}
			EXPECT_GT(lowest, 40.0);
			EXPECT_TRUE(log.atLeast(Log::Error).empty()) << log.dump();
		}
	}

	TEST_F(FFmpegProgramsPeer, DecoderWaitsQuietlyForFramesHeldBackByTheCodec)
	{
		// Default libx264 uses B-frames: the decoder returns frames a few packets late.
		const int width = 320, height = 240, frames = 30;
		const auto path = dir.file("bframes.h264");
		const ProcessResult made = runProcess({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
			"testsrc2=size=320x240:rate=25", "-frames:v", std::to_string(frames), "-c:v", "libx264", "-bf", "3", "-pix_fmt", "yuv420p", "-y",
			path.string()});
		ASSERT_EQ(made.exitCode, 0) << made.err;
		const auto referencePath = dir.file("bframes.rgb");
		ASSERT_EQ(runProcess({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", path.string(), "-f", "rawvideo", "-pix_fmt", "rgb24",
					  "-y", referencePath.string()})
					  .exitCode,
			0);
		const std::string reference = readFile(referencePath);
		const DemuxedFile file = demux(path.string());
		ASSERT_EQ(file.messages.size(), static_cast<std::size_t>(frames));

		LogCapture log(Log::Debug);
		// Declared before the decoder so that it outlives it, since the connected callback holds a
		// reference to it.
		ImageSink sink;
		VideoDecoder decoder;
		decoder.setUseHardwareAcceleration(false);
		auto connection = decoder.signalNewImage.connect([&sink](std::shared_ptr<SharedImage> image) { sink.add(std::move(image)); });
		ASSERT_TRUE(decoder.start());
		for (const auto& m : file.messages)
			decoder.feedByteBuffer(std::make_unique<ByteBuffer>(m));
		// Up to four of the 30 pictures may still be held for reordering, so only 26 are awaited.
		ASSERT_TRUE(sink.waitForCount(frames - 4));
		// With pictures held back, the image count can't show that the input is used up. Polling
		// messagesProcessed does, so the shortfall checked below isn't caused by stopping early;
		// the deadline prevents an endless wait.
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
		while (decoder.messagesProcessed() < static_cast<std::uint64_t>(frames) && std::chrono::steady_clock::now() < deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
		decoder.stop();

		const auto images = sink.images();
		EXPECT_LT(images.size(), static_cast<std::size_t>(frames));   // the last frames stay held back
		const std::size_t frameBytes = static_cast<std::size_t>(width) * height * 3;
		// Packets went in in decode order while the reference is in display order, so a match at
		// each index also shows that the decoder put the pictures back in display order.
		for (std::size_t i = 0; i < images.size(); ++i)
			EXPECT_GT(psnr(reinterpret_cast<const std::uint8_t*>(reference.data() + frameBytes * i), 3, rgbOf(*images[i]), 3, width, height), 40.0)
				<< i;
		EXPECT_TRUE(log.atLeast(Log::Error).empty()) << log.dump();
		// A packet without a picture must be logged at debug level, not as an error, and must not
		// trigger the software retry.
		EXPECT_GE(log.count(Log::Debug, "Stream.VideoDecoder", "No decoded frame yet after frame id 0: output is not available"), 1) << log.dump();
		EXPECT_EQ(log.count("Decoding failed! retrying without hardware acceleration"), 0);
	}
}
