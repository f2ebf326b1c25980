#include "video/VideoCameraStreamOpenPnp.h"

#include "host/core/Log.h"
#include "host/core/ThreadName.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/TypedImage.h"
#include "stream/ImageStreamData.h"

#include <sched.h>

#include <chrono>
#include <exception>
#include <limits>

namespace Quellmar
{
	namespace
	{
		const char* const kVideoCameraStreamOpenPnpCategory = "Stream.VideoCameraStreamOpenPnp";

		/// A library context for one enumeration, released when it goes.
		struct TemporaryContext
		{
			CapContext handle = Cap_createContext();
			~TemporaryContext()
			{
				if (handle)
					Cap_releaseContext(handle);
			}
		};

		std::string fourccText(std::uint32_t fourcc)
		{
			std::string text(4, '\0');
			for (int i = 0; i < 4; ++i)
				text[i] = static_cast<char>((fourcc >> (8 * i)) & 0xff);
			return text;
		}
	}

	std::vector<VideoCameraStream::VideoCameraDeviceInfo> VideoCameraStreamOpenPnp::enumerateDevices()
	{
		std::vector<VideoCameraDeviceInfo> devices;
		TemporaryContext context;
		if (!context.handle)
			return devices;
		const std::uint32_t count = Cap_getDeviceCount(context.handle);
		for (std::uint32_t device = 0; device < count; ++device)
		{
			VideoCameraDeviceInfo info;
			const char* name = Cap_getDeviceName(context.handle, device);
			const char* id = Cap_getDeviceUniqueID(context.handle, device);
			info.name = name ? name : "";
			info.devicePath = id ? id : "";
			const std::int32_t formats = Cap_getNumFormats(context.handle, device);
			for (std::int32_t k = 0; k < formats; ++k)
			{
				CapFormatInfo format{};
				if (Cap_getFormatInfo(context.handle, device, static_cast<CapFormatID>(k), &format) != CAPRESULT_OK)
					continue;
				VideoStreamFrameFormat entry;
				entry.index = k;
				entry.width = format.width;
				entry.height = format.height;
				entry.fps = static_cast<double>(format.fps);
				entry.bitsPerPixel = format.bpp;
				entry.codec = fourccText(format.fourcc);
				info.formats.push_back(entry);
			}
			info.sortResolutions();
			devices.push_back(std::move(info));
		}
		return devices;
	}

	VideoCameraStreamOpenPnp::VideoCameraStreamOpenPnp(const std::string& devicePath)
		: ImageStream("OpenPNP Video Camera")
		, VideoCameraStream("OpenPNP Video Camera")
		, m_captureThread(*this, "Camera capture thread", kVideoCameraStreamOpenPnpCategory)
	{
		context = Cap_createContext();
		const std::vector<VideoCameraDeviceInfo> devices = enumerateDevices();
		for (std::size_t i = 0; i < devices.size(); ++i)
		{
			if (devices[i].devicePath == devicePath)
			{
				deviceInfo = devices[i];
				deviceIndex = static_cast<std::int32_t>(i);
				break;
			}
		}
	}

	VideoCameraStreamOpenPnp::~VideoCameraStreamOpenPnp()
	{
		// Waits first for a stop that the capture thread asked for after a failed capture.
		closeForDestruction();
		// Every capture thread but the calling one, before the camera's context goes.
		m_captureThread.endForDestruction();
		if (streamId >= 0 && context)
			Cap_closeStream(context, streamId.load());
		if (context)
			Cap_releaseContext(context);
		context = nullptr;
	}

