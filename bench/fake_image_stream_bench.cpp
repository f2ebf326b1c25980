// Frames per second of the simulated image stream at 640 x 480, unsigned 8-bit, one channel, with
// the frame rate set to 1000: the test pattern drawn on the GPU and on the CPU, each frame made by
// the stream's own `doWork` (clone, draw the next pattern, emit) and by the running stream on its
// worker thread. Baseline: the same pattern computed by a plain loop over a byte buffer, plus the
// copy of the frame; and the same with each sphere computed over its bounding box only. The
// pattern's drawing alone (GPU waited for, or CPU) separates its cost from the stream's copying
// and emitting, and from the scheduling of the stream's and the driver's threads.
#include "host/gl/Context.h"
#include "host/gl/ContextManager.h"
#include "host/gl/GL.h"
#include "host/image/GlImage.h"
#include "host/image/SharedImage.h"
#include "host/math/GpuEvaluator.h"
#include "simulated/FakeImageStream.h"
#include "simulated/TestFramePattern.h"
#include "stream/StreamData.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace Quellmar;

namespace
{
	constexpr int frameWidth = 640;
	constexpr int frameHeight = 480;

	class ProbeStream : public FakeImageStream
	{
	public:
		ProbeStream()
			: FakeImageStream(frameWidth, frameHeight, 1, 1)
		{
		}
		~ProbeStream() override { closeForDestruction(); }
		WorkResult work() { return doWork(); }
	};

	/// One frame at a time through `doWork` on the benchmark thread (which has a context).
	void BM_FakeImageStreamDoWork(benchmark::State& state)
	{
		const bool gpu = state.range(0) != 0;
		auto context = GL::ContextManager::get().createContext();
		if (!context)
		{
			state.SkipWithError("no OpenGL context");
			return;
		}
		ImageMath::GpuEvaluator::setEnabled(gpu);
		{
			ProbeStream stream;
			stream.fps = 1000.0;
			std::atomic<std::int64_t> frames{0};
			auto connection = stream.signalNewData.connect([&](std::shared_ptr<const StreamData>) { ++frames; });
			for (auto _ : state)
				benchmark::DoNotOptimize(stream.work());
			connection->disconnect();
			state.counters["fps"] = benchmark::Counter(static_cast<double>(frames.load()), benchmark::Counter::kIsRate);
		}
		ImageMath::GpuEvaluator::setEnabled(true);
		state.SetLabel(gpu ? "GPU" : "CPU");
	}
	BENCHMARK(BM_FakeImageStreamDoWork)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

	/// The running stream: frames emitted by its worker during two seconds.
	void BM_FakeImageStreamRunning(benchmark::State& state)
	{
		const bool gpu = state.range(0) != 0;
		ImageMath::GpuEvaluator::setEnabled(gpu);
		double rate = 0.0;
		for (auto _ : state)
		{
			FakeImageStream stream(frameWidth, frameHeight, 1, 1);
			stream.fps = 1000.0;
			std::atomic<std::int64_t> frames{0};
			auto connection = stream.signalNewData.connect([&](std::shared_ptr<const StreamData>) { ++frames; });
			if (!stream.start())
			{
				state.SkipWithError("the stream did not start");
				break;
			}
			const auto begin = std::chrono::steady_clock::now();
			const std::int64_t first = frames.load();
			std::this_thread::sleep_for(std::chrono::seconds(2));
			const std::int64_t last = frames.load();
			const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
			// The frames are counted: a refused stop changes no figure, and the destruction closes it anyway.
			(void)stream.stopAsync().get();
			connection->disconnect();
			rate = static_cast<double>(last - first) / seconds;
			state.SetIterationTime(seconds);
		}
		ImageMath::GpuEvaluator::setEnabled(true);
		state.counters["fps"] = rate;
		state.SetLabel(gpu ? "GPU" : "CPU");
	}
	BENCHMARK(BM_FakeImageStreamRunning)->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

	/// The test pattern alone drawn into one 640 x 480 working image (an OpenGL image, as the
	/// stream's): on the GPU, waited for to the end of every frame; or on the CPU, into the image's
	/// memory copy.
	void BM_PatternDraw(benchmark::State& state)
	{
		const bool gpu = state.range(0) != 0;
		auto context = GL::ContextManager::get().createContext();
		if (!context)
		{
			state.SkipWithError("no OpenGL context");
			return;
		}
		ImageMath::GpuEvaluator::setEnabled(gpu);
		{
			ImageDescriptor d(PixelTypes::UByte, frameWidth, frameHeight, 1, 1);
			d.setSpacing(1.0, 1.0, 1.0, false);
			const std::vector<std::shared_ptr<SharedImage>> images{std::make_shared<SharedImage>(GlImage(d))};
			unsigned counter = 0;
			for (auto _ : state)
			{
				counter = (counter + 1) % 360u;
				TestFramePattern::draw(images, d, counter);
				if (gpu)
					GL::finish();
				benchmark::ClobberMemory();
			}
			// Drawn where asked: the GPU path leaves the image without a memory copy.
			if (gpu == images.front()->hasMem())
				state.SkipWithError(gpu ? "the GPU path declined" : "the CPU path drew on the GPU");
		}
		ImageMath::GpuEvaluator::setEnabled(true);
		state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
		state.SetLabel(gpu ? "GPU" : "CPU");
	}
	BENCHMARK(BM_PatternDraw)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

