// The tracking stream display path with a 1 kHz stream of 4 instruments shown in an offscreen
// 3D view through the display handler (history Limited 100, and Infinite):
// - transfers/s into the view against packets/s,
// - producer time per packet inside signalNewData (mean and longest), against a baseline whose
//   only slot appends the 4 samples to a vector under a mutex,
// - GUI-thread CPU per second, the longest wait of the producer on the record's cache mutex and
//   the longest event-loop stall seen by a 1 ms probe timer.
#include "GuiBenchSupport.h"
#include "display/TrackingStreamDisplayHandler.h"
#include "display/TrackingStreamDisplayOptions.h"
#include "host/gui/ImageView3D.h"
#include "stream/TrackingStreamData.h"
#include "support/TrackingTestStream.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
	using namespace Quellmar;

	constexpr int kSecondsPerRun = 3;
	constexpr int kInstruments = 4;

	using Bench::ensureApplication;
	using Bench::runLoop;
	using Bench::threadCpuSeconds;

	/// Emits a packet of 4 instruments (moving on ellipses) every millisecond on a thread of its
	/// own and times each emission.
	class Producer
	{
	public:
		// The thread starts inside the initializer list, so run() may emit before the constructor
		// returns. The stream must outlive this object, which keeps only a reference.
		explicit Producer(TrackingStream& stream)
			: m_stream(stream)
			, m_thread([this] { run(); })
		{
		}
		// Raises the flag, then waits for run() to see it at its next loop test, so no emission is
		// under way once this returns.
		~Producer()
		{
			m_stop = true;
			m_thread.join();
		}
		// Drops what the warm-up gathered. The packet number in run() goes on counting, so the
		// motion does not jump.
		void resetTimes()
		{
			std::lock_guard<std::mutex> lock(*m_mutex);
			m_packets = 0;
			m_totalNs = 0;
			m_longestNs = 0;
		}
		struct Times
		{
			std::uint64_t packets;
			double meanUs;
			double longestUs;
		};
		Times times() const
		{
			std::lock_guard<std::mutex> lock(*m_mutex);
			// Nanoseconds become microseconds: 3000 packets with 45,000,000 ns in total give a
			// mean of 15. With no packets yet the mean is 0 instead of a division by zero.
			return Times{m_packets, m_packets ? static_cast<double>(m_totalNs) / m_packets / 1000.0 : 0.0, static_cast<double>(m_longestNs) / 1000.0};
		}

	private:
		void run()
		{
			auto next = std::chrono::steady_clock::now();
			for (std::uint64_t n = 0; !m_stop; ++n)
			{
				std::vector<TrackingInstrument> instruments;
				instruments.reserve(kInstruments);
				for (int i = 0; i < kInstruments; ++i)
				{
					// The angle grows by 0.002 rad per packet, about 3142 packets for one turn,
					// and each instrument runs 1 rad ahead of the one before. For n = 500 and i =
					// 1 it is 2 rad, which puts the instrument near (-41.6, 45.5, 20).
					const double a = 0.002 * static_cast<double>(n) + i;
					Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
					pose.block<3, 1>(0, 3) = Eigen::Vector3d(100 * std::cos(a), 50 * std::sin(a), 20.0 * i);
					instruments.emplace_back(TrackerID("tool" + std::to_string(i), "", ""), pose, 0.9, n);
				}
				auto packet = std::make_shared<TrackingStreamData>(&m_stream, std::move(instruments));
				// The clock starts after the packet is built, so the time covers the emission
				// alone.
				const auto before = std::chrono::steady_clock::now();
				m_stream.signalNewData.emitSignal(packet);
				const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - before).count();
				{
					// Taken after the measurement, so waiting for a reader of the times never
					// counts as emission time.
					std::lock_guard<std::mutex> lock(*m_mutex);
					++m_packets;
					m_totalNs += ns;
					m_longestNs = std::max(m_longestNs, ns);
				}
				// The deadline advances from the previous deadline, not from now, so delays do not
				// add up. After an emission of 3.5 ms the next three packets follow without
				// sleeping, until the schedule is caught up.
				next += std::chrono::milliseconds(1);
				std::this_thread::sleep_until(next);
			}
		}

		TrackingStream& m_stream;
		std::atomic<bool> m_stop{false};
		// Held by pointer so that the const times() can lock it. It guards the three figures
		// below.
		std::unique_ptr<std::mutex> m_mutex = std::make_unique<std::mutex>();
		std::uint64_t m_packets = 0;
		std::int64_t m_totalNs = 0;
		std::int64_t m_longestNs = 0;
		// Declared last: members are built in this order, so the flag, mutex and figures exist
		// before the thread uses them.
		std::thread m_thread;
	};

	std::unique_ptr<Test::TestTrackingStream> makeStream()
	{
		auto stream = std::make_unique<Test::TestTrackingStream>("bench tracking");
		stream->addInstruments(kInstruments);
		return stream;
	}

	void BM_TrackingDisplayHandler1kHz(benchmark::State& state)
	{
		ensureApplication();
		for (auto _ : state)
		{
			auto stream = makeStream();
			auto& options = stream->components().getOrCreate<TrackingStreamDisplayOptions>();
			// The benchmark argument is cast straight to the enumeration, so the registered values
			// must match its enumerators.
			options.trackingHistory.setValue(static_cast<TrackingStreamDisplayOptions::TrackingHistory>(state.range(0)));
			options.historyLength.setValue(100);
			ImageView3D view;
			view.resize(800, 600);
			view.show();
			auto handler = std::make_unique<TrackingStreamDisplayHandler>();
			handler->show(stream.get(), view);
			auto* record = handler->record(stream.get());
			{
				// The inner scope joins the producer before the handler and the stream are
				// released below.
				Producer producer(*stream);
				runLoop(1);   // warm up
				producer.resetTimes();
				// The packet and transfer counts run on from the warm-up, so the rates come from
				// the difference between two snapshots.
				const auto before = record->statistics();
				const int paints = view.paintCount();
				const double cpu = threadCpuSeconds();
				const double stall = runLoop(kSecondsPerRun);
				const double gui = threadCpuSeconds() - cpu;
				const auto after = record->statistics();
				const Producer::Times times = producer.times();
				state.counters["packets_per_s"] = static_cast<double>(after.packets - before.packets) / kSecondsPerRun;
				state.counters["transfers_per_s"] = static_cast<double>(after.transfers - before.transfers) / kSecondsPerRun;
				state.counters["paints_per_s"] = static_cast<double>(view.paintCount() - paints) / kSecondsPerRun;
				state.counters["emit_mean_us"] = times.meanUs;
				state.counters["emit_longest_us"] = times.longestUs;
				state.counters["lock_wait_longest_us"] = static_cast<double>(after.longestLockWaitNs) / 1000.0;
				state.counters["gui_cpu_ms_per_s"] = gui * 1000.0 / kSecondsPerRun;
				state.counters["longest_stall_ms"] = stall;
				state.counters["dropped"] = static_cast<double>(after.droppedSamples);
			}
			handler.reset();
			stream.reset();
			// Delivers what is still posted while the view exists; it is destroyed at the end of
			// the iteration.
			QCoreApplication::processEvents();
		}
	}
	BENCHMARK(BM_TrackingDisplayHandler1kHz)->ArgName("history")->Arg(1)->Arg(2)->Unit(benchmark::kSecond)->Iterations(1);

	void BM_BareSlotBaseline1kHz(benchmark::State& state)
	{
		ensureApplication();
		for (auto _ : state)
		{
			auto stream = makeStream();
			auto mutex = std::make_unique<std::mutex>();
			std::vector<TrackingStreamDisplayHandler::CachedTrackingSample> samples;
			// Room for the whole run: 4 s with warm-up at 1000 packets of 4 samples is about
			// 16000, so no reallocation disturbs the emission times.
			samples.reserve(20000);
			auto connection = stream->signalNewData.connect([&](std::shared_ptr<const StreamData> data) {
				const auto* packet = dynamic_cast<const TrackingStreamData*>(data.get());
				if (!packet)
					return;
				// Fetched before locking, so the mutex covers only the appending.
				const std::vector<TrackingInstrument> instruments = packet->instruments();
				std::lock_guard<std::mutex> lock(*mutex);
				for (const TrackingInstrument& instrument : instruments)
					samples.push_back({instrument.quality, static_cast<double>(instrument.timestamp), instrument.pose});
			});
			{
				Producer producer(*stream);
				runLoop(1);
				producer.resetTimes();
				const double cpu = threadCpuSeconds();
				const double stall = runLoop(kSecondsPerRun);
				const double gui = threadCpuSeconds() - cpu;
				const Producer::Times times = producer.times();
				state.counters["packets_per_s"] = static_cast<double>(times.packets) / kSecondsPerRun;
				state.counters["emit_mean_us"] = times.meanUs;
				state.counters["emit_longest_us"] = times.longestUs;
				state.counters["gui_cpu_ms_per_s"] = gui * 1000.0 / kSecondsPerRun;
				state.counters["longest_stall_ms"] = stall;
			}
			// The producer has already been joined here, so the slot cannot be running while the
			// vector and mutex it captured by reference go away.
			connection->disconnect();
			stream.reset();
		}
	}
	BENCHMARK(BM_BareSlotBaseline1kHz)->Unit(benchmark::kSecond)->Iterations(1);
}
