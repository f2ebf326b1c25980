// Recording speed of the stream recorders, each against the simplest direct means of keeping the
// same data, in the same run:
// - ImageStreamRecorder with live frame files (640 x 480, 8-bit, memory cap 10: every frame copied,
//   written, and released once on disk) vs a plain fwrite loop of the same frames (record header
//   and pixels, finished with a data sync as the exporter does); frames per second.
// - TrackingStreamRecorder of a stream with 10 instruments (all recorded) vs appending the same
//   poses, time stamps, qualities and flags to a std::vector; samples (packets) per second.
// The ratio recorder / baseline is the result.
#include "host/image/ImageDescriptor.h"
#include "host/image/MemImage.h"
#include "host/image/PixelType.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/io/FrameFileFormat.h"
#include "recording/ImageStreamRecorder.h"
#include "recording/TrackingStreamRecorder.h"
#include "stream/ImageStream.h"
#include "stream/ImageStreamData.h"
#include "stream/TrackingStreamData.h"
#include "support/PassiveStream.h"
#include "support/TrackingTestStream.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Quellmar;

namespace
{
	constexpr int kFrames = 120;
	constexpr int kPackets = 2000;
	const ImageDescriptor kFormat(PixelTypes::UByte, 640, 480);

	std::string benchStem()
	{
		const char* folder = std::getenv("QUELLMAR_BENCH_DIR");
		return std::string(folder ? folder : "/var/tmp") + "/stream_recorder_bench_" + std::to_string(::getpid());
	}

	/// Frames like an ultrasound picture: smooth structure with speckle noise.
	const std::vector<std::shared_ptr<SharedImage>>& frames()
	{
		static const std::vector<std::shared_ptr<SharedImage>> list = [] {
			std::vector<std::shared_ptr<SharedImage>> out;
			std::uint32_t state = 12345;
			for (int f = 0; f < 8; ++f)
			{
				auto image = std::make_shared<SharedImage>(kFormat);
				auto* p = static_cast<unsigned char*>(image->mem()->data());
				for (int y = 0; y < 480; ++y)
					for (int x = 0; x < 640; ++x)
					{
						state = state * 1664525u + 1013904223u;
						const int base = ((x + f * 3) / 16 + y / 24) % 2 ? 140 : 60;
						p[y * 640 + x] = static_cast<unsigned char>(base + (state >> 27));
					}
				image->setDirtyMem();
				out.push_back(std::move(image));
			}
			return out;
		}();
		return list;
	}

	class BenchImageStream : public Test::PassiveStream<ImageStream>
	{
	public:
		BenchImageStream() : PassiveStream<ImageStream>("Recorder bench stream") {}
	};

	void BM_ImageStreamRecorderLive(benchmark::State& state)
	{
		BenchImageStream stream;
		ImageStreamRecorder recorder(stream);
		const std::string stem = benchStem();
		const auto& list = frames();
		// The frame records as a producer makes them, one per emitted frame.
		std::vector<std::shared_ptr<const StreamData>> records;
		for (int i = 0; i < kFrames; ++i)
		{
			auto data = std::make_shared<ImageStreamData>(&stream, list[static_cast<std::size_t>(i) % list.size()]);
			data->setTimestampArrival(static_cast<unsigned long long>(i));
			records.push_back(std::move(data));
		}
		for (auto _ : state)
		{
			recorder.setMaxImagesKeptInMemory(10);
			recorder.setNextAsyncRecordingOptions(stem, false);
			recorder.start();
			for (const auto& record : records)
				stream.signalNewData.emitSignal(record);
			recorder.stop();   // finishes the file
			state.PauseTiming();
			OwningDataList output = recorder.takeOutput();
			if (output.size() != 1 || static_cast<SharedImageSet*>(output.get(0))->size() != kFrames)
				state.SkipWithError("frames lost");
			output.clear();
			state.ResumeTiming();
		}
		std::remove((stem + ".bin").c_str());
		state.SetItemsProcessed(state.iterations() * kFrames);
		state.SetBytesProcessed(state.iterations() * kFrames * static_cast<std::int64_t>(kFormat.byteSize()));
	}
	BENCHMARK(BM_ImageStreamRecorderLive)->Unit(benchmark::kMillisecond)->UseRealTime();

