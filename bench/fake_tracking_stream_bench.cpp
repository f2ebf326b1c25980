// The simulated tracking stream at 1000 frames per second with 10 instruments (4 oscillating,
// 3 sweeping, 3 constant), all active:
// - running on its worker for two seconds: packets per second and the spacing of the packets'
//   device stamps and arrival stamps, against the requested 1000 / s and 1 ms; and the worker's
//   CPU time per frame (thread CPU clock read in the packet slot, scheduling waits included);
// - baseline: a plain thread that evaluates clones of the same devices, builds the same packet of
//   10 instruments and hands it to a callback at the same rate, waiting with
//   `std::this_thread::sleep_until` (cheapest) or with the precise sleep the stream uses;
// - one frame at a time on the benchmark thread: the stream's `doWork` against the plain
//   evaluation and packet building, which isolates the cost of the store, its lock and the signal.
#include "host/core/SignalConnection.h"
#include "simulated/FakeTrackingStream.h"
#include "stream/StreamUtils.h"
#include "stream/TrackingStreamData.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace Quellmar;

namespace
{
	constexpr double requestedFps = 1000.0;
	constexpr auto runTime = std::chrono::seconds(2);

	class ProbeStream : public FakeTrackingStream
	{
	public:
		ProbeStream()
			: FakeTrackingStream("Fake Tracking Stream")
		{
		}
		~ProbeStream() override { closeForDestruction(); }
		WorkResult work() { return doWork(); }
	};

	void addTenDevices(FakeTrackingStream& stream)
	{
		for (int i = 0; i < 4; ++i)
			stream.addDevice(FakeTrackingStream::OscillatingDevice::createDefault());
		for (int i = 0; i < 3; ++i)
			stream.addDevice(FakeTrackingStream::SweepDevice::createDefault());
		for (int i = 0; i < 3; ++i)
			stream.addDevice(FakeTrackingStream::ConstantDevice::createDefault());
	}

