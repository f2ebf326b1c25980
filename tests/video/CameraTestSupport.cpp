#include "CameraTestSupport.h"

#include "host/capture/Capture.h"
#include "host/core/SignalConnection.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "stream/ImageStreamData.h"
#include "video/VideoCameraIoFactory.h"
#include "video/VideoCameraStreamOpenPnp.h"

namespace Quellmar::CameraTest
{
	void ensureOpenPnpBackend()
	{
		VideoCameraIoFactory::get().registerBackend("OpenPNP", &VideoCameraStreamOpenPnp::enumerateDevices,
			[](const std::string& devicePath) -> std::unique_ptr<VideoCameraStream> { return std::make_unique<VideoCameraStreamOpenPnp>(devicePath); });
	}

	bool realCamerasPresent()
	{
		CaptureFake::removeAll();
		return !VideoCameraStreamOpenPnp::enumerateDevices().empty();
	}

	CaptureFake::Format format(std::uint32_t width, std::uint32_t height, std::uint32_t fps, const char* codec)
	{
		CaptureFake::Format f;
		f.width = width;
		f.height = height;
		f.fps = fps;
		f.fourcc = CaptureFake::fourcc(codec[0], codec[1], codec[2], codec[3]);
		f.bpp = 16;
		return f;
	}

	CaptureFake::Device fakeDevice(const std::string& uniqueId, const std::vector<CaptureFake::Format>& formats, double deliveryFps, const std::string& name)
	{
		CaptureFake::Device device;
		device.name = name;
		device.uniqueId = uniqueId;
		device.formats = formats;
		device.deliveryFps = deliveryFps;
		return device;
	}

	void CameraTestBase::SetUp() { ensureOpenPnpBackend(); }

	void CameraTestBase::TearDown() { CaptureFake::removeAll(); }

	CameraRecorder::CameraRecorder(Stream& stream)
	{
		m_data = stream.signalNewData.connect([this](std::shared_ptr<const StreamData> data) {
			CameraFrame frame;
			frame.received = std::chrono::steady_clock::now();
			frame.deviceTimestamp = data->timestampDevice();
			frame.arrivalTimestamp = data->timestampArrival();
			if (auto image = std::dynamic_pointer_cast<const ImageStreamData>(data); image && !image->images().empty())
			{
				const MemImage* mem = image->images()[0]->mem();
				if (mem)
				{
					frame.width = mem->width();
					frame.height = mem->height();
					frame.channels = mem->channels();
					if (frame.width > 0 && frame.height > 0)
						frame.number = CaptureFake::frameNumber(static_cast<const unsigned char*>(mem->data()));
				}
			}
			std::lock_guard<std::mutex> lock(m_mutex);
			m_frames.push_back(frame);
			m_changed.notify_all();
		});
		m_ended = stream.signalStreamEnded.connect([this]() {
			std::lock_guard<std::mutex> lock(m_mutex);
			++m_endedCount;
			m_changed.notify_all();
		});
	}

	CameraRecorder::~CameraRecorder()
	{
		m_data->disconnect();
		m_ended->disconnect();
	}

	std::vector<CameraFrame> CameraRecorder::frames() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_frames;
	}

	std::size_t CameraRecorder::count() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_frames.size();
	}

	int CameraRecorder::ended() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_endedCount;
	}

	bool CameraRecorder::waitForCount(std::size_t count, std::chrono::milliseconds timeout) const
	{
		std::unique_lock<std::mutex> lock(m_mutex);
		return m_changed.wait_for(lock, timeout, [&] { return m_frames.size() >= count; });
	}

	bool CameraRecorder::waitForEnded(std::chrono::milliseconds timeout) const
	{
		std::unique_lock<std::mutex> lock(m_mutex);
		return m_changed.wait_for(lock, timeout, [&] { return m_endedCount > 0; });
	}
}
