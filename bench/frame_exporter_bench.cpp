// Writing live frames (640 x 480, 8-bit) to a frame file: BackgroundFrameExporter, plain and
// zlib-compressed, against the simplest direct means of putting the same bytes on the same disk,
// a plain fwrite loop (frame headers and pixels, one fwrite each), both finished with a data sync.
// The figure is frames per second; the ratio exporter / fwrite is the result.
#include "host/image/MemImage.h"
#include "host/io/BackgroundFrameExporter.h"
#include "host/io/FrameFileFormat.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Quellmar;

namespace
{
	constexpr int kFrames = 120;

	/// Frames like an ultrasound picture: smooth structure with speckle noise.
	const std::vector<std::unique_ptr<MemImage>>& frames()
	{
		static const std::vector<std::unique_ptr<MemImage>> list = [] {
			std::vector<std::unique_ptr<MemImage>> out;
			const ImageDescriptor d(PixelTypes::UByte, 640, 480);
			std::uint32_t state = 12345;
			for (int f = 0; f < 8; ++f)
			{
				auto frame = MemImage::create(d);
				auto* p = static_cast<unsigned char*>(frame->data());
				for (int y = 0; y < 480; ++y)
					for (int x = 0; x < 640; ++x)
					{
						state = state * 1664525u + 1013904223u;
						const int base = ((x + f * 3) / 16 + y / 24) % 2 ? 140 : 60;
						p[y * 640 + x] = static_cast<unsigned char>(base + (state >> 27));
					}
				out.push_back(std::move(frame));
			}
			return out;
		}();
		return list;
	}

	std::string benchPath()
	{
		const char* folder = std::getenv("QUELLMAR_BENCH_DIR");
		return std::string(folder ? folder : "/var/tmp") + "/frame_exporter_bench_" + std::to_string(::getpid()) + ".bin";
	}

	void BM_BackgroundFrameExporter(benchmark::State& state)
	{
		const bool compress = state.range(0) != 0;
		const std::string path = benchPath();
		const auto& list = frames();
		for (auto _ : state)
		{
			BackgroundFrameExporter exporter;
			exporter.initializeFile(nullptr, path, compress);
			for (int i = 0; i < kFrames; ++i)
				exporter.addFrame(list[static_cast<std::size_t>(i) % list.size()].get());
			exporter.finalizeFile();   // drains, writes the table, syncs and closes
		}
		std::remove(path.c_str());
		state.SetItemsProcessed(state.iterations() * kFrames);
		state.SetBytesProcessed(state.iterations() * kFrames * 640 * 480);
		state.SetLabel(compress ? "zlib" : "plain");
	}
	BENCHMARK(BM_BackgroundFrameExporter)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

	void BM_PlainFwriteLoop(benchmark::State& state)
	{
		const std::string path = benchPath();
		const auto& list = frames();
		unsigned char header[FrameFileFormat::kRecordHeaderSize] = {};
		for (auto _ : state)
		{
			std::FILE* file = std::fopen(path.c_str(), "wb");
			std::fwrite(header, 1, FrameFileFormat::kFileHeaderSize, file);
			for (int i = 0; i < kFrames; ++i)
			{
				std::fwrite(header, 1, sizeof header, file);
				std::fwrite(list[static_cast<std::size_t>(i) % list.size()]->data(), 1, 640 * 480, file);
			}
			std::fflush(file);
			::fdatasync(::fileno(file));
			std::fclose(file);
		}
		std::remove(path.c_str());
		state.SetItemsProcessed(state.iterations() * kFrames);
		state.SetBytesProcessed(state.iterations() * kFrames * 640 * 480);
	}
	BENCHMARK(BM_PlainFwriteLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
}