	double threadCpuMicroseconds()
	{
		timespec ts{};
		clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
		return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) * 1e-3;
	}

	/// What the packet slot (or callback) records, on the producing thread.
	struct Recorder
	{
		void onPacket(const TrackingStreamData& packet)
		{
			const double cpu = threadCpuMicroseconds();
			if (count == 0)
			{
				firstCpu = cpu;
				firstDevice = packet.timestampDevice();
				firstArrival = packet.timestampArrival();
			}
			lastCpu = cpu;
			lastDevice = packet.timestampDevice();
			lastArrival = packet.timestampArrival();
			++count;
		}
		void report(benchmark::State& state, double seconds) const
		{
			const double intervals = count > 1 ? static_cast<double>(count - 1) : 1.0;
			state.counters["packets_per_s"] = static_cast<double>(count) / seconds;
			state.counters["requested_per_s"] = requestedFps;
			state.counters["device_spacing_ms"] = static_cast<double>(lastDevice - firstDevice) / intervals;
			state.counters["arrival_spacing_ms"] = static_cast<double>(lastArrival - firstArrival) / intervals;
			state.counters["requested_spacing_ms"] = 1000.0 / requestedFps;
			state.counters["cpu_us_per_frame"] = (lastCpu - firstCpu) / intervals;
		}

		std::int64_t count = 0;
		double firstCpu = 0.0, lastCpu = 0.0;
		std::uint64_t firstDevice = 0, lastDevice = 0, firstArrival = 0, lastArrival = 0;
	};

	/// The running stream: its worker thread makes the frames.
	void BM_FakeTrackingStreamRunning(benchmark::State& state)
	{
		for (auto _ : state)
		{
			auto stream = std::make_unique<ProbeStream>();
			stream->fps.setValue(requestedFps);
			addTenDevices(*stream);
			auto recorder = std::make_unique<Recorder>();
			auto connection = stream->signalNewData.connect([&](std::shared_ptr<const StreamData> data) {
				if (auto packet = std::dynamic_pointer_cast<const TrackingStreamData>(data))
					recorder->onPacket(*packet);
			});
			if (!stream->openAsync().get())
			{
				state.SkipWithError("the stream did not open");
				return;
			}
			const auto start = std::chrono::steady_clock::now();
			if (!stream->startAsync().get())
			{
				state.SkipWithError("the stream did not start");
				return;
			}
			std::this_thread::sleep_for(runTime);
			// The stop ends the counted run: a stream still running would add packets to it.
			if (!stream->stopAsync().get())
			{
				state.SkipWithError("the stream did not stop");
				return;
			}
			const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
			connection->disconnect();
			// The run is counted: a refused close changes no figure, and the destruction closes it anyway.
			(void)stream->closeAsync().get();
			recorder->report(state, seconds);
		}
	}
	BENCHMARK(BM_FakeTrackingStreamRunning)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

	/// Evaluates the devices at `t` and builds the packet, as a plain loop.
	std::shared_ptr<const TrackingStreamData> plainFrame(const std::map<std::string, std::unique_ptr<FakeTrackingStream::Device>>& devices,
		std::vector<TrackingInstrument>& instruments, double t, std::uint64_t stamp)
	{
		std::size_t i = 0;
		for (const auto& [id, device] : devices)
		{
			TrackingInstrument& instrument = instruments[i++];
			instrument.pose = device->matrix(t);
			instrument.quality = device->quality(t);
			instrument.timestamp = stamp;
		}
		auto packet = std::make_shared<TrackingStreamData>(nullptr, instruments);
		packet->setTimestampArrival(std::chrono::system_clock::now());
		return packet;
	}

	/// Baseline: a plain thread doing the same frames at the same rate (arg 0: sleep_until, 1: precise sleep).
	void BM_PlainThreadBaseline(benchmark::State& state)
	{
		const bool precise = state.range(0) != 0;
		for (auto _ : state)
		{
			ProbeStream source;
			addTenDevices(source);
			const auto devices = source.devicesCopy();
			std::vector<TrackingInstrument> instruments = source.instruments();
			auto recorder = std::make_unique<Recorder>();
			const std::function<void(const TrackingStreamData&)> callback = [&](const TrackingStreamData& p) { recorder->onPacket(p); };
			std::atomic<bool> stop{false};
			const auto start = std::chrono::steady_clock::now();
			std::thread worker([&] {
				const std::chrono::microseconds period(FakeTrackingStream::periodMicroseconds(requestedFps));
				std::int64_t simulated = 0;
				auto next = std::chrono::steady_clock::now();
				while (!stop.load(std::memory_order_relaxed))
				{
					auto packet = plainFrame(devices, instruments, static_cast<double>(simulated) * 1e-6, static_cast<std::uint64_t>(simulated / 1000));
					callback(*packet);
					simulated += period.count();
					next += period;
					if (precise)
						StreamUtils::preciseSleep(std::chrono::duration_cast<std::chrono::nanoseconds>(next - std::chrono::steady_clock::now()));
					else
						std::this_thread::sleep_until(next);
				}
			});
			std::this_thread::sleep_for(runTime);
			stop = true;
			worker.join();
			const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
			recorder->report(state, seconds);
		}
		state.SetLabel(precise ? "precise sleep" : "sleep_until");
	}
	BENCHMARK(BM_PlainThreadBaseline)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

	/// One frame of the stream on the benchmark thread.
	void BM_FakeTrackingStreamDoWork(benchmark::State& state)
	{
		ProbeStream stream;
		stream.fps.setValue(requestedFps);
		addTenDevices(stream);
		std::int64_t packets = 0;
		auto connection = stream.signalNewData.connect([&](std::shared_ptr<const StreamData>) { ++packets; });
		for (auto _ : state)
			benchmark::DoNotOptimize(stream.work());
		connection->disconnect();
		state.counters["packets"] = static_cast<double>(packets);
	}
	BENCHMARK(BM_FakeTrackingStreamDoWork)->Unit(benchmark::kMicrosecond);

	/// Baseline: the same evaluation and packet, handed to a plain callback.
	void BM_PlainFrameBaseline(benchmark::State& state)
	{
		ProbeStream source;
		addTenDevices(source);
		const auto devices = source.devicesCopy();
		std::vector<TrackingInstrument> instruments = source.instruments();
		std::int64_t packets = 0;
		const std::function<void(std::shared_ptr<const TrackingStreamData>)> callback = [&](std::shared_ptr<const TrackingStreamData>) { ++packets; };
		std::int64_t simulated = 0;
		for (auto _ : state)
		{
			callback(plainFrame(devices, instruments, static_cast<double>(simulated) * 1e-6, static_cast<std::uint64_t>(simulated / 1000)));
			simulated += 1000;
		}
		state.counters["packets"] = static_cast<double>(packets);
	}
	BENCHMARK(BM_PlainFrameBaseline)->Unit(benchmark::kMicrosecond);
}
