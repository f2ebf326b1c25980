// What a parameter change costs: setting a registered parameter, which announces itself on its
// owner's `signalParametersChanged` to one connected panel, against the same change of a
// parameter without an owner (no announcement at all) in the same run. The "WithSecondThread"
// variant runs while another thread exists, where locks and reference counts are atomic.
#include "host/core/Configurable.h"
#include "host/core/Parameter.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

using namespace Quellmar;

namespace
{
	struct Owner : Configurable
	{
		Parameter<int> level{"level", 0, this};
	};

	void BM_ParameterSetWithoutOwner(benchmark::State& state)
	{
		Parameter<int> level("level", 0);
		int value = 0;
		for (auto _ : state)
		{
			level.setValue(++value);
			benchmark::DoNotOptimize(level.value());
		}
	}

	void BM_ParameterSetAnnouncedToOnePanel(benchmark::State& state)
	{
		Owner owner;
		long long refreshes = 0;
		auto panel = owner.signalParametersChanged.connect([&refreshes] { ++refreshes; });
		int value = 0;
		for (auto _ : state)
		{
			owner.level.setValue(++value);
			benchmark::DoNotOptimize(refreshes);
		}
		panel->disconnect();
	}

	template <void (*Run)(benchmark::State&)>
	void BM_WithSecondThread(benchmark::State& state)
	{
		std::atomic<bool> done{false};
		std::thread idle([&done] {
			while (!done.load())
				std::this_thread::yield();
		});
		Run(state);
		done.store(true);
		idle.join();
	}
}

BENCHMARK(BM_ParameterSetWithoutOwner);
BENCHMARK(BM_ParameterSetAnnouncedToOnePanel);
BENCHMARK_TEMPLATE(BM_WithSecondThread, BM_ParameterSetWithoutOwner);
BENCHMARK_TEMPLATE(BM_WithSecondThread, BM_ParameterSetAnnouncedToOnePanel);
