// 640 x 480 8-bit IMAGE messages per second over loopback. Measured in the same run, with the CRC
// check on and off:
// - the plug-in's path: frames handed to an IgtlImageOutStream on a client Connection, received by
//   a server Connection and emitted as frames of an IgtlImageStream;
// - the raw library: a client socket building, packing and sending the same messages, a server
//   socket receiving header and body, unpacking (`Unpack(crc)`) and copying the pixels out.
// Reported: messages per second; the plug-in's benchmark also gives its ratio to the raw figure.

#include "host/core/Log.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "igtl/Connection.h"
#include "igtl/IgtlCompat.h"
#include "igtl/IgtlImageOutStream.h"
#include "igtl/IgtlImageStream.h"
#include "stream/ImageStreamData.h"

#include <benchmark/benchmark.h>
#include <igtlClientSocket.h>
#include <igtlImageMessage.h>
#include <igtlMessageHeader.h>
#include <igtlServerSocket.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

using namespace Quellmar;
using Clock = std::chrono::steady_clock;

namespace
{
	constexpr int messagesPerRun = 400;
	constexpr int width = 640;
	constexpr int height = 480;

	struct QuietLog
	{
		QuietLog() { Log::setGlobalLevel(Log::Error); }
	} quietLog;

	struct Counter
	{
		std::mutex mutex;
		std::condition_variable changed;
		int count = 0;
		void add()
		{
			std::lock_guard<std::mutex> lock(mutex);
			++count;
			changed.notify_all();
		}
		bool waitFor(int n)
		{
			std::unique_lock<std::mutex> lock(mutex);
			return changed.wait_for(lock, std::chrono::seconds(30), [&] { return count >= n; });
		}
	};

	std::shared_ptr<MemImage> pattern()
	{
		std::shared_ptr<MemImage> image = MemImage::create(ImageDescriptor(PixelTypes::UByte, width, height, 1, 1));
		auto* bytes = static_cast<unsigned char*>(image->data());
		for (std::size_t i = 0; i < image->byteSize(); ++i)
			bytes[i] = static_cast<unsigned char>(i * 7);
		return image;
	}

	/// One run of the plug-in's path: its seconds, or why it could not be made.
	struct PluginRun
	{
		double seconds = 0.0;
		/// Null when the run was made; else the refused request, for `SkipWithError`.
		const char* failure = nullptr;
	};

	/// Seconds for `messagesPerRun` frames from the first send to the last received frame.
	PluginRun pluginRun(bool crc)
	{
		PluginRun run;
		IGTL::Connection server("server", "localhost", 0, true, crc, false);
		server.setListenAddress("127.0.0.1");
		if (!server.openAsync().get())
		{
			run.failure = "the server connection did not open";
			return run;
		}
		while (server.boundPort() == 0)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		IGTL::Connection client("client", "127.0.0.1", server.boundPort(), false, crc, false);
		if (!client.openAsync().get())
		{
			run.failure = "the client connection did not open";
			return run;
		}
		while (!server.isConnected() || !client.isConnected())
			std::this_thread::sleep_for(std::chrono::milliseconds(1));

		IGTL::IgtlImageStream input(server, "bench");
		IGTL::IgtlImageOutStream output(client, "bench");
		Counter frames;
		auto handle = input.signalNewData.connect([&](std::shared_ptr<const StreamData>) { frames.add(); });
		if (!input.startAsync().get())
		{
			run.failure = "the image stream did not start";
			return run;
		}
		if (!output.startAsync().get())
		{
			run.failure = "the image output stream did not start";
			return run;
		}
		ImageStreamData frame(&output, std::make_shared<SharedImage>(std::shared_ptr<Image>(pattern())));
		frame.setTimestampArrival(1000);

		const auto start = Clock::now();
		for (int i = 0; i < messagesPerRun; ++i)
			output.sendStreamData(frame);
		frames.waitFor(messagesPerRun);
		run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
		handle->disconnect();
		// The time is taken: a refused close changes no figure, and the destructions close them anyway.
		(void)output.closeAsync().get();
		(void)input.closeAsync().get();
		(void)client.closeAsync().get();
		(void)server.closeAsync().get();
		return run;
	}

