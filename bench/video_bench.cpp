// Remote video encoding and decoding against the ffmpeg program doing the same work, in one run:
// - encode: VideoEncoder on 640 x 480 RGB frames (mpeg4 preset 0; libaom-av1 realtime preset 0)
//   against `ffmpeg` reading the same raw frames from a file and encoding them with the same
//   settings (single-threaded like VideoEncoder's codec context, and with ffmpeg's default threads);
// - decode: VideoDecoder on the mpeg4 packet messages against
//   `ffmpeg -f m4v -i packets -pix_fmt rgb24 -f null -` on their concatenated payloads.
// Every figure is frames per second ("fps" counter). The ffmpeg runs include the program's
// start-up, measured on its own by BM_FfmpegProgramStartup; the frame counts keep it small
// against the work. 240 distinct frames are cycled (ffmpeg: `-stream_loop -1` over their file).

#include "host/core/Log.h"
#include "host/image/SharedImage.h"
#include "host/image/TypedImage.h"
#include "video/VideoDecoder.h"
#include "video/VideoEncoder.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

using namespace Quellmar;

namespace
{
	constexpr int kWidth = 640;
	constexpr int kHeight = 480;

	std::unique_ptr<MemImage> makeFrame(int index)
	{
		auto image = TypedImage<std::uint8_t>::create(kWidth, kHeight, 1, 3);
		std::uint8_t* p = image->pointer();
		for (int y = 0; y < kHeight; ++y)
			for (int x = 0; x < kWidth; ++x)
			{
				std::uint8_t* px = p + (static_cast<std::size_t>(y) * kWidth + x) * 3;
				const bool square = ((x - index * 4) & 127) < 48 && ((y - index * 3) & 127) < 48;
				px[0] = square ? 230 : static_cast<std::uint8_t>(30 + x * 180 / kWidth);
				px[1] = square ? 230 : static_cast<std::uint8_t>(30 + y * 180 / kHeight);
				px[2] = static_cast<std::uint8_t>(60 + ((x ^ y) & 31) + index % 64);
			}
		return image;
	}

	/// The raw frames, in memory and in a file for the ffmpeg program.
	struct Frames
	{
		std::vector<std::unique_ptr<MemImage>> images;
		std::filesystem::path directory;
		std::filesystem::path rawFile;

		explicit Frames(int count)
		{
			std::string pattern = (std::filesystem::temp_directory_path() / "quellmar-video-bench-XXXXXX").string();
			if (mkdtemp(pattern.data()))
				directory = pattern;
			rawFile = directory / "frames.rgb";
			std::ofstream out(rawFile, std::ios::binary);
			for (int i = 0; i < count; ++i)
			{
				images.push_back(makeFrame(i));
				out.write(static_cast<const char*>(images.back()->data()), static_cast<std::streamsize>(images.back()->descriptor().byteSize()));
			}
		}
		~Frames()
		{
			std::error_code ec;
			std::filesystem::remove_all(directory, ec);
		}
	};

	constexpr int kDistinctFrames = 240;

	Frames& frames()
	{
		static Frames f(kDistinctFrames);
		return f;
	}

	/// Runs a program to its end with its output discarded; true when it exits with 0.
	bool run(const std::vector<std::string>& argv)
	{
		std::vector<char*> args;
		for (const std::string& a : argv)
			args.push_back(const_cast<char*>(a.c_str()));
		args.push_back(nullptr);
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
		posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
		pid_t pid = 0;
		const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
		posix_spawn_file_actions_destroy(&actions);
		if (spawned != 0)
			return false;
		int status = 0;
		waitpid(pid, &status, 0);
		return WIFEXITED(status) && WEXITSTATUS(status) == 0;
	}

