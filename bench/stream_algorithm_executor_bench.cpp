// Frames per second of 640 x 480 unsigned 8-bit frames through the stream algorithm executor
// running the host's threshold, queued (processing on the executor's thread) and blocking
// (processing on the producer's thread), against the baseline: the threshold's `processImage`
// called directly in a slot on the producer. One producer emits a batch of frames per
// iteration; the queued variant's bound is the batch size, so no frame is dropped and the
// iteration ends when every result has been emitted.

#include "host/algorithm/FactoryRegistry.h"
#include "host/algorithm/ThresholdAlgorithm.h"
#include "host/core/SignalConnection.h"
#include "host/gui/HostControllerFactory.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TypedImage.h"
#include "processing/StreamAlgorithmExecutor.h"
#include "stream/ImageStream.h"
#include "stream/ImageStreamData.h"
#include "support/PassiveStream.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace
{
	using namespace Quellmar;

	constexpr int kBatch = 100;
	constexpr int kFramePool = 8;

	class BenchStream : public Test::PassiveStream<ImageStream>
	{
	public:
		BenchStream()
			: PassiveStream("Bench")
		{
		}
	};

	/// A few frames with a ramp, made up front: every variant measures the processing only.
	std::vector<std::shared_ptr<const StreamData>> makeFrames(ImageStream* stream)
	{
		std::vector<std::shared_ptr<const StreamData>> frames;
		for (int f = 0; f < kFramePool; ++f)
		{
			auto mem = TypedImage<std::uint8_t>::create(640, 480, 1, 1, nullptr);
			for (int i = 0; i < 640 * 480; ++i)
				mem->pointer()[i] = static_cast<std::uint8_t>(i + f);
			auto frame = std::make_shared<ImageStreamData>(stream, std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(mem))));
			frames.push_back(frame);
		}
		return frames;
	}

	/// Counts results and wakes the producer when a batch is through.
	struct Results
	{
		std::mutex mutex;
		std::condition_variable done;
		std::int64_t count = 0;

		void add()
		{
			{
				std::lock_guard<std::mutex> lock(mutex);
				++count;
			}
			done.notify_all();
		}
		void waitFor(std::int64_t target)
		{
			std::unique_lock<std::mutex> lock(mutex);
			done.wait(lock, [&] { return count >= target; });
		}
	};

	void runExecutor(benchmark::State& state, bool blocking)
	{
		registerHostFactories(FactoryRegistry::get());
		BenchStream stream;
		const auto frames = makeFrames(&stream);
		StreamAlgorithmExecutor executor(&stream);
		executor.forceBlocking = blocking;
		executor.queueSize = kBatch;
		executor.setStreamAlgorithmName("Threshold");
		Results results;
		auto output = executor.outputStream()->signalNewData.connect([&](std::shared_ptr<const StreamData>) { results.add(); });

		// The first frame creates the algorithm.
		stream.signalNewData.emitSignal(frames[0]);
		results.waitFor(1);
		std::int64_t target = 1;
		for (auto _ : state)
		{
			for (int i = 0; i < kBatch; ++i)
				stream.signalNewData.emitSignal(frames[static_cast<std::size_t>(i % kFramePool)]);
			target += kBatch;
			results.waitFor(target);
		}
		output->disconnect();
		state.SetItemsProcessed(state.iterations() * kBatch);
		state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
		state.counters["dropped"] = static_cast<double>(executor.droppedFrames());
	}

	void BM_ExecutorQueued(benchmark::State& state) { runExecutor(state, false); }
	void BM_ExecutorBlocking(benchmark::State& state) { runExecutor(state, true); }

	/// The baseline: the threshold's `processImage` in a slot on the producer.
	void BM_ProcessImageInSlot(benchmark::State& state)
	{
		BenchStream stream;
		const auto frames = makeFrames(&stream);
		ThresholdAlgorithm threshold;
		threshold.setSequentialMode(true);
		std::int64_t results = 0;
		auto slot = stream.signalNewData.connect([&](std::shared_ptr<const StreamData> data) {
			const auto* frame = static_cast<const ImageStreamData*>(data.get());
			for (const auto& image : frame->images())
			{
				auto result = threshold.processImage(const_cast<SharedImage*>(image.get()), frame->ElementwiseDataComponentData::components(0));
				results += result.first ? 1 : 0;
			}
		});
		for (auto _ : state)
		{
			for (int i = 0; i < kBatch; ++i)
				stream.signalNewData.emitSignal(frames[static_cast<std::size_t>(i % kFramePool)]);
		}
		benchmark::DoNotOptimize(results);
		slot->disconnect();
		state.SetItemsProcessed(state.iterations() * kBatch);
		state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
	}
}

BENCHMARK(BM_ProcessImageInSlot)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExecutorBlocking)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExecutorQueued)->Unit(benchmark::kMillisecond)->UseRealTime();