	void BM_ImageFwriteBaseline(benchmark::State& state)
	{
		const std::string path = benchStem() + "_fwrite.bin";
		const auto& list = frames();
		unsigned char header[FrameFileFormat::kRecordHeaderSize] = {};
		for (auto _ : state)
		{
			std::FILE* file = std::fopen(path.c_str(), "wb");
			std::fwrite(header, 1, FrameFileFormat::kFileHeaderSize, file);
			for (int i = 0; i < kFrames; ++i)
			{
				std::fwrite(header, 1, sizeof header, file);
				std::fwrite(list[static_cast<std::size_t>(i) % list.size()]->mem()->data(), 1, kFormat.byteSize(), file);
			}
			std::fflush(file);
			::fdatasync(::fileno(file));
			std::fclose(file);
		}
		std::remove(path.c_str());
		state.SetItemsProcessed(state.iterations() * kFrames);
		state.SetBytesProcessed(state.iterations() * kFrames * static_cast<std::int64_t>(kFormat.byteSize()));
	}
	BENCHMARK(BM_ImageFwriteBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

	/// The packets of a 10-instrument stream, all of good quality.
	std::vector<std::shared_ptr<const StreamData>> trackingPackets(Test::TestTrackingStream& stream)
	{
		stream.addInstruments(10);
		std::vector<std::shared_ptr<const StreamData>> packets;
		for (int n = 0; n < 16; ++n)
		{
			for (const TrackingInstrument& instrument : stream.instruments())
			{
				Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
				pose(0, 3) = n;
				stream.store().update(instrument.id.ID(), pose, 0.9, static_cast<std::uint64_t>(n), 0);
			}
			packets.push_back(std::shared_ptr<const StreamData>(stream.createTrackingStreamData()));
		}
		return packets;
	}

	void BM_TrackingStreamRecorder(benchmark::State& state)
	{
		Test::TestTrackingStream stream;
		const auto packets = trackingPackets(stream);
		TrackingStreamRecorder recorder(stream);
		recorder.setMaxInstruments(10);
		for (auto _ : state)
		{
			recorder.start();
			for (int n = 0; n < kPackets; ++n)
				stream.signalNewData.emitSignal(packets[static_cast<std::size_t>(n) % packets.size()]);
			recorder.stop();
			OwningDataList output = recorder.takeOutput();
			benchmark::DoNotOptimize(output.size());
		}
		state.SetItemsProcessed(state.iterations() * kPackets);
	}
	BENCHMARK(BM_TrackingStreamRecorder)->Unit(benchmark::kMicrosecond)->UseRealTime();

	void BM_TrackingVectorBaseline(benchmark::State& state)
	{
		Test::TestTrackingStream stream;
		const auto packets = trackingPackets(stream);
		struct Sample
		{
			Eigen::Matrix4d pose;
			double timestamp;
			double quality;
			int flags;
		};
		for (auto _ : state)
		{
			std::vector<std::vector<Sample>> sequences(10);
			for (int n = 0; n < kPackets; ++n)
			{
				const auto& packet = static_cast<const TrackingStreamData&>(*packets[static_cast<std::size_t>(n) % packets.size()]);
				const double timestamp = static_cast<double>(packet.timestampArrival()) / 1000.0;
				std::size_t i = 0;
				for (const TrackingInstrument& instrument : packet.instruments())
					sequences[i++].push_back(Sample{instrument.pose, timestamp, instrument.quality, instrument.flags});
			}
			benchmark::DoNotOptimize(sequences.data());
		}
		state.SetItemsProcessed(state.iterations() * kPackets);
	}
	BENCHMARK(BM_TrackingVectorBaseline)->Unit(benchmark::kMicrosecond)->UseRealTime();
}
