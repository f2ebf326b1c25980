// End-to-end latency of remote video per frame: 640 x 480 RGB frames at 30 fps from a source
// stream's emission through the live-streaming server (mpeg4, low latency), two WebSocket
// channels on loopback and the remote video stream, to the remote stream's emission. Baseline:
// the same frames handed to a `VideoEncoder` whose packets go straight into a `VideoDecoder`
// in one process, without sockets, timed from the hand-over to the decoder's emission.
//
// Frames are matched by an index drawn into each image as 16 coarse black or white blocks,
// which survive the compression. Reported: p50 and p99 in milliseconds, and the frames matched.

#include "host/core/Log.h"
#include "host/core/SignalConnection.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "stream/ImageStream.h"
#include "stream/ImageStreamData.h"
#include "video/LiveStreamingAlgorithm.h"
#include "video/RemoteVideoStream.h"
#include "video/VideoDecoder.h"
#include "video/VideoEncoder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Quellmar;
using namespace std::chrono_literals;

namespace
{
	constexpr int kWidth = 640;
	constexpr int kHeight = 480;
	constexpr int kBits = 16;
	constexpr int kBlockWidth = kWidth / kBits;   // 40 pixels
	constexpr int kBlockHeight = 64;
	constexpr int kFrames = 240;   // 8 s at 30 fps

	using Clock = std::chrono::steady_clock;

	/// A textured frame with `index` in its top band of blocks.
	std::unique_ptr<MemImage> indexedFrame(int index)
	{
		auto image = MemImage::create(ImageDescriptor(PixelTypes::UByte, kWidth, kHeight, 1, 3));
		auto* bytes = static_cast<std::uint8_t*>(image->data());
		for (int y = 0; y < kHeight; ++y)
			for (int x = 0; x < kWidth; ++x)
			{
				std::uint8_t* p = bytes + (static_cast<std::size_t>(y) * kWidth + x) * 3;
				if (y < kBlockHeight)
				{
					const bool on = (index >> (x / kBlockWidth)) & 1;
					p[0] = p[1] = p[2] = on ? 255 : 0;
				}
				else
				{
					p[0] = static_cast<std::uint8_t>(x + index * 3);
					p[1] = static_cast<std::uint8_t>(y * 2);
					p[2] = static_cast<std::uint8_t>((x ^ y) + index);
				}
			}
		return image;
	}

	/// The index of a decoded frame: each block's centre region averaged.
	int readIndex(const MemImage& image)
	{
		const auto* bytes = static_cast<const std::uint8_t*>(image.data());
		int index = 0;
		for (int bit = 0; bit < kBits; ++bit)
		{
			long sum = 0;
			int count = 0;
			for (int y = kBlockHeight / 4; y < kBlockHeight * 3 / 4; y += 2)
				for (int x = bit * kBlockWidth + kBlockWidth / 4; x < (bit + 1) * kBlockWidth - kBlockWidth / 4; x += 2)
				{
					sum += bytes[(static_cast<std::size_t>(y) * image.width() + x) * 3 + 1];
					++count;
				}
			if (sum / count > 127)
				index |= 1 << bit;
		}
		return index;
	}

