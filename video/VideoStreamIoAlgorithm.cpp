/*
 * Turns a set of properties into one running camera or file stream. configure picks the mode and
 * builds the stream, for a camera also narrowing its format list to one position; compute opens
 * and starts it, and takeOutput gives up ownership. m_stream is the sole owner, while
 * m_cameraStream and m_fileStream are plain views into it that must be cleared whenever it goes.
 * Once a stream is handed out, configuration reports from m_devicePath and m_lastFormat, and the
 * next compute builds a new stream.
 */
#include "video/VideoStreamIoAlgorithm.h"

#include "host/core/DataList.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "video/VideoCameraIoFactory.h"
#include "video/VideoFileStream.h"

#include <cmath>
#include <filesystem>
#include <limits>

namespace Quellmar
{
	namespace
	{
		const char* const kVideoStreamIoAlgorithmCategory = "Stream.VideoStreamIoAlgorithm";

		std::vector<std::string> videoFileExtensions() { return {"avi", "mkv", "mov", "mp4", "wmv", "ogv", "gif"}; }
	}

	VideoStreamIoAlgorithm::VideoStreamIoAlgorithm(StreamingMode mode)
		: IoAlgorithm(IoAlgorithm::Input, IoAlgorithm::LocationFile)
		, m_mode(mode)
	{
	}

	VideoStreamIoAlgorithm::~VideoStreamIoAlgorithm() { discardStream(); }

