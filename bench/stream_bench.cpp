// Stream core benchmarks, each against the simplest direct means in the same run:
//  - delivering records from a worker's doWork to one connected slot, vs calling the slot directly;
//  - lateness and CPU time of 1 ms sleeps with StreamUtils::preciseSleep, vs std::this_thread::sleep_for.
#include "stream/Stream.h"
#include "stream/StreamData.h"
#include "stream/StreamUtils.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <time.h>

using namespace Quellmar;

namespace
{
	constexpr int recordsPerRound = 100000;

	class BenchData : public StreamData
	{
	public:
		BenchData(Stream* stream, int value)
			: StreamData(stream)
			, value(value)
		{
		}
		std::unique_ptr<StreamData> clone() const override { return std::make_unique<BenchData>(*this); }
		int value;
	};

	/// What both variants deliver to: a slot that reads the record.
	struct Sink
	{
		std::int64_t sum = 0;
		void onData(const std::shared_ptr<const StreamData>& data)
		{
			sum += static_cast<const BenchData&>(*data).value + static_cast<std::int64_t>(data->timestampArrival() & 1);
		}
	};

	/// Emits one record per doWork call while a round lasts. Between rounds its doWork waits for
	/// the next round on a condition variable (at most 10 ms at a time, so that a stop request is
	/// seen), so that nothing of it runs while the direct variant is timed. The count of a round
	/// is the worker's own: the producer adds no atomic operation per record of its own.
	class ProducerStream : public Stream
	{
	public:
		ProducerStream()
			: Stream("Benchmark producer")
		{
		}
		~ProducerStream() override { closeForDestruction(); }

		Data::Kind kind() const override { return Data::Kind::Stream; }

		/// Hands the worker `count` records to deliver and waits until they are delivered.
		void deliver(int count)
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			m_delivered = false;
			m_quota = count;
			m_roundStarted.notify_one();
			m_done.wait(lock, [this] { return m_delivered; });
		}

	protected:
		bool openImpl() override { return true; }
		bool closeImpl() override { return true; }
		bool startImpl() override { return true; }
		bool stopImpl() override { return true; }

		WorkResult doWork() override
		{
			WorkResult result;
			result.keepWorking = true;
			if (m_left <= 0)
			{
				std::unique_lock<std::mutex> lock(m_mutex);
				if (!m_roundStarted.wait_for(lock, std::chrono::milliseconds(10), [this] { return m_quota > 0; }))
					return result;
				m_left = m_quota;
				m_quota = 0;
			}
			auto data = std::make_shared<BenchData>(this, m_left);
			data->setTimestampArrival(std::chrono::system_clock::now());
			if (!emitNewData(std::move(data)))
				return result;
			if (--m_left == 0)
			{
				std::lock_guard<std::mutex> lock(m_mutex);
				m_delivered = true;
				m_done.notify_all();
			}
			return result;
		}

