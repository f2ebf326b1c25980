// Tracking packets of 10 instruments buffered per second by the live stream processing algorithm,
// against appending the same samples to a std::vector under a mutex.
//
//   BM_LiveAlgorithmBuffersPackets: the packet emitted on the tracking stream's data signal, the
//       algorithm's buffering slot matching the sequences by instrument ID, checking the quality,
//       keeping the last good pose and appending one sample per instrument; every 1024 packets
//       `compute` moves the buffer into the live container, whose samples are then cleared (a
//       container that keeps growing, with bounded memory).
//   BM_VectorUnderMutexBaseline: the same ten samples (pose, time, quality, flags) pushed onto a
//       std::vector under a std::mutex, cleared every 1024 packets.

#include "host/image/TrackedSharedImageSet.h"
#include "host/tracking/TrackingSequence.h"
#include "processing/LiveStreamProcessingAlgorithm.h"
#include "stream/TrackingStream.h"
#include "stream/TrackingStreamData.h"
#include "support/PassiveStream.h"

#include <benchmark/benchmark.h>

#include <Eigen/Core>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace
{
	using namespace Quellmar;

	constexpr int kInstruments = 10;
	constexpr int kDrainEvery = 1024;

	class BenchTrackingStream : public Test::PassiveStream<TrackingStream>
	{
	public:
		BenchTrackingStream()
			: PassiveStream("Bench tracking")
		{
		}
	};

	std::shared_ptr<const StreamData> makePacket(Stream* stream)
	{
		std::vector<TrackingInstrument> instruments;
		for (int i = 0; i < kInstruments; ++i)
		{
			Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
			pose(0, 3) = i;
			instruments.emplace_back(TrackerID("tool" + std::to_string(i), "M", "Instrument " + std::to_string(i)), pose, 0.9, 1000, 0);
		}
		auto packet = std::make_shared<TrackingStreamData>(stream, std::move(instruments));
		packet->setTimestampArrival(1000ULL);
		return packet;
	}

	void BM_LiveAlgorithmBuffersPackets(benchmark::State& state)
	{
		BenchTrackingStream stream;
		LiveStreamProcessingAlgorithm live({&stream}, false);
		live.start();
		const auto packet = makePacket(&stream);
		int n = 0;
		for (auto _ : state)
		{
			stream.signalNewData.emitSignal(packet);
			if (++n == kDrainEvery)
			{
				n = 0;
				live.compute();
				TrackedSharedImageSet* container = live.liveContainer();
				for (int i = 0; i < container->numTracking(); ++i)
					container->tracking(i)->clear();
			}
		}
		state.SetItemsProcessed(state.iterations());
	}
	BENCHMARK(BM_LiveAlgorithmBuffersPackets);

	void BM_VectorUnderMutexBaseline(benchmark::State& state)
	{
		struct Sample
		{
			Eigen::Matrix4d pose;
			double timestamp;
			double quality;
			int flags;
		};
		BenchTrackingStream stream;
		const auto packet = std::static_pointer_cast<const TrackingStreamData>(makePacket(&stream));
		std::mutex mutex;
		std::vector<Sample> samples;
		int n = 0;
		for (auto _ : state)
		{
			{
				std::lock_guard<std::mutex> lock(mutex);
				const double t = static_cast<double>(packet->timestampArrival()) / 1000.0;
				for (const TrackingInstrument& instrument : packet->instruments())
					samples.push_back(Sample{instrument.pose, t, instrument.quality, instrument.flags});
			}
			if (++n == kDrainEvery)
			{
				n = 0;
				std::lock_guard<std::mutex> lock(mutex);
				samples.clear();
			}
			benchmark::DoNotOptimize(samples.data());
		}
		state.SetItemsProcessed(state.iterations());
	}
	BENCHMARK(BM_VectorUnderMutexBaseline);
}