	bool VideoCameraStreamOpenPnp::setFormat(std::size_t position)
	{
		if (position >= deviceInfo.formats.size())
			return false;
		if (position > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
			return false;
		if (streamId >= 0 && (callbackGate().isOwnThread() || m_captureThread.onThread()))
		{
			// Closing and reopening waits for the worker, which would then wait on itself.
			QLM_LOG_ERROR(kVideoCameraStreamOpenPnpCategory, "The format of an open camera cannot be changed from its own worker or capture thread: "
																 "a slot may stop, close or destroy the camera (\"Ending an owner from its own callback\")");
			return false;
		}
		if (streamId < 0)
		{
			VideoCameraStream::setFormat(position);
			formatPosition = static_cast<std::int32_t>(position);
			return true;
		}
		// Closed first (a running stream is stopped), so the capture thread never sees the change.
		// A close refused (beside a transition another thread asked for) leaves the format as it is.
		if (!closeAsync().get())
		{
			QLM_LOG_ERROR(kVideoCameraStreamOpenPnpCategory, "The format of the camera was not changed: it could not be closed; it is " +
																 Stream::stateToString(currentState()));
			return false;
		}
		VideoCameraStream::setFormat(position);
		formatPosition = static_cast<std::int32_t>(position);
		return openAsync().get();
	}

	int VideoCameraStreamOpenPnp::readImage(MemImage* image)
	{
		if (!image || !context || streamId.load() < 0)
			return -1;
		const CapStream id = streamId.load();
		if (Cap_hasNewFrame(context, id) == 0)
			return 0;
		const std::size_t bytes = image->descriptor().byteSize();
		if (bytes > std::numeric_limits<std::uint32_t>::max())
			return -1;
		return Cap_captureFrame(context, id, image->data(), static_cast<std::uint32_t>(bytes)) == CAPRESULT_OK ? 1 : -1;
	}

	bool VideoCameraStreamOpenPnp::openImpl()
	{
		if (deviceIndex < 0 || formatPosition < 0 || !context)
			return false;
		if (streamId >= 0)
		{
			// A capture stream left open: closed directly, not through a nested close request.
			Cap_closeStream(context, streamId.load());
			streamId = -1;
		}
		const std::size_t position = static_cast<std::size_t>(formatPosition.load());
		if (position >= deviceInfo.formats.size())
			return false;
		const std::int32_t index = deviceInfo.formats[position].index;
		if (index < 0)
			return false;
		streamId = Cap_openStream(context, static_cast<CapDeviceID>(deviceIndex), static_cast<CapFormatID>(index));
		return streamId >= 0;
	}

	bool VideoCameraStreamOpenPnp::closeImpl()
	{
		m_captureThread.end();
		if (context && streamId >= 0)
			Cap_closeStream(context, streamId.load());
		streamId = -1;
		return true;
	}

	bool VideoCameraStreamOpenPnp::startImpl()
	{
		m_captureThread.end();
		m_captureThread.start([this] { captureThread(); });
		return true;
	}

	bool VideoCameraStreamOpenPnp::stopImpl()
	{
		if (!context)
			return false;
		m_captureThread.end();
		return true;
	}

	Stream::WorkResult VideoCameraStreamOpenPnp::doWork()
	{
		WorkResult result;
		result.keepWorking = false;
		return result;
	}

	void VideoCameraStreamOpenPnp::captureThread()
	{
		Threading::setCurrentThreadName("CameraCapture");
		const VideoStreamFrameFormat format = currentFormat;
		if (format.width == 0 || format.height == 0)
			return;
		if (format.width > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ||
			format.height > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
		{
			QLM_LOG_ERROR(kVideoCameraStreamOpenPnpCategory, "The camera's format is too large to capture");
			return;
		}
		auto image = TypedImage<unsigned char>::create(static_cast<int>(format.width), static_cast<int>(format.height), 1, 3);
		if (!image || !image->pointer())
		{
			QLM_LOG_ERROR(kVideoCameraStreamOpenPnpCategory, "Cannot allocate a camera frame of " + std::to_string(format.width) + "x" + std::to_string(format.height));
			return;
		}
		// Waits for the start to complete (the core sets `Running` after `startImpl` returned);
		// a start that fails ends the thread.
		if (!m_captureThread.waitUntilRunning())
			return;

		using Clock = std::chrono::steady_clock;
		// At most one frame per period, 0.1 % shorter than the frame time so that a camera
		// delivering at its nominal rate is kept up with; a format without a rate is not paced.
		const std::chrono::microseconds period =
			format.fps > 0.0 ? std::chrono::microseconds(static_cast<long long>(0.999 / format.fps * 1e6)) : std::chrono::microseconds(0);
		Clock::time_point deadline = Clock::now();
		while (!Threading::CallbackGate::threadEnded() && currentState() == Running)
		{
			Clock::time_point now = Clock::now();
			if (now < deadline)
			{
				if (!m_captureThread.waitWhileRunningUntil(deadline))
					break;
				now = Clock::now();
			}
			const int result = readImage(image.get());
			if (result < 0)
			{
				QLM_LOG(Log::Debug, "", "Failed to read frames from video stream, leaving capture thread now.");
				if (m_captureThread.emitThroughGates([this] { return emitStreamEnded(); }) != VideoCaptureThread::Emission::Emitted)
					return;
				// Not waited for: the stop joins this thread. Refused, it is beside a stop or a close
				// another thread asked for, which ends this run all the same.
				stopAsync();
				break;
			}
			if (result == 0)
			{
				if (now >= deadline + period)
					deadline += period;
				sched_yield();
				continue;
			}
			deadline += period;
			std::unique_ptr<TypedImage<unsigned char>> copy = image->clone();
			if (!copy)
				continue;
			auto shared = std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(copy)));
			auto data = std::make_shared<ImageStreamData>(this, shared);
			data->setTimestampDevice(0);
			data->setTimestampArrival(std::chrono::system_clock::now());
			// Not emitted once a stop or close has begun; a slot may have stopped, closed or destroyed
			// the stream: nothing of it is touched then.
			if (m_captureThread.emitThroughGates([&] { return deliverNewData(std::move(data)); }) != VideoCaptureThread::Emission::Emitted)
				return;
		}
	}
}
