// Mirroring a 640 x 480 RGB 8-bit frame horizontally and vertically: the spacing-attached
// stream's per-frame path (a new output image, the flip, the spacing and the output frame,
// emitted to no one) and its flip alone, against OpenCV's cv::flip on the same buffer, into a
// destination made once and into a new one per frame (as the stream makes one per frame).

#include "host/image/SharedImage.h"
#include "host/image/TypedImage.h"
#include "processing/SpacingAttachedImageStream.h"
#include "stream/ImageStream.h"
#include "stream/ImageStreamData.h"
#include "support/PassiveStream.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace
{
	using namespace Quellmar;

	constexpr int kWidth = 640;
	constexpr int kHeight = 480;
	constexpr int kChannels = 3;

	class BenchSource : public Test::PassiveStream<ImageStream>
	{
	public:
		BenchSource()
			: PassiveStream("Bench")
		{
		}
	};

	std::shared_ptr<SharedImage> rgbFrame()
	{
		auto mem = TypedImage<std::uint8_t>::create(kWidth, kHeight, 1, kChannels, nullptr);
		for (int i = 0; i < kWidth * kHeight * kChannels; ++i)
			mem->pointer()[i] = static_cast<std::uint8_t>(i * 7 + i / 640);
		return std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(mem)));
	}

	void setBytes(benchmark::State& state)
	{
		state.SetItemsProcessed(state.iterations());
		state.SetBytesProcessed(state.iterations() * kWidth * kHeight * kChannels);
	}

	void BM_AttachedStreamFrame(benchmark::State& state)
	{
		BenchSource source;
		SpacingAttachedImageStream stream(&source);
		stream.setFlipX(true);
		stream.setFlipY(true);
		if (!stream.startAsync().get())
		{
			state.SkipWithError("the spacing-attached stream did not start");
			return;
		}
		auto frame = std::make_shared<ImageStreamData>(&source, std::shared_ptr<const SharedImage>(rgbFrame()));
		// A frame's memory copy is made before the loop, as the producer's would be.
		frame->images().front()->mem();
		for (auto _ : state)
			stream.onStreamData(frame);
		// The frames are handled: a refused close changes no figure, and the destructions close both anyway.
		(void)stream.closeAsync().get();
		(void)source.closeAsync().get();
		setBytes(state);
	}

	void BM_AttachedStreamFlipOnly(benchmark::State& state)
	{
		std::vector<unsigned char> in(static_cast<std::size_t>(kWidth) * kHeight * kChannels);
		for (std::size_t i = 0; i < in.size(); ++i)
			in[i] = static_cast<unsigned char>(i * 7);
		std::vector<unsigned char> out(in.size());
		for (auto _ : state)
		{
			SpacingAttachedImageStream::flipBytes(in.data(), out.data(), kWidth, kHeight, kChannels, true, true);
			benchmark::DoNotOptimize(out.data());
			benchmark::ClobberMemory();
		}
		setBytes(state);
	}

	void BM_OpenCvFlip(benchmark::State& state)
	{
		std::vector<unsigned char> in(static_cast<std::size_t>(kWidth) * kHeight * kChannels);
		for (std::size_t i = 0; i < in.size(); ++i)
			in[i] = static_cast<unsigned char>(i * 7);
		const cv::Mat src(kHeight, kWidth, CV_8UC3, in.data());
		cv::Mat dst(kHeight, kWidth, CV_8UC3);
		for (auto _ : state)
		{
			cv::flip(src, dst, -1);
			benchmark::DoNotOptimize(dst.data);
			benchmark::ClobberMemory();
		}
		setBytes(state);
	}

	void BM_OpenCvFlipNewDestination(benchmark::State& state)
	{
		std::vector<unsigned char> in(static_cast<std::size_t>(kWidth) * kHeight * kChannels);
		for (std::size_t i = 0; i < in.size(); ++i)
			in[i] = static_cast<unsigned char>(i * 7);
		const cv::Mat src(kHeight, kWidth, CV_8UC3, in.data());
		for (auto _ : state)
		{
			cv::Mat dst;
			cv::flip(src, dst, -1);
			benchmark::DoNotOptimize(dst.data);
		}
		setBytes(state);
	}
}

BENCHMARK(BM_AttachedStreamFrame);
BENCHMARK(BM_AttachedStreamFlipOnly);
BENCHMARK(BM_OpenCvFlip);
BENCHMARK(BM_OpenCvFlipNewDestination);
