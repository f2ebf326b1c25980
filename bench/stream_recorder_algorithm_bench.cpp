// Cost of "Record Stream" over the recorders it drives, in the same run: one image stream
// (64 x 48, 8-bit frames) and one tracking stream (4 instruments) emit alternately, and each
// recorded pair is counted.
// - Algorithm: a StreamRecorderAlgorithm over both streams (its listeners take the stop mutex and
//   emit the parameters-changed notification after every sample; one receiver is connected, as
//   the recorder panel would be), saving off.
// - Baseline: an ImageStreamRecorder and a TrackingStreamRecorder on the same streams, started and
//   stopped directly, nothing listening.
// Samples per second (image frames + tracking packets); the ratio algorithm / baseline is the result.
#include "host/core/DataList.h"
#include "host/core/SignalConnection.h"
#include "host/image/ImageDescriptor.h"
#include "host/image/MemImage.h"
#include "host/image/PixelType.h"
#include "host/image/SharedImage.h"
#include "recording/ImageStreamRecorder.h"
#include "recording/StreamRecorderAlgorithm.h"
#include "recording/TrackingStreamRecorder.h"
#include "stream/ImageStream.h"
#include "stream/ImageStreamData.h"
#include "support/PassiveStream.h"
#include "support/TrackingTestStream.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

using namespace Quellmar;

namespace
{
	constexpr int kPairs = 2000;
	const ImageDescriptor kFormat(PixelTypes::UByte, 64, 48);

	class Frames : public Test::PassiveStream<ImageStream>
	{
	public:
		Frames() : PassiveStream<ImageStream>("Bench frames") {}
		void send(unsigned long long n)
		{
			auto data = std::make_shared<ImageStreamData>(this);
			data->setImages({m_image});
			data->setTimestampArrival(n);
			signalNewData.emitSignal(data);
		}

	private:
		std::shared_ptr<SharedImage> m_image = std::make_shared<SharedImage>(kFormat);
	};

	struct Streams
	{
		Frames images;
		Test::TestTrackingStream tracking;
		Streams() { tracking.addInstruments(4); }
		void emitPairs()
		{
			for (int n = 0; n < kPairs; ++n)
			{
				images.send(static_cast<unsigned long long>(n));
				tracking.emitSignals(Test::TestTrackingStream::defaultUpdate(tracking.store(), static_cast<std::uint64_t>(n)));
			}
		}
	};

	void BM_RecordStreamAlgorithm(benchmark::State& state)
	{
		Streams streams;
		Algorithm* created = nullptr;
		StreamRecorderAlgorithm::createCompatible(DataList({&streams.images, &streams.tracking}), &created);
		std::unique_ptr<StreamRecorderAlgorithm> algorithm(static_cast<StreamRecorderAlgorithm*>(created));
		algorithm->setSaveToFile(false);
		algorithm->setTrackingQualityThreshold(0.0);
		std::atomic<long> refreshes{0};
		auto panel = algorithm->signalParametersChanged.connect([&] { refreshes.fetch_add(1, std::memory_order_relaxed); });
		long samples = 0;
		for (auto _ : state)
		{
			algorithm->start();
			streams.emitPairs();
			algorithm->stop();
			samples += algorithm->recordedFrames() + algorithm->recordedTrackingData();
			state.PauseTiming();
			algorithm->takeOutput();
			state.ResumeTiming();
		}
		panel->disconnect();
		state.counters["samples/s"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
		state.counters["refreshes"] = static_cast<double>(refreshes.load());
	}
	BENCHMARK(BM_RecordStreamAlgorithm)->Unit(benchmark::kMillisecond)->UseRealTime();

	void BM_RecordersAlone(benchmark::State& state)
	{
		Streams streams;
		ImageStreamRecorder images(streams.images);
		TrackingStreamRecorder tracking(streams.tracking);
		tracking.setQualityThreshold(0.0);
		long samples = 0;
		for (auto _ : state)
		{
			images.start();
			tracking.start();
			streams.emitPairs();
			images.stop();
			tracking.stop();
			samples += images.recordedSamples() + tracking.recordedSamples();
			state.PauseTiming();
			images.takeOutput();
			tracking.takeOutput();
			state.ResumeTiming();
		}
		state.counters["samples/s"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
	}
	BENCHMARK(BM_RecordersAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
}
