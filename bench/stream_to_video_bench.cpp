// Recording an image stream into a video file against the ffmpeg program doing the same work, in
// one run: 640 x 480 RGB frames emitted on a stream recorded by "Record Stream to Video" into a
// matroska file (libx264 "crf=18" and mpeg4 "b=2000k"), against `ffmpeg` reading the same raw
// frames from a file and writing a matroska file with the same encoder and options (both with
// the encoder's default threads). Each iteration is one whole recording: opening the encoder and
// the file, 300 frames, flushing and closing. The frames are emitted as fast as the recording
// takes them (the emitter waits while the encoder's queue is nearly full, so nothing is dropped).
// Every figure is frames per second ("fps" counter); the ffmpeg runs include the program's start-up.

#include "host/core/Log.h"
#include "host/image/SharedImage.h"
#include "host/image/TypedImage.h"
#include "host/io/VideoFileRecorder.h"
#include "recording/StreamToVideoAlgorithm.h"
#include "recording/StreamToVideoRecorder.h"
#include "stream/ImageStream.h"
#include "stream/ImageStreamData.h"

#include "support/PassiveStream.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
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
	constexpr int kDistinctFrames = 60;
	constexpr int kFramesPerRecording = 300;

	std::shared_ptr<SharedImage> makeFrame(int index)
	{
		auto image = std::make_shared<SharedImage>(ImageDescriptor(PixelTypes::UByte, kWidth, kHeight, 1, 3));
		auto* p = static_cast<std::uint8_t*>(image->mem()->data());
		for (int y = 0; y < kHeight; ++y)
			for (int x = 0; x < kWidth; ++x)
			{
				std::uint8_t* px = p + (static_cast<std::size_t>(y) * kWidth + x) * 3;
				const bool square = ((x - index * 4) & 127) < 48 && ((y - index * 3) & 127) < 48;
				px[0] = square ? 230 : static_cast<std::uint8_t>(30 + x * 180 / kWidth);
				px[1] = square ? 230 : static_cast<std::uint8_t>(30 + y * 180 / kHeight);
				px[2] = static_cast<std::uint8_t>(60 + ((x ^ y) & 31) + index % 64);
			}
		image->setDirtyMem();
		return image;
	}

	struct Frames
	{
		std::vector<std::shared_ptr<SharedImage>> images;
		std::filesystem::path directory;
		std::filesystem::path rawFile;

		Frames()
		{
			std::string pattern = (std::filesystem::temp_directory_path() / "quellmar-stream-to-video-bench-XXXXXX").string();
			if (mkdtemp(pattern.data()))
				directory = pattern;
			rawFile = directory / "frames.rgb";
			std::ofstream out(rawFile, std::ios::binary);
			for (int i = 0; i < kDistinctFrames; ++i)
			{
				images.push_back(makeFrame(i));
				out.write(static_cast<const char*>(images.back()->mem()->data()),
					static_cast<std::streamsize>(images.back()->descriptor().byteSize()));
			}
		}
		~Frames()
		{
			std::error_code ec;
			std::filesystem::remove_all(directory, ec);
		}
	};

	Frames& frames()
	{
		static Frames f;
		return f;
	}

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

	class Source : public Test::PassiveStream<ImageStream>
	{
	public:
		Source() : PassiveStream<ImageStream>("Stream to video bench stream") {}
		void send(const std::shared_ptr<SharedImage>& image)
		{
			auto data = std::make_shared<ImageStreamData>(this);
			data->setImages({image});
			signalNewData.emitSignal(data);
		}
	};

	struct Setting
	{
		const char* encoder;
		const char* parameters;            // the algorithm's encoder parameter text
		std::vector<std::string> ffmpeg;   // the same for the ffmpeg program
	};

	const Setting& setting(int index)
	{
		static const std::vector<Setting> settings = {
			{"libx264", "crf=18", {"-c:v", "libx264", "-crf", "18"}},
			{"mpeg4", "b=2000k", {"-c:v", "mpeg4", "-b:v", "2000k"}},
		};
		return settings[static_cast<std::size_t>(index)];
	}

	/// range(0): 0 libx264, 1 mpeg4.
	void BM_StreamToVideo(benchmark::State& state)
	{
		Log::setGlobalLevel(Log::Error);
		const Setting& s = setting(static_cast<int>(state.range(0)));
		Frames& f = frames();
		Source source;
		StreamToVideoAlgorithm algorithm(source);
		algorithm.width.setValue(kWidth);
		algorithm.height.setValue(kHeight);
		algorithm.encoder.setValue(s.encoder);
		algorithm.encoderParameters.setValue(s.parameters);
		algorithm.outputPath.setValue((f.directory / "recording.mkv").string());
		std::size_t dropped = 0;
		for (auto _ : state)
		{
			algorithm.compute();
			if (!algorithm.isRecording())
			{
				state.SkipWithError("the recording did not start");
				break;
			}
			const VideoFileRecorder& writer = algorithm.recorder()->writer();
			for (int i = 0; i < kFramesPerRecording; ++i)
			{
				// Keep the queue below its bound: measure the encoder, not the drops.
				while (writer.framesHandedOver() - writer.framesDropped() - writer.framesEncoded() + 2 > writer.queueCapacity())
					std::this_thread::yield();
				source.send(f.images[static_cast<std::size_t>(i % kDistinctFrames)]);
			}
			dropped += writer.framesDropped();
			algorithm.compute();
		}
		if (dropped > 0)
			state.SkipWithError("frames were dropped");
		state.SetLabel(std::string(s.encoder) + " " + s.parameters);
		state.counters["fps"] = benchmark::Counter(static_cast<double>(kFramesPerRecording) * state.iterations(), benchmark::Counter::kIsRate);
	}

	void BM_FfmpegProgram(benchmark::State& state)
	{
		const Setting& s = setting(static_cast<int>(state.range(0)));
		Frames& f = frames();
		std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24",
			"-s", std::to_string(kWidth) + "x" + std::to_string(kHeight), "-r", "30", "-stream_loop", "-1", "-i", f.rawFile.string(), "-frames:v",
			std::to_string(kFramesPerRecording), "-pix_fmt", "yuv420p"};
		args.insert(args.end(), s.ffmpeg.begin(), s.ffmpeg.end());
		args.insert(args.end(), {"-f", "matroska", (f.directory / "ffmpeg.mkv").string()});
		for (auto _ : state)
			if (!run(args))
				state.SkipWithError("the ffmpeg program failed");
		state.SetLabel(std::string(s.encoder) + " " + s.parameters);
		state.counters["fps"] = benchmark::Counter(static_cast<double>(kFramesPerRecording) * state.iterations(), benchmark::Counter::kIsRate);
	}
}

BENCHMARK(BM_StreamToVideo)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FfmpegProgram)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
