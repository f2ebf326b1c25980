// Callback lateness of the playback timer at 100 Hz against the simplest direct means of
// keeping the same schedule: a thread of its own in a plain sleep_until loop. Both report the
// median and the 99th percentile of (callback time - due time) in microseconds.
#include "host/core/PlaybackTimer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace Quellmar;

namespace
{
	using Clock = std::chrono::steady_clock;
	constexpr int kFrames = 300;              // 3 s at 100 Hz
	constexpr double kInterval = 0.01;

	// Takes the samples by value, so sorting leaves the caller's vector in frame order. At least
	// one sample is required, since size() - 1 and back() have no meaning on an empty vector.
	void report(benchmark::State& state, std::vector<double> lateness)
	{
		std::sort(lateness.begin(), lateness.end());
		// The rank is truncated, not interpolated: with 300 samples, q = 0.5 gives 149.5 and reads
		// index 149, and q = 0.99 gives 296.01 and reads index 296.
		const auto at = [&](double q) { return lateness[static_cast<std::size_t>(q * static_cast<double>(lateness.size() - 1))]; };
		state.counters["p50_us"] = at(0.5);
		state.counters["p99_us"] = at(0.99);
		state.counters["max_us"] = lateness.back();
	}

	void BM_PlaybackTimerLateness(benchmark::State& state)
	{
		std::vector<double> times;
		for (int i = 0; i < kFrames; ++i)
			times.push_back(i * kInterval);
		std::vector<double> lateness;
		for (auto _ : state)
		{
			lateness.assign(kFrames, 0.0);
			Threading::PlaybackTimer timer;
			std::mutex mutex;
			std::condition_variable done;
			int calls = 0;
			Clock::time_point begin;
			timer.setRangeTimestamps(times, true);
			timer.setCallback([&](int index) {
				// Read before the lock is taken, so waiting for the mutex does not count as
				// lateness.
				const auto now = Clock::now();
				const auto due = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(times[static_cast<std::size_t>(index)]));
				lateness[static_cast<std::size_t>(index)] = std::chrono::duration<double, std::micro>(now - due).count();
				std::lock_guard<std::mutex> lock(mutex);
				if (++calls == kFrames)
					done.notify_all();
			});
			// Set before start() because the callback computes its due times from it; whatever
			// start() costs before the first call therefore counts as lateness.
			begin = Clock::now();
			timer.start(0);
			std::unique_lock<std::mutex> lock(mutex);
			// The predicate covers a last callback that notifies before this wait begins. Seeing
			// the full count under the mutex also makes the lateness values written before each
			// increment visible here.
			done.wait(lock, [&] { return calls == kFrames; });
		}
		report(state, lateness);
	}

	void BM_SleepUntilLateness(benchmark::State& state)
	{
		std::vector<double> lateness;
		for (auto _ : state)
		{
			lateness.assign(kFrames, 0.0);
			const Clock::time_point begin = Clock::now();
			std::thread thread([&] {
				for (int i = 0; i < kFrames; ++i)
				{
					// Each due time is derived from begin, not from the previous wake-up, so one
					// late frame does not shift the later ones: frame 250 is due at 2.5 s
					// regardless.
					const auto due = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i * kInterval));
					std::this_thread::sleep_until(due);
					lateness[static_cast<std::size_t>(i)] = std::chrono::duration<double, std::micro>(Clock::now() - due).count();
				}
			});
			thread.join();
		}
		report(state, lateness);
	}
}

// One iteration already spans about 3 s, and lateness is refilled per iteration, so with more of
// them only the last would be reported.
BENCHMARK(BM_PlaybackTimerLateness)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SleepUntilLateness)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
