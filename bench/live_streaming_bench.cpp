// Time the live-streaming server spends on the producer's thread per frame: `onStreamData` with a
// 640 x 480 RGB frame in memory while streaming (the mpeg4 encoder busy on its own thread, so most
// frames replace a waiting one), against the baseline of a plain clone of the same image, which is
// the one copy the feeding is allowed to cost. The ratio (live / clone) is the result.

#include "host/core/Log.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "simulated/FakeImageStream.h"
#include "stream/ImageStreamData.h"
#include "video/LiveStreamingAlgorithm.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

using namespace Quellmar;

namespace
{
	std::shared_ptr<SharedImage> frameImage()
	{
		auto image = MemImage::create(ImageDescriptor(PixelTypes::UByte, 640, 480, 1, 3));
		auto* bytes = static_cast<std::uint8_t*>(image->data());
		for (std::size_t i = 0; i < 640u * 480u * 3u; ++i)
			bytes[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 9));
		return std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(image)));
	}

	void BM_OnStreamDataWhileStreaming(benchmark::State& state)
	{
		Log::setGlobalLevel(Log::Error);
		FakeImageStream stream(8, 8, 1, 3);
		LiveStreamingAlgorithm algorithm(stream);
		algorithm.setEncoderId(VideoEncoder::Mpeg4);
		if (!algorithm.startStreaming())
		{
			state.SkipWithError("the encoder did not start");
			return;
		}
		auto frame = std::make_shared<const ImageStreamData>(&stream, std::shared_ptr<const SharedImage>(frameImage()));
		for (auto _ : state)
			algorithm.onStreamData(frame);
		algorithm.stopStreaming();
		state.SetItemsProcessed(state.iterations());
	}
	BENCHMARK(BM_OnStreamDataWhileStreaming)->Unit(benchmark::kMicrosecond)->UseRealTime();

	void BM_PlainClone(benchmark::State& state)
	{
		auto image = frameImage();
		const MemImage* mem = image->mem();
		for (auto _ : state)
		{
			auto copy = mem->clone();
			benchmark::DoNotOptimize(copy.get());
		}
		state.SetItemsProcessed(state.iterations());
	}
	BENCHMARK(BM_PlainClone)->Unit(benchmark::kMicrosecond)->UseRealTime();
}