	/// Collects emission and arrival times by index.
	class LatencyLog
	{
	public:
		void emitted(int index)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_emitted[index] = Clock::now();
		}
		void arrived(int index)
		{
			const auto now = Clock::now();
			std::lock_guard<std::mutex> lock(m_mutex);
			auto it = m_emitted.find(index);
			if (it != m_emitted.end() && !m_seen[index])
			{
				m_seen[index] = true;
				m_latencies.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
			}
			m_changed.notify_all();
		}
		bool waitFor(std::size_t count, std::chrono::seconds timeout)
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			return m_changed.wait_for(lock, timeout, [&] { return m_latencies.size() >= count; });
		}
		void report(benchmark::State& state)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			std::vector<double> sorted = m_latencies;
			std::sort(sorted.begin(), sorted.end());
			auto at = [&](double q) { return sorted.empty() ? 0.0 : sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * sorted.size()))]; };
			state.counters["p50_ms"] = at(0.50);
			state.counters["p99_ms"] = at(0.99);
			state.counters["frames"] = static_cast<double>(sorted.size());
		}

	private:
		std::mutex m_mutex;
		std::condition_variable m_changed;
		std::map<int, Clock::time_point> m_emitted;
		std::map<int, bool> m_seen;
		std::vector<double> m_latencies;
	};

	/// Emits the indexed frames at 30 fps, noting each emission.
	class IndexedSource : public ImageStream
	{
	public:
		explicit IndexedSource(LatencyLog& log)
			: ImageStream("Indexed Source")
			, m_log(log)
		{
			for (int i = 0; i < 64; ++i)
				m_frames.push_back(indexedFrame(i));
		}
		~IndexedSource() override { closeForDestruction(); }

	protected:
		bool openImpl() override { return true; }
		bool closeImpl() override { return true; }
		bool startImpl() override { return true; }
		bool stopImpl() override { return true; }
		WorkResult doWork() override
		{
			const auto t0 = std::chrono::system_clock::now();
			const int index = m_next++;
			std::unique_ptr<MemImage> image = m_frames[index % m_frames.size()]->clone();
			// The index of the frame: its slot among the prepared images plus the round.
			writeIndex(*image, index);
			auto frame = std::make_shared<ImageStreamData>(this, std::make_unique<SharedImage>(std::shared_ptr<Image>(std::move(image))));
			frame->setTimestampArrival(t0);
			m_log.emitted(index);
			signalNewData.emitSignal(std::shared_ptr<const StreamData>(std::move(frame)));
			WorkResult result;
			result.keepWorking = true;
			result.nextCall = t0 + 33333us;
			return result;
		}

	private:
		static void writeIndex(MemImage& image, int index)
		{
			auto* bytes = static_cast<std::uint8_t*>(image.data());
			for (int y = 0; y < kBlockHeight; ++y)
				for (int x = 0; x < kWidth; ++x)
				{
					std::uint8_t* p = bytes + (static_cast<std::size_t>(y) * kWidth + x) * 3;
					p[0] = p[1] = p[2] = ((index >> (x / kBlockWidth)) & 1) ? 255 : 0;
				}
		}

		LatencyLog& m_log;
		std::vector<std::unique_ptr<MemImage>> m_frames;
		int m_next = 0;
	};

	/// A port on 127.0.0.1 that was free a moment ago.
	int freePort()
	{
		const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in address{};
		address.sin_family = AF_INET;
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t length = sizeof address;
		int port = 0;
		if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
			::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
			port = ntohs(address.sin_port);
		::close(fd);
		return port;
	}

	std::pair<int, int> clientPorts()
	{
		auto one = [] {
			for (;;)
			{
				const int port = freePort();
				if (port >= RemoteVideoStream::minPort && port <= RemoteVideoStream::maxPort)
					return port;
			}
		};
		const int a = one();
		int b = one();
		while (b == a)
			b = one();
		return {a, b};
	}

	void BM_RemoteVideoOverLoopback(benchmark::State& state)
	{
		Log::setGlobalLevel(Log::Error);
		for (auto _ : state)
		{
			LatencyLog log;
			IndexedSource source(log);
			if (!source.openAsync().get() || !source.startAsync().get())
			{
				state.SkipWithError("the indexed source did not start");
				return;
			}
			LiveStreamingAlgorithm server(source);
			const auto ports = clientPorts();
			server.setHost("127.0.0.1");
			server.setVideoTransferPort(ports.first);
			server.setControlTransferPort(ports.second);
			server.setEncoderId(VideoEncoder::Mpeg4);
			server.compute();

			RemoteVideoStream remote;
			remote.setUseHardwareAcceleration(false);
			if (!remote.openAsync().get())
			{
				state.SkipWithError("the remote video stream did not open");
				return;
			}
			auto connection = remote.signalNewData.connect([&](std::shared_ptr<const StreamData> data) {
				auto frame = std::dynamic_pointer_cast<const ImageStreamData>(data);
				if (frame && !frame->images().empty() && frame->images().front()->mem())
					log.arrived(readIndex(*frame->images().front()->mem()));
			});
			if (!remote.tryConnect("127.0.0.1", ports.first, ports.second))
			{
				state.SkipWithError("no connection");
				return;
			}
			log.waitFor(kFrames, 60s);
			connection->disconnect();
			// The frames are counted: a refused close changes no figure, and the destructions close both anyway.
			(void)remote.closeAsync().get();
			server.stopServers();
			(void)source.closeAsync().get();
			log.report(state);
		}
	}
	BENCHMARK(BM_RemoteVideoOverLoopback)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

	void BM_EncoderIntoDecoderInProcess(benchmark::State& state)
	{
		Log::setGlobalLevel(Log::Error);
		for (auto _ : state)
		{
			LatencyLog log;
			VideoDecoder decoder;
			decoder.setUseHardwareAcceleration(false);
			decoder.signalNewImage.connect([&](std::shared_ptr<SharedImage> image) {
				if (image && image->mem())
					log.arrived(readIndex(*image->mem()));
			});
			decoder.start();
			VideoEncoder encoder([&](std::unique_ptr<ByteBuffer> message, bool) { decoder.feedByteBuffer(std::move(message)); });
			encoder.start(VideoEncoder::Mpeg4, 30, VideoEncoder::LowLatency);
			auto next = Clock::now();
			for (int index = 0; index < kFrames; ++index)
			{
				std::this_thread::sleep_until(next);
				next += 33333us;
				auto frame = indexedFrame(index);
				log.emitted(index);
				encoder.feedFrame(std::move(frame));
			}
			log.waitFor(kFrames, 10s);
			encoder.stop();
			decoder.stop();
			log.report(state);
		}
	}
	BENCHMARK(BM_EncoderIntoDecoderInProcess)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}
