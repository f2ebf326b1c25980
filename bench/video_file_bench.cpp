// Video file reading, against the ffmpeg program on the same file in the same run:
//  - VideoFileStream's read path (extraction of every frame of a 640x480, 600-frame H.264 file,
//    unpaced: decode, BGR-to-RGB, copy into a frame record), in frames per second;
//  - `ffmpeg -i FILE -pix_fmt rgb24 -f null -` (decode and convert to RGB, the same work);
//  - `ffmpeg -i FILE -f null -` (decode only, the floor).
// The ffmpeg figures include starting the program (a few ms per run of 600 frames).
#include "host/image/Selection.h"
#include "stream/ImageStreamData.h"
#include "video/VideoFileStream.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

using namespace Quellmar;

namespace
{
	constexpr int frameCount = 600;

	/// Runs a program with its output discarded; returns its exit status (-1 when it did not run).
	int run(std::vector<std::string> argv)
	{
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
		posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
		std::vector<char*> args;
		for (auto& a : argv)
			args.push_back(a.data());
		args.push_back(nullptr);
		pid_t pid = -1;
		const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
		posix_spawn_file_actions_destroy(&actions);
		if (spawned != 0)
			return -1;
		int status = 0;
		waitpid(pid, &status, 0);
		return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	}

	/// The benchmark's video, made once per machine in the temporary directory.
	const std::string& benchmarkVideo()
	{
		static const std::string path = [] {
			const auto dir = std::filesystem::temp_directory_path() / "quellmar-bench-videos";
			std::filesystem::create_directories(dir);
			const auto file = dir / "testsrc2_640x480_25_600_h264.mp4";
			if (!std::filesystem::exists(file))
			{
				const auto part = dir / ("part" + std::to_string(getpid()) + ".mp4");
				if (run({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc2=s=640x480:r=25", "-frames:v",
						std::to_string(frameCount), "-c:v", "libx264", "-pix_fmt", "yuv420p", part.string()}) != 0)
				{
					std::fprintf(stderr, "ffmpeg could not make the benchmark video\n");
					std::exit(1);
				}
				std::filesystem::rename(part, file);
			}
			return file.string();
		}();
		return path;
	}

	void BM_VideoFileStreamReadPath(benchmark::State& state)
	{
		VideoFileStream stream;
		stream.setFilename(benchmarkVideo());
		if (!stream.openAsync().get() || stream.numFrames() != frameCount)
		{
			state.SkipWithError("cannot open the benchmark video");
			return;
		}
		const Selection all = Selection::fromFirstLastSkip(0, frameCount - 1);
		std::int64_t frames = 0;
		for (auto _ : state)
		{
			int read = 0;
			stream.extractFrames(all, [&](std::shared_ptr<const ImageStreamData> data) {
				benchmark::DoNotOptimize(data->images());
				++read;
			}, nullptr);
			if (read != frameCount)
			{
				state.SkipWithError("not every frame was read");
				break;
			}
			frames += read;
		}
		state.SetItemsProcessed(frames);
		// The frames are counted: a refused close changes no figure, and the destruction closes it anyway.
		(void)stream.closeAsync().get();
	}
	BENCHMARK(BM_VideoFileStreamReadPath)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

	void ffmpegRun(benchmark::State& state, std::vector<std::string> argv)
	{
		const std::string& file = benchmarkVideo();
		argv.insert(argv.begin() + 1, {"-v", "error", "-nostdin", "-i", file});
		std::int64_t frames = 0;
		for (auto _ : state)
		{
			if (run(argv) != 0)
			{
				state.SkipWithError("ffmpeg failed");
				break;
			}
			frames += frameCount;
		}
		state.SetItemsProcessed(frames);
	}

	void BM_FfmpegDecodeToRgb24(benchmark::State& state)
	{
		ffmpegRun(state, {"ffmpeg", "-pix_fmt", "rgb24", "-f", "null", "-"});
	}
	BENCHMARK(BM_FfmpegDecodeToRgb24)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

	void BM_FfmpegDecodeOnly(benchmark::State& state)
	{
		ffmpegRun(state, {"ffmpeg", "-f", "null", "-"});
	}
	BENCHMARK(BM_FfmpegDecodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
}