	// A null out makes this a pure query; otherwise the caller receives the new object through a
	// raw pointer.
	bool VideoStreamIoAlgorithm::createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() != 0)
			return false;
		if (out)
			*out = new VideoStreamIoAlgorithm(StreamingMode::Device);
		return true;
	}

	std::vector<std::string> VideoStreamIoAlgorithm::supportedFileExtensions() const { return videoFileExtensions(); }

	// Clears the owner and both views together, since a view left behind would dangle.
	void VideoStreamIoAlgorithm::discardStream()
	{
		// A camera or file stream closes itself when destroyed.
		m_stream.reset();
		m_fileStream = nullptr;
		m_cameraStream = nullptr;
	}

	void VideoStreamIoAlgorithm::configure(const Properties* p)
	{
		if (!p)
			return;
		IoAlgorithm::configure(p);
		std::string location;
		if (p->param("location", location))
			setLocation(location);

		int mode = 0;
		// Without a mode only the location has changed, and an existing stream stays as it is.
		if (!p->param("mode", mode))
			return;
		std::string backend;
		if (p->param("backend", backend))
			m_backend = backend;
		if (mode == static_cast<int>(StreamingMode::Device))
			m_mode = StreamingMode::Device;
		else if (mode == static_cast<int>(StreamingMode::File))
		{
			m_mode = StreamingMode::File;
			std::string filename;
			// The display string is read only when there is no filename; either one replaces the
			// location set above.
			if (p->param("filename", filename) || p->param("displayString", filename))
				setLocation(filename);
		}
		else
		{
			QLM_LOG_ERROR(kVideoStreamIoAlgorithmCategory, "Unknown mode");
			return;
		}

		// Runs only after the mode is known to be valid, so an unknown mode keeps the current
		// stream.
		discardStream();

		if (m_mode == StreamingMode::File)
		{
			auto fileStream = std::make_unique<VideoFileStream>();
			fileStream->setFilename(this->location());
			m_fileStream = fileStream.get();
			m_stream = std::move(fileStream);
			return;
		}

		if (!p->param("devicePath", m_devicePath))
			return;
		std::unique_ptr<VideoCameraStream> camera = createCameraStream(m_devicePath);
		// When no backend lists the path, m_stream stays null and compute makes its own attempt
		// with m_backend.
		if (!camera)
			return;
		m_cameraStream = camera.get();
		m_stream = std::move(camera);

		std::size_t position = 0;
		// On false, chooseFormat has already discarded the stream, so m_cameraStream is null and
		// must not be used.
		if (!chooseFormat(*p, position))
			return;
		// A refused position leaves the camera without a format: it will not open.
		m_cameraStream->setFormat(position);
		m_lastFormat = m_cameraStream->format();
	}

	// Narrows the list by width, height, rate and codec in that order. An explicit formatIdx
	// bypasses all of this, and without a width the other keys are ignored and position 0 is used.
	bool VideoStreamIoAlgorithm::chooseFormat(const Properties& p, std::size_t& position)
	{
		int formatIdx = 0;
		if (p.param("formatIdx", formatIdx))
		{
			// A negative position becomes a huge one, which the camera refuses.
			position = static_cast<std::size_t>(static_cast<long long>(formatIdx));
			return true;
		}
		int width = 0;
		if (!p.param("width", width))
		{
			position = 0;
			return true;
		}
		const std::vector<VideoCameraStream::VideoStreamFrameFormat>& formats = m_cameraStream->device().formats;
		if (formats.empty())
		{
			QLM_LOG_ERROR(kVideoStreamIoAlgorithmCategory, "Camera cannot be opened. No supported formats");
			// This also destroys the camera that formats refers to, so nothing may read the list
			// afterwards.
			discardStream();
			return false;
		}

		// Holds positions in the camera's list, in ascending order, so that a remaining tie goes
		// to the earliest format.
		std::vector<std::size_t> candidates;
		for (std::size_t i = 0; i < formats.size(); ++i)
			if (width >= 0 && formats[i].width == static_cast<std::uint64_t>(width))
				candidates.push_back(i);

		// Builds a separate vector, so candidates is replaced only after the loop over it has
		// ended.
		const auto keep = [&candidates](const auto& predicate) {
			std::vector<std::size_t> kept;
			for (std::size_t i : candidates)
				if (predicate(i))
					kept.push_back(i);
			return kept;
		};

		int height = 0;
		// A missing or zero height selects the tallest format of that width: with 1920x1080 and
		// 1920x1200, only the latter stays. A negative height matches nothing and ends in the
		// fallback below.
		if (p.param("height", height) && height != 0)
			candidates = keep([&](std::size_t i) { return height > 0 && formats[i].height == static_cast<std::uint64_t>(height); });
		else
		{
			std::uint64_t tallest = 0;
			for (std::size_t i : candidates)
				tallest = std::max(tallest, formats[i].height);
			candidates = keep([&](std::size_t i) { return formats[i].height == tallest; });
		}

		double fps = 0.0;
		if (p.param("fps", fps))
		{
			if (candidates.size() >= 2 && fps > 0.0)
			{
				// The tolerance lets a request for 30 match 29.97 but not 25. If no rate is near,
				// the candidates stay as they are, so a matching size outweighs the rate.
				const std::vector<std::size_t> near = keep([&](std::size_t i) { return std::abs(formats[i].fps - fps) < 0.5; });
				if (!near.empty())
					candidates = near;
			}
		}
		else
		{
			double fastest = -std::numeric_limits<double>::infinity();
			for (std::size_t i : candidates)
				fastest = std::max(fastest, formats[i].fps);
			// Exact comparison works here because fastest was copied from one of these formats.
			candidates = keep([&](std::size_t i) { return formats[i].fps == fastest; });
		}

		if (candidates.size() >= 2)
		{
			std::string codec;
			if (p.param("codec", codec))
			{
				for (std::size_t i : candidates)
				{
					if (formats[i].codec == codec)
					{
						// Assigning to candidates invalidates the loop's iterators, so the break
						// must follow at once. A codec that no candidate has leaves the list
						// unchanged, and its first entry wins.
						candidates = {i};
						break;
					}
				}
			}
			else
				candidates.resize(1);
		}

		if (candidates.empty())
		{
			QLM_LOG_WARN(kVideoStreamIoAlgorithmCategory, "Did not find requested format. Falling back to default format");
			position = 0;
		}
		else
			position = candidates.front();
		return true;
	}

	void VideoStreamIoAlgorithm::configuration(Properties* p) const
	{
		if (!p)
			return;
		IoAlgorithm::configuration(p);
		if (!location().empty())
			p->setParam("location", location());
		p->setParam("mode", static_cast<int>(m_mode));
		if (m_mode == StreamingMode::Device)
		{
			p->setParam("backend", m_backend);
			const std::vector<std::string> names = VideoCameraIoFactory::get().backends(false);
			if (!names.empty())
			{
				std::string joined;
				for (const std::string& name : names)
					joined += (joined.empty() ? "" : ", ") + name;
				p->setParamAttributes("backend", "values: '" + joined + "'");
			}
			p->setParam("displayString", m_cameraStream ? m_cameraStream->device().name : std::string("Camera"));
			p->setParam("devicePath", m_cameraStream ? m_cameraStream->device().devicePath : m_devicePath);
			const VideoCameraStream::VideoStreamFrameFormat& format = m_cameraStream ? m_cameraStream->format() : m_lastFormat;
			p->setParam("width", static_cast<unsigned long long>(format.width));
			p->setParam("height", static_cast<unsigned long long>(format.height));
			// An unknown rate is left out, because configure treats a missing fps as a request for
			// the fastest one.
			if (format.fps > 0.0)
				p->setParam("fps", format.fps);
			if (!format.codec.empty())
				p->setParam("codec", format.codec);
		}
		else
			p->setParam("filename", location());
	}

	void VideoStreamIoAlgorithm::compute()
	{
		// Set first, so that an early return or an exception from a future leaves the error status
		// in place.
		setStatus(StatusError);
		if (!m_stream)
		{
			if (m_mode == StreamingMode::Device)
			{
				std::unique_ptr<VideoCameraStream> camera = VideoCameraIoFactory::get().openDevice(m_backend, m_devicePath);
				// No format was chosen for it: the first of the device's list, as without a request.
				if (camera && camera->setFormat(0))
					m_lastFormat = camera->format();
				m_stream = std::move(camera);
			}
			else if (m_mode == StreamingMode::File)
			{
				auto fileStream = std::make_unique<VideoFileStream>();
				fileStream->setFilename(location());
				fileStream->setName(std::filesystem::path(location()).stem().string());
				m_stream = std::move(fileStream);
			}
			else
				return;
		}

		bool opened = false;
		if (m_stream)
		{
			// An exception carried by a future passes to the caller.
			opened = m_stream->openAsync().get();
			if (opened)
				opened = m_stream->startAsync().get();
		}
		if (opened)
		{
			setStatus(StatusSuccess);
			return;
		}
		// Leaves takeOutput with nothing to hand out and lets the next compute create a fresh
		// stream.
		discardStream();
		QLM_LOG_ERROR(kVideoStreamIoAlgorithmCategory, "Could not open video stream");
	}

	OwningDataList VideoStreamIoAlgorithm::takeOutput()
	{
		OwningDataList output;
		if (!m_stream)
			return output;
		// The list now owns the stream and may destroy it at any time, so both views are cleared
		// next.
		output.add(std::unique_ptr<Data>(m_stream.release()));
		m_fileStream = nullptr;
		m_cameraStream = nullptr;
		return output;
	}

	std::unique_ptr<VideoCameraStream> VideoStreamIoAlgorithm::createCameraStream(const std::string& devicePath)
	{
		VideoCameraIoFactory& registry = VideoCameraIoFactory::get();
		// Registry order decides when several backends list the same path. The first match is
		// final: if its open yields null, no other backend is tried.
		for (const std::string& backend : registry.backends(true))
			for (const VideoCameraStream::VideoCameraDeviceInfo& device : registry.devices(backend))
				if (device.devicePath == devicePath)
					return registry.openDevice(backend, devicePath);
		return nullptr;
	}

	// A device listed by two backends appears twice, as duplicates are not removed.
	std::vector<VideoCameraStream::VideoCameraDeviceInfo> VideoStreamIoAlgorithm::enumerateCameraStreams()
	{
		VideoCameraIoFactory& registry = VideoCameraIoFactory::get();
		std::vector<VideoCameraStream::VideoCameraDeviceInfo> all;
		for (const std::string& backend : registry.backends(true))
			for (VideoCameraStream::VideoCameraDeviceInfo& device : registry.devices(backend))
				all.push_back(std::move(device));
		return all;
	}

	template <>
	bool VideoStreamIoFile::createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() != 0)
			return false;
		if (out)
			*out = new VideoStreamIoFile();
		return true;
	}

	template <>
	bool VideoStreamIoDevice::createCompatible(const DataList& data, Algorithm** out)
	{
		// One registered backend is enough, even if it has no device at the moment.
		if (data.size() != 0 || VideoCameraIoFactory::get().backends(false).empty())
			return false;
		if (out)
			*out = new VideoStreamIoDevice();
		return true;
	}

	template <>
	std::vector<std::string> VideoStreamIoFile::supportedFileExtensions() const
	{
		return videoFileExtensions();
	}

	template <>
	std::vector<std::string> VideoStreamIoDevice::supportedFileExtensions() const
	{
		// Cameras are not opened from files, so this form claims no extension, unlike the base
		// class, which lists them in either mode.
		return {};
	}
}
