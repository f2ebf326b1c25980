// Time the live-streaming server spends on the producer's thread per frame: `onStreamData` with a
// 640 x 480 RGB frame in memory while streaming (the mpeg4 encoder busy on its own thread, so most
// frames replace a waiting one), against the baseline of a plain clone of the same image, which is
// the one copy the feeding is allowed to cost. The ratio (live / clone) is the result.

#include "host/core/Log.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "simulated/FakeImageStream.h"
#include "stream/ImageStreamData.h"
#include "video/LiveStreamingAlgorithm.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

using namespace Quellmar;

namespace
{
	std::shared_ptr<SharedImage> frameImage()
	{
		auto image = MemImage::create(ImageDescriptor(PixelTypes::UByte, 640, 480, 1, 3));
		auto* bytes = static_cast<std::uint8_t*>(image->data());
		for (std::size_t i = 0; i < 640u * 480u * 3u; ++i)
			bytes[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 9));
		return std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(image)));
	}

	/// A TCP port of 127.0.0.1 that nothing listens on (0 when none could be found).
	unsigned short freeLoopbackPort()
	{
		const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
		if (fd < 0)
			return 0;
		sockaddr_in address{};
		address.sin_family = AF_INET;
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t length = sizeof address;
		unsigned short port = 0;
		if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
			::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
			port = ntohs(address.sin_port);
		::close(fd);
		return port;
	}

	void BM_OnStreamDataWhileStreaming(benchmark::State& state)
	{
		Log::setGlobalLevel(Log::Error);
		FakeImageStream stream(8, 8, 1, 3);
		LiveStreamingAlgorithm algorithm(stream);
		algorithm.setEncoderId(VideoEncoder::Mpeg4);
		// Streaming starts only while the servers serve, as for a client that connects.
		algorithm.setHost("127.0.0.1");
		const unsigned short videoPort = freeLoopbackPort();
		unsigned short controlPort = freeLoopbackPort();
		while (controlPort == videoPort && videoPort != 0)
			controlPort = freeLoopbackPort();
		algorithm.setVideoTransferPort(videoPort);
		algorithm.setControlTransferPort(controlPort);
		algorithm.compute();
		if (algorithm.status() != Algorithm::StatusSuccess)
		{
			state.SkipWithError("the servers did not start");
			return;
		}
		if (!algorithm.startStreaming())
		{
			state.SkipWithError("the encoder did not start");
			return;
		}
		auto frame = std::make_shared<const ImageStreamData>(&stream, std::shared_ptr<const SharedImage>(frameImage()));
		for (auto _ : state)
			algorithm.onStreamData(frame);
		algorithm.stopStreaming();
		state.SetItemsProcessed(state.iterations());
	}
	BENCHMARK(BM_OnStreamDataWhileStreaming)->Unit(benchmark::kMicrosecond)->UseRealTime();

	void BM_PlainClone(benchmark::State& state)
	{
		auto image = frameImage();
		const MemImage* mem = image->mem();
		for (auto _ : state)
		{
			auto copy = mem->clone();
			benchmark::DoNotOptimize(copy.get());
		}
		state.SetItemsProcessed(state.iterations());
	}
	BENCHMARK(BM_PlainClone)->Unit(benchmark::kMicrosecond)->UseRealTime();
}
