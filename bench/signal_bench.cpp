// Emission cost of a thread-safe signal against the simplest direct means of calling
// the same slots: a std::vector of std::function walked in order. The "multithreaded"
// variants run while a second thread exists, where locks and reference counts are atomic.
#include "host/core/Signal.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace Quellmar;

namespace
{
	using Frame = std::shared_ptr<const int>;
	using FrameSignal = SignalImpl<true, Frame>;

	struct Slots
	{
		explicit Slots(int count)
		{
			for (int i = 0; i < count; ++i)
				functions.emplace_back([this](Frame frame) { sum += *frame; });
		}
		std::vector<std::function<void(Frame)>> functions;
		long long sum = 0;
	};

	void connectAll(const FrameSignal& signal, const Slots& slots)
	{
		for (const auto& f : slots.functions)
			signal.connect(f);
	}

	void emitBaseline(const std::vector<std::function<void(Frame)>>& functions, const Frame& frame)
	{
		for (const auto& f : functions)
			f(frame);
	}

	/// The baseline with the one copy of the argument that an emission makes for itself (an
	/// emission takes its arguments by value, so that a slot that changes or releases what the
	/// caller passed cannot change what the later slots get).
	void emitBaselineOwnCopy(const std::vector<std::function<void(Frame)>>& functions, Frame frame)
	{
		for (const auto& f : functions)
			f(frame);
	}

	void BM_SignalEmit(benchmark::State& state)
	{
		Slots slots(static_cast<int>(state.range(0)));
		FrameSignal signal;
		connectAll(signal, slots);
		const Frame frame = std::make_shared<const int>(1);
		for (auto _ : state)
			signal.emitSignal(frame);
		benchmark::DoNotOptimize(slots.sum);
		state.SetItemsProcessed(state.iterations() * state.range(0));
	}

	void BM_VectorOfFunctions(benchmark::State& state)
	{
		Slots slots(static_cast<int>(state.range(0)));
		const Frame frame = std::make_shared<const int>(1);
		for (auto _ : state)
			emitBaseline(slots.functions, frame);
		benchmark::DoNotOptimize(slots.sum);
		state.SetItemsProcessed(state.iterations() * state.range(0));
	}

	/// Both in one benchmark, interleaved in batches, so that the ratio is measured
	/// under the same machine load: counter "ratio" = signal time / baseline time;
	/// "ratio_own_copy" is the signal against the baseline that also copies the argument once.
	void BM_SignalOverBaselineRatio(benchmark::State& state)
	{
		using Clock = std::chrono::steady_clock;
		constexpr int batch = 1000;
		Slots slots(static_cast<int>(state.range(0)));
		FrameSignal signal;
		connectAll(signal, slots);
		const Frame frame = std::make_shared<const int>(1);
		Clock::duration signalTime{}, baselineTime{}, ownCopyTime{};
		for (auto _ : state)
		{
			auto t0 = Clock::now();
			for (int i = 0; i < batch; ++i)
				signal.emitSignal(frame);
			auto t1 = Clock::now();
			for (int i = 0; i < batch; ++i)
				emitBaseline(slots.functions, frame);
			auto t2 = Clock::now();
			for (int i = 0; i < batch; ++i)
				emitBaselineOwnCopy(slots.functions, frame);
			auto t3 = Clock::now();
			signalTime += t1 - t0;
			baselineTime += t2 - t1;
			ownCopyTime += t3 - t2;
		}
		benchmark::DoNotOptimize(slots.sum);
		const double emissions = static_cast<double>(state.iterations()) * batch;
		const double signalNs = std::chrono::duration<double, std::nano>(signalTime).count() / emissions;
		const double baselineNs = std::chrono::duration<double, std::nano>(baselineTime).count() / emissions;
		state.counters["signal_ns"] = signalNs;
		state.counters["baseline_ns"] = baselineNs;
		const double ownCopyNs = std::chrono::duration<double, std::nano>(ownCopyTime).count() / emissions;
		state.counters["ratio"] = baselineNs > 0 ? signalNs / baselineNs : 0.0;
		state.counters["ratio_own_copy"] = ownCopyNs > 0 ? signalNs / ownCopyNs : 0.0;
	}
}

BENCHMARK(BM_SignalEmit)->Arg(1)->Arg(8);
BENCHMARK(BM_VectorOfFunctions)->Arg(1)->Arg(8);
BENCHMARK(BM_SignalOverBaselineRatio)->Arg(1)->Arg(8);

namespace
{
	/// The ratio with a second thread alive (parked on a condition until the benchmark ends).
	void BM_SignalOverBaselineRatioMultithreaded(benchmark::State& state)
	{
		std::mutex mutex;
		std::condition_variable wake;
		bool done = false;
		std::thread parked([&] {
			std::unique_lock<std::mutex> lock(mutex);
			wake.wait(lock, [&] { return done; });
		});
		BM_SignalOverBaselineRatio(state);
		{
			std::lock_guard<std::mutex> lock(mutex);
			done = true;
		}
		wake.notify_all();
		parked.join();
	}
}

BENCHMARK(BM_SignalOverBaselineRatioMultithreaded)->Arg(1)->Arg(8);

namespace
{
	/// One slot on a signal of the kinds the panels' algorithms emit on their own threads (the
	/// template matcher's similarity and selection, the latency test's peer notifications): the
	/// unsynchronised kind they had and the thread-safe kind they have, in the same run; with
	/// "second thread", while another thread is alive.
	template <bool threadSafe, typename... Args>
	void BM_OneSlotOfKind(benchmark::State& state)
	{
		std::mutex mutex;
		std::condition_variable wake;
		bool done = false;
		std::thread parked;
		if (state.range(0) != 0)
			parked = std::thread([&] {
				std::unique_lock<std::mutex> lock(mutex);
				wake.wait(lock, [&] { return done; });
			});
		SignalImpl<threadSafe, Args...> signal;
		long long calls = 0;
		signal.connect([&calls](Args...) { ++calls; });
		for (auto _ : state)
			signal.emitSignal(Args(1)...);
		benchmark::DoNotOptimize(calls);
		if (parked.joinable())
		{
			{
				std::lock_guard<std::mutex> lock(mutex);
				done = true;
			}
			wake.notify_all();
			parked.join();
		}
	}

	template <bool threadSafe>
	void BM_OneSlotOfKindNoArguments(benchmark::State& state)
	{
		BM_OneSlotOfKind<threadSafe>(state);
	}
}

BENCHMARK(BM_OneSlotOfKind<false, double>)->ArgName("second_thread")->Arg(0)->Arg(1);
BENCHMARK(BM_OneSlotOfKind<true, double>)->ArgName("second_thread")->Arg(0)->Arg(1);
BENCHMARK(BM_OneSlotOfKind<false, unsigned long>)->ArgName("second_thread")->Arg(0)->Arg(1);
BENCHMARK(BM_OneSlotOfKind<true, unsigned long>)->ArgName("second_thread")->Arg(0)->Arg(1);
BENCHMARK(BM_OneSlotOfKindNoArguments<false>)->ArgName("second_thread")->Arg(0)->Arg(1);
BENCHMARK(BM_OneSlotOfKindNoArguments<true>)->ArgName("second_thread")->Arg(0)->Arg(1);