	class Collector
	{
	public:
		void add(std::unique_ptr<ByteBuffer> message)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_messages.push_back(std::move(*message));
			m_changed.notify_all();
		}
		void addImage()
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			++m_images;
			m_changed.notify_all();
		}
		void waitForMessages(std::size_t n)
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_messages.size() >= n; });
		}
		void waitForImages(std::size_t n)
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_images >= n; });
		}
		std::vector<ByteBuffer> take()
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return std::move(m_messages);
		}

	private:
		std::mutex m_mutex;
		std::condition_variable m_changed;
		std::vector<ByteBuffer> m_messages;
		std::size_t m_images = 0;
	};

	/// Encodes `count` frames, handing each to the encoder once the previous packet left, so no
	/// frame is dropped by the latest-image-wins slot. Returns the messages.
	std::vector<ByteBuffer> encodeWithVideoEncoder(VideoEncoder::Codec codec, int count)
	{
		Collector collector;
		VideoEncoder encoder([&collector](std::unique_ptr<ByteBuffer> m, bool) { collector.add(std::move(m)); });
		encoder.start(codec, 30, VideoEncoder::LowLatency);
		for (int i = 0; i < count; ++i)
		{
			encoder.feedFrame(frames().images[static_cast<std::size_t>(i % kDistinctFrames)]->clone());
			collector.waitForMessages(static_cast<std::size_t>(i + 1));
		}
		encoder.stop();
		return collector.take();
	}

	int frameCount(VideoEncoder::Codec codec) { return codec == VideoEncoder::Mpeg4 ? 1200 : 120; }

	void BM_EncodeVideoEncoder(benchmark::State& state)
	{
		Log::setGlobalLevel(Log::Warning);
		const auto codec = static_cast<VideoEncoder::Codec>(state.range(0));
		const int count = frameCount(codec);
		frames();
		for (auto _ : state)
		{
			const auto messages = encodeWithVideoEncoder(codec, count);
			if (messages.size() != static_cast<std::size_t>(count))
				state.SkipWithError("not every frame was encoded");
		}
		state.SetLabel(VideoEncoder::codecName(codec));
		state.counters["fps"] = benchmark::Counter(static_cast<double>(count) * state.iterations(), benchmark::Counter::kIsRate);
	}

	/// range(0): codec; range(1): 1 for a single thread, 0 for ffmpeg's default thread count.
	void BM_EncodeFfmpegProgram(benchmark::State& state)
	{
		const auto codec = static_cast<VideoEncoder::Codec>(state.range(0));
		const bool singleThread = state.range(1) == 1;
		const int count = frameCount(codec);
		const Frames& f = frames();
		std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgb24",
			"-s", std::to_string(kWidth) + "x" + std::to_string(kHeight), "-r", "30", "-stream_loop", "-1", "-i", f.rawFile.string(), "-frames:v",
			std::to_string(count), "-sws_flags", "fast_bilinear", "-pix_fmt", "yuv420p", "-g", "200", "-keyint_min", "1"};
		if (codec == VideoEncoder::Mpeg4)
			args.insert(args.end(), {"-c:v", "mpeg4", "-flags", "+qscale", "-qmin", "29"});
		else
			args.insert(args.end(), {"-c:v", "libaom-av1", "-crf", "38", "-usage", "realtime"});
		if (singleThread)
			args.insert(args.end(), {"-threads", "1"});
		args.insert(args.end(), {"-f", "null", "-"});
		for (auto _ : state)
			if (!run(args))
				state.SkipWithError("the ffmpeg program failed");
		state.SetLabel(VideoEncoder::codecName(codec) + (singleThread ? " -threads 1" : " default threads"));
		state.counters["fps"] = benchmark::Counter(static_cast<double>(count) * state.iterations(), benchmark::Counter::kIsRate);
	}

	const std::vector<ByteBuffer>& mpeg4Messages()
	{
		static const std::vector<ByteBuffer> messages = encodeWithVideoEncoder(VideoEncoder::Mpeg4, 1200);
		return messages;
	}

	void BM_DecodeVideoDecoder(benchmark::State& state)
	{
		Log::setGlobalLevel(Log::Warning);
		const auto& messages = mpeg4Messages();
		for (auto _ : state)
		{
			state.PauseTiming();
			std::vector<std::unique_ptr<ByteBuffer>> copies;
			for (const ByteBuffer& m : messages)
				copies.push_back(std::make_unique<ByteBuffer>(m));
			Collector collector;
			VideoDecoder decoder;
			decoder.setUseHardwareAcceleration(false);
			decoder.setQueueLimits(messages.size(), VideoDecoder::defaultMaxQueuedBytes);   // all at once, none dropped
			auto connection = decoder.signalNewImage.connect([&collector](std::shared_ptr<SharedImage>) { collector.addImage(); });
			state.ResumeTiming();
			decoder.start();
			for (auto& m : copies)
				decoder.feedByteBuffer(std::move(m));
			collector.waitForImages(messages.size());
			decoder.stop();
		}
		state.counters["fps"] = benchmark::Counter(static_cast<double>(messages.size()) * state.iterations(), benchmark::Counter::kIsRate);
	}

	void BM_DecodeFfmpegProgram(benchmark::State& state)
	{
		const bool singleThread = state.range(0) == 1;
		const auto& messages = mpeg4Messages();
		const auto path = frames().directory / "packets.m4v";
		{
			std::ofstream out(path, std::ios::binary);
			for (const ByteBuffer& m : messages)
				out.write(m.data() + 28, static_cast<std::streamsize>(m.size() - 28));
		}
		std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error"};
		if (singleThread)
			args.insert(args.end(), {"-threads", "1"});
		args.insert(args.end(), {"-f", "m4v", "-i", path.string(), "-sws_flags", "fast_bilinear", "-pix_fmt", "rgb24", "-f", "null", "-"});
		for (auto _ : state)
			if (!run(args))
				state.SkipWithError("the ffmpeg program failed");
		state.SetLabel(singleThread ? "-threads 1" : "default threads");
		state.counters["fps"] = benchmark::Counter(static_cast<double>(messages.size()) * state.iterations(), benchmark::Counter::kIsRate);
	}

	/// The ffmpeg program on one tiny generated frame: its start-up and shut-down.
	void BM_FfmpegProgramStartup(benchmark::State& state)
	{
		const std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
			"color=c=black:s=16x16", "-frames:v", "1", "-f", "null", "-"};
		for (auto _ : state)
			if (!run(args))
				state.SkipWithError("the ffmpeg program failed");
	}
}

BENCHMARK(BM_FfmpegProgramStartup)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeVideoEncoder)->Arg(VideoEncoder::Mpeg4)->Arg(VideoEncoder::LibaomAv1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeFfmpegProgram)
	->Args({VideoEncoder::Mpeg4, 1})
	->Args({VideoEncoder::Mpeg4, 0})
	->Args({VideoEncoder::LibaomAv1, 1})
	->Args({VideoEncoder::LibaomAv1, 0})
	->UseRealTime()
	->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeVideoDecoder)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeFfmpegProgram)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