	double rawRun(bool crc)
	{
		IGTL::Compat::initializeLibrary();
		igtl::ServerSocket::Pointer listening = igtl::ServerSocket::New();
		if (listening->CreateServer(0) < 0)
			return 0.0;
		const int port = listening->GetServerPort();
		Counter received;
		std::thread server([&] {
			igtl::Socket::Pointer socket;
			while (socket.IsNull())
				socket = listening->WaitForConnection(1000);
			igtl::MessageHeader::Pointer header = igtl::MessageHeader::New();
			for (int i = 0; i < messagesPerRun; ++i)
			{
				header->InitPack();
				if (socket->Receive(header->GetPackPointer(), header->GetPackSize()) != header->GetPackSize())
					break;
				header->Unpack();
				igtl::ImageMessage::Pointer message = igtl::ImageMessage::New();
				message->SetMessageHeader(header);
				message->AllocatePack();
				if (socket->Receive(message->GetPackBodyPointer(), message->GetPackBodySize()) != message->GetPackBodySize())
					break;
				if (!(message->Unpack(crc ? 1 : 0) & igtl::MessageHeader::UNPACK_BODY))
					break;
				std::vector<unsigned char> pixels(static_cast<const unsigned char*>(message->GetScalarPointer()),
												  static_cast<const unsigned char*>(message->GetScalarPointer()) + message->GetImageSize());
				benchmark::DoNotOptimize(pixels.data());
				received.add();
			}
			socket->CloseSocket();
		});
		igtl::ClientSocket::Pointer client = igtl::ClientSocket::New();
		client->ConnectToServer("127.0.0.1", port);
		std::shared_ptr<MemImage> image = pattern();

		const auto start = Clock::now();
		for (int i = 0; i < messagesPerRun; ++i)
		{
			igtl::ImageMessage::Pointer message = igtl::ImageMessage::New();
			message->SetDimensions(width, height, 1);
			message->SetScalarType(igtl::ImageMessage::TYPE_UINT8);
			message->SetDeviceName("bench");
			message->AllocateScalars();
			std::memcpy(message->GetScalarPointer(), image->data(), image->byteSize());
			message->Pack();
			client->Send(message->GetPackPointer(), message->GetPackSize());
		}
		received.waitFor(messagesPerRun);
		const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
		server.join();
		client->CloseSocket();
		listening->CloseSocket();
		return seconds;
	}

	double g_raw[2] = {0.0, 0.0};

	void BM_Image640x480_RawLibrary(benchmark::State& state)
	{
		const bool crc = state.range(0) != 0;
		double seconds = 0.0;
		for (auto _ : state)
			seconds += rawRun(crc);
		const double rate = seconds > 0.0 ? messagesPerRun * static_cast<double>(state.iterations()) / seconds : 0.0;
		g_raw[crc ? 1 : 0] = rate;
		state.counters["messages_per_s"] = rate;
	}

	void BM_Image640x480_Plugin(benchmark::State& state)
	{
		const bool crc = state.range(0) != 0;
		double seconds = 0.0;
		for (auto _ : state)
		{
			const PluginRun run = pluginRun(crc);
			if (run.failure)
			{
				state.SkipWithError(run.failure);
				return;
			}
			seconds += run.seconds;
		}
		const double rate = seconds > 0.0 ? messagesPerRun * static_cast<double>(state.iterations()) / seconds : 0.0;
		state.counters["messages_per_s"] = rate;
		if (g_raw[crc ? 1 : 0] > 0.0)
			state.counters["ratio_to_raw"] = rate / g_raw[crc ? 1 : 0];
	}
}

BENCHMARK(BM_Image640x480_RawLibrary)->ArgName("crc")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Image640x480_Plugin)->ArgName("crc")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