	private:
		int m_left = 0; // worker thread only
		std::mutex m_mutex;
		std::condition_variable m_roundStarted;
		std::condition_variable m_done;
		int m_quota = 0;
		bool m_delivered = false;
	};

	void BM_WorkerDeliveryToSlot(benchmark::State& state)
	{
		ProducerStream stream;
		Sink sink;
		auto connection = stream.signalNewData.connect([&sink](std::shared_ptr<const StreamData> data) { sink.onData(data); });
		if (!stream.start())
		{
			state.SkipWithError("the stream did not start");
			return;
		}
		for (auto _ : state)
			stream.deliver(recordsPerRound);
		benchmark::DoNotOptimize(sink.sum);
		state.SetItemsProcessed(state.iterations() * recordsPerRound);
		state.counters["ns_per_record"] = benchmark::Counter(static_cast<double>(state.iterations() * recordsPerRound),
															 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
		connection->disconnect();
		// The figures are taken: a refused stop changes none, and the destruction closes it anyway.
		(void)stream.stopAsync().get();
	}
	BENCHMARK(BM_WorkerDeliveryToSlot)->Unit(benchmark::kMillisecond)->UseRealTime();

	void BM_DirectSlotCall(benchmark::State& state)
	{
		Sink sink;
		for (auto _ : state)
		{
			for (int left = recordsPerRound; left > 0; --left)
			{
				auto data = std::make_shared<BenchData>(nullptr, left);
				data->setTimestampArrival(std::chrono::system_clock::now());
				std::shared_ptr<const StreamData> record = std::move(data);
				sink.onData(record);
			}
		}
		benchmark::DoNotOptimize(sink.sum);
		state.SetItemsProcessed(state.iterations() * recordsPerRound);
		state.counters["ns_per_record"] = benchmark::Counter(static_cast<double>(state.iterations() * recordsPerRound),
															 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
	}
	BENCHMARK(BM_DirectSlotCall)->Unit(benchmark::kMillisecond)->UseRealTime();

	/// Both of the above in one benchmark, alternating per round, so that the ratio is taken under
	/// the same machine load: counter "ratio" = worker delivery time / direct call time per record.
	void BM_WorkerDeliveryOverDirectRatio(benchmark::State& state)
	{
		using Clock = std::chrono::steady_clock;
		ProducerStream stream;
		Sink sink;
		auto connection = stream.signalNewData.connect([&sink](std::shared_ptr<const StreamData> data) { sink.onData(data); });
		if (!stream.start())
		{
			state.SkipWithError("the stream did not start");
			return;
		}
		Sink direct;
		Clock::duration workerTime{}, directTime{};
		for (auto _ : state)
		{
			const auto t0 = Clock::now();
			stream.deliver(recordsPerRound);
			const auto t1 = Clock::now();
			for (int left = recordsPerRound; left > 0; --left)
			{
				auto data = std::make_shared<BenchData>(nullptr, left);
				data->setTimestampArrival(std::chrono::system_clock::now());
				std::shared_ptr<const StreamData> record = std::move(data);
				direct.onData(record);
			}
			const auto t2 = Clock::now();
			workerTime += t1 - t0;
			directTime += t2 - t1;
		}
		benchmark::DoNotOptimize(sink.sum);
		benchmark::DoNotOptimize(direct.sum);
		const double records = static_cast<double>(state.iterations()) * recordsPerRound;
		const double workerNs = std::chrono::duration<double, std::nano>(workerTime).count() / records;
		const double directNs = std::chrono::duration<double, std::nano>(directTime).count() / records;
		state.counters["worker_ns"] = workerNs;
		state.counters["direct_ns"] = directNs;
		state.counters["ratio"] = directNs > 0 ? workerNs / directNs : 0.0;
		connection->disconnect();
		// The figures are taken: a refused stop changes none, and the destruction closes it anyway.
		(void)stream.stopAsync().get();
	}
	BENCHMARK(BM_WorkerDeliveryOverDirectRatio)->Unit(benchmark::kMillisecond)->UseRealTime();

	/// Sleeps 1 ms per iteration and reports the median and 99th-percentile lateness in µs.
	template<typename SleepFunction>
	void measureLateness(benchmark::State& state, SleepFunction sleep)
	{
		const auto requested = std::chrono::milliseconds(1);
		std::vector<double> lateness;
		lateness.reserve(static_cast<size_t>(state.max_iterations));
		for (auto _ : state)
		{
			const auto begin = std::chrono::steady_clock::now();
			sleep(requested);
			const auto elapsed = std::chrono::steady_clock::now() - begin;
			lateness.push_back(std::chrono::duration<double, std::micro>(elapsed - requested).count());
		}
		if (lateness.empty())
			return;
		std::sort(lateness.begin(), lateness.end());
		auto at = [&](double q) { return lateness[std::min(lateness.size() - 1, static_cast<size_t>(q * static_cast<double>(lateness.size())))]; };
		state.counters["median_late_us"] = at(0.5);
		state.counters["p99_late_us"] = at(0.99);
		state.counters["max_late_us"] = lateness.back();
	}

	void BM_PreciseSleep1ms(benchmark::State& state)
	{
		measureLateness(state, [](std::chrono::nanoseconds d) { StreamUtils::preciseSleep(d); });
	}
	BENCHMARK(BM_PreciseSleep1ms)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

	void BM_SleepFor1ms(benchmark::State& state)
	{
		measureLateness(state, [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); });
	}
	BENCHMARK(BM_SleepFor1ms)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

	double threadCpuNs()
	{
		timespec t{};
		clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
		return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
	}

	/// CPU time of the sleeping thread per 1 ms sleep, preciseSleep against sleep_for, alternating
	/// sleep by sleep: counter "cpu_ratio" = preciseSleep's CPU / sleep_for's CPU; the lateness
	/// counters are preciseSleep's.
	void BM_PreciseSleepCpuOverSleepFor(benchmark::State& state)
	{
		const auto requested = std::chrono::milliseconds(1);
		std::vector<double> lateness;
		double preciseCpu = 0.0;
		double sleepForCpu = 0.0;
		for (auto _ : state)
		{
			const double c0 = threadCpuNs();
			const auto begin = std::chrono::steady_clock::now();
			StreamUtils::preciseSleep(requested);
			const auto elapsed = std::chrono::steady_clock::now() - begin;
			const double c1 = threadCpuNs();
			std::this_thread::sleep_for(requested);
			const double c2 = threadCpuNs();
			lateness.push_back(std::chrono::duration<double, std::micro>(elapsed - requested).count());
			preciseCpu += c1 - c0;
			sleepForCpu += c2 - c1;
		}
		if (lateness.empty())
			return;
		std::sort(lateness.begin(), lateness.end());
		const double sleeps = static_cast<double>(lateness.size());
		state.counters["median_late_us"] = lateness[lateness.size() / 2];
		state.counters["precise_cpu_us"] = preciseCpu / sleeps / 1000.0;
		state.counters["sleep_for_cpu_us"] = sleepForCpu / sleeps / 1000.0;
		state.counters["cpu_ratio"] = sleepForCpu > 0 ? preciseCpu / sleepForCpu : 0.0;
	}
	BENCHMARK(BM_PreciseSleepCpuOverSleepFor)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
}
