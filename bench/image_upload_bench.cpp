// Upload of one 640 x 480 RGB 8-bit frame into an OpenGL texture plus its read-back, against
// copying the same bytes twice with memcpy (the least a CPU-side copy in and out would cost).

#include "host/gl/ContextManager.h"
#include "host/image/GlImage.h"
#include "host/image/SharedImage.h"
#include "host/image/TypedImage.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

using namespace Quellmar;

namespace
{
	// Times a frame's round trip three ways: two plain memory copies, a direct texture upload and
	// download, and the shared image's switch between OpenGL and memory. Each benchmark starts
	// from the same generated bytes and counts both directions as processed, so the throughputs
	// compare directly. The two OpenGL variants need a current context first and end with an error
	// where none can be made.
	const ImageDescriptor g_frame(PixelTypes::UByte, 640, 480, 1, 3);

	std::vector<std::uint8_t> frameBytes()
	{
		std::vector<std::uint8_t> bytes(g_frame.byteSize());
		// Since 31 is odd, the values run through all 256 bytes before repeating: 7, 38, 69 and so
		// on, with index 9 giving 286, stored as 30.
		for (std::size_t i = 0; i < bytes.size(); ++i)
			bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
		return bytes;
	}

	void BM_MemcpyInAndOut(benchmark::State& state)
	{
		const auto source = frameBytes();
		std::vector<std::uint8_t> staging(source.size());
		std::vector<std::uint8_t> back(source.size());
		for (auto _ : state)
		{
			std::memcpy(staging.data(), source.data(), source.size());
			// Makes the staging write count as observed, so the compiler cannot drop the
			// intermediate copy.
			benchmark::ClobberMemory();
			std::memcpy(back.data(), staging.data(), staging.size());
			benchmark::DoNotOptimize(back.data());
		}
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(2 * source.size()));
	}
	BENCHMARK(BM_MemcpyInAndOut);

	void BM_GlImageUploadAndReadBack(benchmark::State& state)
	{
		// Declared before the image, so the context is destroyed after it.
		auto context = GL::ContextManager::get().createContext();
		if (!context)
		{
			state.SkipWithError("OpenGL is not available");
			return;
		}
		const auto source = frameBytes();
		std::vector<std::uint8_t> back(source.size());
		GlImage image(g_frame);
		for (auto _ : state)
		{
			image.upload(source.data());
			image.download(back.data());
			benchmark::DoNotOptimize(back.data());
		}
		// Compared outside the timed loop; it covers the last iteration's read-back, as each pass
		// overwrites the buffer.
		if (back != source)
			state.SkipWithError("read-back differs from the upload");
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(2 * source.size()));
	}
	BENCHMARK(BM_GlImageUploadAndReadBack)->Unit(benchmark::kMicrosecond);

	/// The path frames take: a memory frame made exclusive to OpenGL, then read back to memory.
	void BM_SharedImageToGlAndBack(benchmark::State& state)
	{
		auto context = GL::ContextManager::get().createContext();
		if (!context)
		{
			state.SkipWithError("OpenGL is not available");
			return;
		}
		const auto source = frameBytes();
		for (auto _ : state)
		{
			// Wrapping the bytes and building the shared image happen inside the loop, so their
			// cost is part of the figure.
			std::shared_ptr<Image> mem(MemImage::create(g_frame, const_cast<std::uint8_t*>(source.data()), MemImage::View));
			SharedImage image(mem);
			// Giving OpenGL the only copy first forces the next call to do a real read-back.
			image.makeExclusive(Image::OpenGL);
			image.makeExclusive(Image::Memory);
			benchmark::DoNotOptimize(image.mem());
		}
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(2 * source.size()));
	}
	BENCHMARK(BM_SharedImageToGlAndBack)->Unit(benchmark::kMicrosecond);
}
