// Frames per second through the USB camera stream, against the capture library read directly, in
// the same run. The source is a fake device of the capture library, 640x480, that always has a
// new frame waiting (drawing it is part of every capture in both cases):
//  - VideoCameraStreamOpenPnp with a format of 1000 frames per second (argument 0: its capture
//    thread paces, at most one frame per 999 us) and with a format without a rate (argument 1:
//    read unpaced, the same work as the baseline): it captures, copies the frame into a new image
//    and emits it as an ImageStreamData to one counting receiver;
//  - a plain loop of Cap_hasNewFrame / Cap_captureFrame into one buffer plus one copy of the frame
//    into fresh memory, unpaced (the same capture and copy work without stream or pacing).
#include "host/capture/Capture.h"
#include "host/capture/CaptureFake.h"
#include "stream/StreamData.h"
#include "video/VideoCameraStreamOpenPnp.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

using namespace Quellmar;

namespace
{
	constexpr int framesPerRun = 300;
	const char* const deviceId = "bench-camera";

	void addDevice()
	{
		static const bool added = [] {
			CaptureFake::Device device;
			device.name = "Bench Camera";
			device.uniqueId = deviceId;
			device.formats = {{640, 480, CaptureFake::fourcc('Y', 'U', 'Y', '2'), 1000, 16},
				{640, 480, CaptureFake::fourcc('Y', 'U', 'Y', '2'), 0, 16}};
			device.deliveryFps = 0.0;
			CaptureFake::addDevice(device);
			return true;
		}();
		(void)added;
	}

	void BM_CameraStream(benchmark::State& state)
	{
		addDevice();
		VideoCameraStreamOpenPnp stream(deviceId);
		if (!stream.setFormat(static_cast<int>(state.range(0))) || !stream.openAsync().get())
		{
			state.SkipWithError("the fake camera did not open");
			return;
		}
		std::mutex mutex;
		std::condition_variable changed;
		long long frames = 0;
		auto connection = stream.signalNewData.connect([&](std::shared_ptr<const StreamData>) {
			std::lock_guard<std::mutex> lock(mutex);
			++frames;
			changed.notify_all();
		});
		for (auto _ : state)
		{
			{
				std::lock_guard<std::mutex> lock(mutex);
				frames = 0;
			}
			if (!stream.startAsync().get())
			{
				state.SkipWithError("the fake camera did not start");
				return;
			}
			{
				std::unique_lock<std::mutex> lock(mutex);
				changed.wait(lock, [&] { return frames >= framesPerRun; });
			}
			state.PauseTiming();
			// A camera still running would make the next round's start a no-op and its frames early.
			if (!stream.stopAsync().get())
			{
				state.SkipWithError("the fake camera did not stop");
				return;
			}
			state.ResumeTiming();
		}
		connection->disconnect();
		// The frames are counted: a refused close changes no figure, and the destruction closes it anyway.
		(void)stream.closeAsync().get();
		state.SetItemsProcessed(state.iterations() * framesPerRun);
	}
	// Argument: the format's position, 0 paced at 1000 fps, 1 without a rate (read unpaced).
	BENCHMARK(BM_CameraStream)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

	void BM_CaptureLibraryLoopBaseline(benchmark::State& state)
	{
		addDevice();
		CapContext context = Cap_createContext();
		int index = -1;
		for (std::uint32_t i = 0; i < Cap_getDeviceCount(context); ++i)
			if (const char* id = Cap_getDeviceUniqueID(context, i); id && std::strcmp(id, deviceId) == 0)
				index = static_cast<int>(i);
		const CapStream stream = index >= 0 ? Cap_openStream(context, static_cast<CapDeviceID>(index), 0) : -1;
		if (stream < 0)
		{
			state.SkipWithError("the fake camera did not open");
			Cap_releaseContext(context);
			return;
		}
		std::vector<unsigned char> buffer(640 * 480 * 3);
		for (auto _ : state)
		{
			for (int i = 0; i < framesPerRun; ++i)
			{
				while (Cap_hasNewFrame(context, stream) == 0)
				{
				}
				Cap_captureFrame(context, stream, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
				std::unique_ptr<unsigned char[]> copy(new unsigned char[buffer.size()]);
				std::memcpy(copy.get(), buffer.data(), buffer.size());
				benchmark::DoNotOptimize(copy.get());
			}
		}
		Cap_closeStream(context, stream);
		Cap_releaseContext(context);
		state.SetItemsProcessed(state.iterations() * framesPerRun);
	}
	BENCHMARK(BM_CaptureLibraryLoopBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
}
