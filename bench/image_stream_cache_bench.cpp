// Frames per second that one producer thread pushes through the image stream cache to a GUI
// consumer (640 x 480 RGB8), against a bare mutex-guarded latest-frame slot doing the same
// hand-over. "frames/s" is the producer's rate, "gui_fps" the rate of frames the GUI thread took.
// The two ratio benchmarks time the producer's side alone against a mutex-guarded slot store.

#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TypedImage.h"
#include "processing/ImageStreamCache.h"
#include "stream/ImageStream.h"
#include "stream/ImageStreamData.h"
#include "support/PassiveStream.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
	using namespace Quellmar;

	constexpr int kFramesPerIteration = 2000;
	constexpr int kFramePool = 8;

	void ensureApplication()
	{
		if (QCoreApplication::instance())
			return;
		static int argc = 1;
		static char name[] = "image_stream_cache_bench";
		static char* argv[] = {name, nullptr};
		new QCoreApplication(argc, argv);   // lives until the process ends
	}

	class BenchStream : public Test::PassiveStream<ImageStream>
	{
	public:
		BenchStream()
			: PassiveStream("Bench")
		{
		}
	};

	std::shared_ptr<SharedImage> makeImage(int value)
	{
		auto mem = TypedImage<std::uint8_t>::create(640, 480, 1, 3, nullptr);
		mem->fill(static_cast<std::uint8_t>(value));
		return std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(mem)));
	}

	/// A few frames made up front, so that both variants measure the hand-over only.
	std::vector<std::shared_ptr<const StreamData>> makeFrames(ImageStream* stream)
	{
		std::vector<std::shared_ptr<const StreamData>> frames;
		for (int i = 0; i < kFramePool; ++i)
			frames.push_back(std::make_shared<ImageStreamData>(stream, makeImage(i)));
		return frames;
	}

	/// The baseline's hand-over: the newest frame in a slot under a mutex.
	class LatestFrameSlot
	{
	public:
		void store(const std::shared_ptr<const StreamData>& frame)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_frame = frame;
		}

		/// Moves shallow clones of the images of a frame stored since the last call into image 0
		/// of `display`; false when none was stored.
		bool takeInto(SharedImageSet& display)
		{
			std::shared_ptr<const StreamData> frame;
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				frame.swap(m_frame);
			}
			if (!frame)
				return false;
			auto images = static_cast<const ImageStreamData&>(*frame).images();
			*display.get(0) = std::move(*images[0]->clone(SharedImage::ShallowCopy));
			return true;
		}

	private:
		std::mutex m_mutex;
		std::shared_ptr<const StreamData> m_frame;
	};

	/// Counters of the ratio benchmarks: time per hand-over of the cache and of the slot, and their ratio.
	void setRatioCounters(benchmark::State& state, std::chrono::steady_clock::duration cacheTime,
		std::chrono::steady_clock::duration slotTime, double handOvers)
	{
		const double cacheNs = std::chrono::duration<double, std::nano>(cacheTime).count() / handOvers;
		const double slotNs = std::chrono::duration<double, std::nano>(slotTime).count() / handOvers;
		state.counters["cache_ns"] = cacheNs;
		state.counters["slot_ns"] = slotNs;
		state.counters["ratio"] = slotNs > 0 ? cacheNs / slotNs : 0.0;
	}

	void BM_ImageStreamCacheToGui(benchmark::State& state)
	{
		ensureApplication();
		ImageStreamCache cache;
		BenchStream stream;
		const auto frames = makeFrames(&stream);
		StreamSharedImageSet handle = cache.image(&stream);
		std::int64_t taken = 0;
		QObject::connect(&cache, &ImageStreamCache::updateRequested, [&] { ++taken; });

		std::int64_t pushed = 0;
		for (auto _ : state)
		{
			std::atomic<bool> done{false};
			std::thread producer([&] {
				for (int i = 0; i < kFramesPerIteration; ++i)
					stream.signalNewData.emitSignal(frames[static_cast<size_t>(i % kFramePool)]);
				done = true;
			});
			while (!done.load())
				QCoreApplication::processEvents();
			producer.join();
			QCoreApplication::processEvents();
			pushed += kFramesPerIteration;
		}
		state.SetItemsProcessed(pushed);
		state.counters["gui_fps"] = benchmark::Counter(static_cast<double>(taken), benchmark::Counter::kIsRate);
	}
	BENCHMARK(BM_ImageStreamCacheToGui)->Unit(benchmark::kMillisecond)->UseRealTime();

	/// The baseline: the producer stores the newest frame in a slot under a mutex; the consumer
	/// polls the slot and moves shallow clones of a new frame's images into its own image set.
	void BM_MutexLatestFrameSlot(benchmark::State& state)
	{
		ensureApplication();
		BenchStream stream;
		const auto frames = makeFrames(&stream);
		SharedImageSet display;
		display.add(makeImage(0));

		LatestFrameSlot slot;
		std::int64_t taken = 0;
		auto take = [&] {
			if (slot.takeInto(display))
				++taken;
		};

		std::int64_t pushed = 0;
		for (auto _ : state)
		{
			std::atomic<bool> done{false};
			std::thread producer([&] {
				for (int i = 0; i < kFramesPerIteration; ++i)
					slot.store(frames[static_cast<size_t>(i % kFramePool)]);
				done = true;
			});
			while (!done.load())
				take();
			producer.join();
			take();
			pushed += kFramesPerIteration;
		}
		state.SetItemsProcessed(pushed);
		state.counters["gui_fps"] = benchmark::Counter(static_cast<double>(taken), benchmark::Counter::kIsRate);
	}
	BENCHMARK(BM_MutexLatestFrameSlot)->Unit(benchmark::kMillisecond)->UseRealTime();
}