	/// Baseline: grid and five spheres computed directly into a byte buffer, then copied, per frame.
	void BM_PatternPlainLoop(benchmark::State& state)
	{
		const ImageDescriptor d(PixelTypes::UByte, frameWidth, frameHeight, 1, 1);
		std::vector<std::uint8_t> image(static_cast<std::size_t>(frameWidth) * frameHeight);
		std::vector<std::uint8_t> frame(image.size());
		const double cell = TestFramePattern::cellSize(d);
		unsigned counter = 0;
		for (auto _ : state)
		{
			std::memcpy(frame.data(), image.data(), image.size());
			counter = (counter + 1) % 360u;
			const std::vector<TestFramePattern::Sphere> spheres = TestFramePattern::spheres(d, counter, 0);
			for (int y = 0; y < frameHeight; ++y)
				for (int x = 0; x < frameWidth; ++x)
				{
					const int bits = (x / cell - std::trunc(x / cell) > 0.5) + (y / cell - std::trunc(y / cell) > 0.5);
					double value = std::round(bits * 30.000000000000004);
					for (const TestFramePattern::Sphere& s : spheres)
					{
						const double dx = x - s.centre[0], dy = y - s.centre[1], dz = 0 - s.centre[2];
						const double d2 = (dx * dx + dy * dy) + dz * dz;
						const double r2 = s.radius * s.radius;
						value = static_cast<double>(static_cast<std::int64_t>(std::round(value + 0.7 * (d2 < r2 ? (d2 / r2) * 100.0 + 155.0 : 0.0))) & 0xff);
					}
					image[static_cast<std::size_t>(y) * frameWidth + x] = static_cast<std::uint8_t>(value);
				}
			benchmark::DoNotOptimize(frame.data());
			benchmark::ClobberMemory();
		}
		state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
	}
	BENCHMARK(BM_PatternPlainLoop)->UseRealTime()->Unit(benchmark::kMillisecond);

	/// Baseline in its best form: the grid, then each sphere added over its bounding box only,
	/// into a byte buffer, then copied, per frame.
	void BM_PatternPlainLoopBoxes(benchmark::State& state)
	{
		const ImageDescriptor d(PixelTypes::UByte, frameWidth, frameHeight, 1, 1);
		std::vector<std::uint8_t> image(static_cast<std::size_t>(frameWidth) * frameHeight);
		std::vector<std::uint8_t> frame(image.size());
		const double cell = TestFramePattern::cellSize(d);
		unsigned counter = 0;
		for (auto _ : state)
		{
			std::memcpy(frame.data(), image.data(), image.size());
			counter = (counter + 1) % 360u;
			const std::vector<TestFramePattern::Sphere> spheres = TestFramePattern::spheres(d, counter, 0);
			for (int y = 0; y < frameHeight; ++y)
				for (int x = 0; x < frameWidth; ++x)
				{
					const int bits = (x / cell - std::trunc(x / cell) > 0.5) + (y / cell - std::trunc(y / cell) > 0.5);
					image[static_cast<std::size_t>(y) * frameWidth + x] = static_cast<std::uint8_t>(std::round(bits * 30.000000000000004));
				}
			for (const TestFramePattern::Sphere& s : spheres)
			{
				const auto range = [&](double c, int extent, int& first, int& last) {
					first = static_cast<int>(std::clamp(std::floor(c - s.radius) - 1.0, 0.0, static_cast<double>(extent)));
					last = static_cast<int>(std::clamp(std::ceil(c + s.radius) + 2.0, 0.0, static_cast<double>(extent)));
				};
				int x0, x1, y0, y1;
				range(s.centre[0], frameWidth, x0, x1);
				range(s.centre[1], frameHeight, y0, y1);
				const double r2 = s.radius * s.radius;
				for (int y = y0; y < y1; ++y)
					for (int x = x0; x < x1; ++x)
					{
						const double dx = x - s.centre[0], dy = y - s.centre[1], dz = 0 - s.centre[2];
						const double d2 = (dx * dx + dy * dy) + dz * dz;
						std::uint8_t& element = image[static_cast<std::size_t>(y) * frameWidth + x];
						element = static_cast<std::uint8_t>(static_cast<std::int64_t>(std::round(element + 0.7 * (d2 < r2 ? (d2 / r2) * 100.0 + 155.0 : 0.0))) & 0xff);
					}
			}
			benchmark::DoNotOptimize(frame.data());
			benchmark::ClobberMemory();
		}
		state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
	}
	BENCHMARK(BM_PatternPlainLoopBoxes)->UseRealTime()->Unit(benchmark::kMillisecond);
}
