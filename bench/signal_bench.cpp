// Emission cost of a thread-safe signal against the simplest direct means of calling
// the same slots: a std::vector of std::function walked in order.
#include "host/core/Signal.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>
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
	/// under the same machine load: counter "ratio" = signal time / baseline time.
	void BM_SignalOverBaselineRatio(benchmark::State& state)
	{
		using Clock = std::chrono::steady_clock;
		constexpr int batch = 1000;
		Slots slots(static_cast<int>(state.range(0)));
		FrameSignal signal;
		connectAll(signal, slots);
		const Frame frame = std::make_shared<const int>(1);
		Clock::duration signalTime{}, baselineTime{};
		for (auto _ : state)
		{
			auto t0 = Clock::now();
			for (int i = 0; i < batch; ++i)
				signal.emitSignal(frame);
			auto t1 = Clock::now();
			for (int i = 0; i < batch; ++i)
				emitBaseline(slots.functions, frame);
			auto t2 = Clock::now();
			signalTime += t1 - t0;
			baselineTime += t2 - t1;
		}
		benchmark::DoNotOptimize(slots.sum);
		const double emissions = static_cast<double>(state.iterations()) * batch;
		const double signalNs = std::chrono::duration<double, std::nano>(signalTime).count() / emissions;
		const double baselineNs = std::chrono::duration<double, std::nano>(baselineTime).count() / emissions;
		state.counters["signal_ns"] = signalNs;
		state.counters["baseline_ns"] = baselineNs;
		state.counters["ratio"] = baselineNs > 0 ? signalNs / baselineNs : 0.0;
	}
}

BENCHMARK(BM_SignalEmit)->Arg(1)->Arg(8);
BENCHMARK(BM_VectorOfFunctions)->Arg(1)->Arg(8);
BENCHMARK(BM_SignalOverBaselineRatio)->Arg(1)->Arg(8);