namespace
{
	/// The producer's side alone, in one benchmark so that the ratio is taken under the same
	/// machine load: per round, the producer hands frames to the cache (its per-frame slot, called
	/// directly) while the GUI thread takes them over, then stores frames into a mutex-guarded slot
	/// while the GUI thread polls it. Counter "ratio" = cache hand-over / slot store, per frame, as
	/// timed on the producing thread.
	void BM_CacheHandOverOverMutexSwapRatio(benchmark::State& state)
	{
		using Clock = std::chrono::steady_clock;
		ensureApplication();
		ImageStreamCache cache;
		BenchStream stream;
		const auto frames = makeFrames(&stream);
		StreamSharedImageSet handle = cache.image(&stream);

		SharedImageSet display;
		display.add(makeImage(0));
		LatestFrameSlot slot;
		auto take = [&] { slot.takeInto(display); };

		Clock::duration cacheTime{}, slotTime{};
		for (auto _ : state)
		{
			std::atomic<bool> done{false};
			std::thread cacheProducer([&] {
				const auto t0 = Clock::now();
				for (int i = 0; i < kFramesPerIteration; ++i)
					cache.onNewStreamData(frames[static_cast<size_t>(i % kFramePool)]);
				cacheTime += Clock::now() - t0;
				done = true;
			});
			while (!done.load())
				QCoreApplication::processEvents();
			cacheProducer.join();
			QCoreApplication::processEvents();

			done = false;
			std::thread slotProducer([&] {
				const auto t0 = Clock::now();
				for (int i = 0; i < kFramesPerIteration; ++i)
					slot.store(frames[static_cast<size_t>(i % kFramePool)]);
				slotTime += Clock::now() - t0;
				done = true;
			});
			while (!done.load())
				take();
			slotProducer.join();
			take();
		}
		setRatioCounters(state, cacheTime, slotTime, static_cast<double>(state.iterations()) * kFramesPerIteration);
	}
	BENCHMARK(BM_CacheHandOverOverMutexSwapRatio)->Unit(benchmark::kMillisecond)->UseRealTime();
}

namespace
{
	/// The producer's fixed cost alone: no consumer takes frames, so after the first frame a notice
	/// is always on its way and every further hand-over only replaces the pending frame. Counter
	/// "ratio" = cache hand-over / mutex-guarded slot store, interleaved in batches.
	void BM_CacheHandOverWithoutConsumerRatio(benchmark::State& state)
	{
		using Clock = std::chrono::steady_clock;
		constexpr int batch = 1000;
		ensureApplication();
		ImageStreamCache cache;
		BenchStream stream;
		const auto frames = makeFrames(&stream);
		StreamSharedImageSet handle = cache.image(&stream);
		LatestFrameSlot slot;

		// Produced on another thread, as producers do (on the cache's own thread the notice would
		// be handled at once); this thread handles no events meanwhile.
		Clock::duration cacheTime{}, slotTime{};
		for (auto _ : state)
		{
			std::thread producer([&] {
				const auto t0 = Clock::now();
				for (int i = 0; i < batch; ++i)
					cache.onNewStreamData(frames[static_cast<size_t>(i % kFramePool)]);
				const auto t1 = Clock::now();
				for (int i = 0; i < batch; ++i)
					slot.store(frames[static_cast<size_t>(i % kFramePool)]);
				const auto t2 = Clock::now();
				cacheTime += t1 - t0;
				slotTime += t2 - t1;
			});
			producer.join();
		}
		QCoreApplication::processEvents();
		setRatioCounters(state, cacheTime, slotTime, static_cast<double>(state.iterations()) * batch);
	}
	BENCHMARK(BM_CacheHandOverWithoutConsumerRatio);
}
