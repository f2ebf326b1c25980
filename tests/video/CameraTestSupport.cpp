/*
 * Gives the camera tests fake capture devices, a recorder that turns a stream's signals into data
 * a test can wait on, and a camera whose settings exist only in memory. The recorder's signal
 * handlers append under a mutex and wake the waiting test, whose accessors hand out copies. In the
 * settings camera, both apply calls and direct changes end in one locked setter that finds the
 * parameter by path and clamps the value. A test first registers the backend, then adds its fake
 * devices, which are removed when it ends.
 */
#include "CameraTestSupport.h"

#include "host/capture/Capture.h"
#include "host/core/SignalConnection.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "stream/ImageStreamData.h"
#include "video/VideoCameraIoFactory.h"
#include "video/VideoCameraStreamOpenPnp.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Quellmar::CameraTest
{
	void ensureOpenPnpBackend()
	{
		VideoCameraIoFactory::get().registerBackend("OpenPNP", &VideoCameraStreamOpenPnp::enumerateDevices,
			[](const std::string& devicePath) -> std::unique_ptr<VideoCameraStream> { return std::make_unique<VideoCameraStreamOpenPnp>(devicePath); });
	}

	bool realCamerasPresent()
	{
		// A fake device still listed would count as a real camera, so the list is emptied first.
		// Call this before adding a test's own devices, since it removes those too.
		CaptureFake::removeAll();
		return !VideoCameraStreamOpenPnp::enumerateDevices().empty();
	}

	CaptureFake::Format format(std::uint32_t width, std::uint32_t height, std::uint32_t fps, const char* codec)
	{
		CaptureFake::Format f;
		f.width = width;
		f.height = height;
		f.fps = fps;
		// Reads exactly four characters, so `codec` must have at least four; further ones are
		// ignored.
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
			// Data without an image is still recorded, with size, channels and number left at 0,
			// so the count covers every data signal. Of several images only the first is looked
			// at.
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
			// Locked only once the frame is complete, so a waiting test never sees a half-filled
			// entry.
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
		// Both handlers capture `this`, so they are disconnected before the mutex and the vectors
		// they use are destroyed.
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
		// Frames are never removed, so `count` is a total since construction, not a number of
		// further frames.
		return m_changed.wait_for(lock, timeout, [&] { return m_frames.size() >= count; });
	}

	bool CameraRecorder::waitForEnded(std::chrono::milliseconds timeout) const
	{
		std::unique_lock<std::mutex> lock(m_mutex);
		return m_changed.wait_for(lock, timeout, [&] { return m_endedCount > 0; });
	}

	namespace
	{
		/// The block holding the parameter at `path` and the parameter's key; null when none does.
		template <typename Block>
		Block* blockOf(Block& root, const std::string& path, std::string& key)
		{
			// "Image/gain" splits at its last slash into block path "Image" and key "gain";
			// "exposure" has no slash and is looked up in the root.
			const std::size_t slash = path.rfind('/');
			if (slash == std::string::npos)
			{
				key = path;
				return root.hasParam(path) ? &root : nullptr;
			}
			key = path.substr(slash + 1);
			for (auto* sub : root.subPropertiesAll(path.substr(0, slash)))
				if (sub->hasParam(key))
					return sub;
			return nullptr;
		}
	}

	SettingsBlockCamera::SettingsBlockCamera(const std::string& deviceName, bool withSettings)
		: ImageStream("Settings Block Camera")
		, VideoCameraStream("Settings Block Camera")
		, m_settings("Camera")
	{
		deviceInfo.name = deviceName;
		deviceInfo.devicePath = "settings-block:" + deviceName;
		// The block stays empty here, so later changes find no parameter and are dropped.
		if (!withSettings)
			return;
		m_settings.setParam("exposure", 20.0);
		m_settings.setParamAttributes("exposure", "min: 1");
		Properties* image = m_settings.addSubProperties("Image");
		image->setParam("gain", 1.5);
		image->setParamAttributes("gain", "min: 0, max: 10");
		image->setParam("brightness", 0);
		image->setParamAttributes("brightness", "min: -50, max: 50");
	}

	// Closing has to happen in this destructor: once it has finished, virtual calls no longer
	// reach this class's hooks.
	SettingsBlockCamera::~SettingsBlockCamera() { closeForDestruction(); }

	void SettingsBlockCamera::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		std::lock_guard<std::mutex> lock(m_mutex);
		m_configurationThreads.push_back(std::this_thread::get_id());
		properties->copyFrom(m_settings, Properties::CopyKeepName | Properties::CopyMerge);
	}

	Properties SettingsBlockCamera::tryApplySettings(const Properties* settings) { return apply(settings, m_tryCalls); }

	Properties SettingsBlockCamera::forceApplySettings(const Properties* settings) { return apply(settings, m_forceCalls); }

	// Trying and forcing behave alike and differ only in the list that records the call. `calls`
	// refers to a member, so it is touched only under the mutex.
	Properties SettingsBlockCamera::apply(const Properties* settings, std::vector<Properties>& calls)
	{
		Properties result;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			// A null request is recorded as an empty block, so the list has one entry per call.
			calls.push_back(settings ? *settings : Properties());
			if (settings)
			{
				for (const auto& param : settings->params())
					setLocked(param.key, param.value);
				// Goes one level down only; blocks nested inside a sub-block are recorded but not
				// applied.
				for (const Properties* sub : settings->subProperties())
					for (const auto& param : sub->params())
						setLocked(sub->name() + "/" + param.key, param.value);
			}
			result = m_settings;
		}
		// Emitted after the mutex is released: a handler that reads the configuration on this
		// thread would otherwise deadlock. `result` was copied before, so it lacks changes made by
		// handlers.
		if (emitOnApply.load())
			signalParametersChanged.emitSignal();
		return result;
	}

	// The caller must hold `m_mutex`, which is not recursive.
	bool SettingsBlockCamera::setLocked(const std::string& path, const Properties::Value& value)
	{
		std::string key;
		Properties* block = blockOf(m_settings, path, key);
		if (!block)
			return false;
		double number = 0.0;
		// A value that cannot be read as a number leaves the parameter as it was.
		if (!value.get(number))
			return false;
		// The device's own limits; the block does not tell the form the exposure's maximum.
		const std::string full = block == &m_settings ? key : "Image/" + key;
		// An exposure of 250 is stored as 100, and one of 0 as 1. The last branch takes every
		// other key, so a new setting with another range needs its own.
		if (full == "exposure")
			number = std::clamp(number, 1.0, 100.0);
		else if (full == "Image/gain")
			number = std::clamp(number, 0.0, 10.0);
		else
			number = std::clamp(number, -50.0, 50.0);
		if (block->findParam(key)->value.type() == Properties::Value().type())
			block->setParam(key, static_cast<int>(std::lround(number)));
		else
			block->setParam(key, number);
		return true;
	}

	void SettingsBlockCamera::setSetting(const std::string& path, double value)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// Clamped like an applied value, so a brightness of 80 becomes 50; an unknown path is
		// silently ignored.
		setLocked(path, Properties::Value(value));
	}

	double SettingsBlockCamera::setting(const std::string& path) const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		std::string key;
		const Properties* block = blockOf(m_settings, path, key);
		// NaN compares unequal even to itself, so a test for a missing setting needs `std::isnan`.
		double value = std::numeric_limits<double>::quiet_NaN();
		if (block)
			block->param(key, value);
		return value;
	}

	std::vector<Properties> SettingsBlockCamera::tryCalls() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_tryCalls;
	}

	std::vector<Properties> SettingsBlockCamera::forceCalls() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_forceCalls;
	}

	std::vector<std::thread::id> SettingsBlockCamera::configurationThreads() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_configurationThreads;
	}
}
