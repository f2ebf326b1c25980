/*
 * Feeds the 8-bit images of a stream's frames to a video writer. Initialising, encoding and
 * finalising share one mutex, so the file is not closed in the middle of a frame.
 */
#include "recording/StreamToVideoRecorder.h"

#include "host/core/Log.h"
#include "host/core/SignalConnection.h"
#include "host/image/SharedImage.h"
#include "host/image/TypedImage.h"
#include "stream/ImageStream.h"
#include "stream/ImageStreamData.h"

#include <cstdint>

namespace Quellmar
{
	namespace
	{
		const char* const kStreamToVideoRecorderCategory = "StreamToVideoRecorder";
	}

	StreamToVideoRecorder::StreamToVideoRecorder(ImageStream& stream)
	{
		m_connection = stream.signalNewData.connect([this](std::shared_ptr<const StreamData> data) { onStreamData(data); });
	}

	StreamToVideoRecorder::~StreamToVideoRecorder()
	{
		// Disconnecting waits for a frame being handled on the producing thread.
		if (m_connection)
			m_connection->disconnect();
		m_connection.reset();
	}

	bool StreamToVideoRecorder::initialize(int width, int height, int fps, const std::string& format, const std::string& encoder,
		const std::vector<std::pair<std::string, std::string>>& options, const std::string& path)
	{
		std::lock_guard<std::mutex> lock(m_lock);
		return m_writer.initialize(width, height, fps, VideoFileRecorder::Yuv420p, format, encoder, options, path) == 0;
	}

	void StreamToVideoRecorder::setSkip(int n)
	{
		// Locked: the producing thread reads both counters.
		std::lock_guard<std::mutex> lock(m_lock);
		m_skip = n;
		// Starting at n - 1 lets the very next frame through. With n = 3 the counter starts at 2,
		// so that frame is written and the counter drops to 0; two frames then raise it to 2
		// unwritten, and the fourth is written.
		m_skipCounter = n - 1;
	}

	int StreamToVideoRecorder::finalize()
	{
		std::lock_guard<std::mutex> lock(m_lock);
		return m_writer.finalize();
	}

	void StreamToVideoRecorder::clear()
	{
		m_writer.clear();
	}

	bool StreamToVideoRecorder::ok() const
	{
		return m_writer.ok();
	}

	void StreamToVideoRecorder::onStreamData(const std::shared_ptr<const StreamData>& data)
	{
		const auto* frame = dynamic_cast<const ImageStreamData*>(data.get());
		if (!frame)
		{
			if (Log::isAccepted(Log::Warning, kStreamToVideoRecorderCategory))
				Log::log(Log::Warning, kStreamToVideoRecorderCategory, "Received non-image stream data", "", -1);
			return;
		}
		// A writer that is not ready (or finishing its file) takes no frame: no need to wait for it.
		if (!m_writer.ok())
			return;

		// The parameter only refers to the caller's pointer; this copy keeps the frame alive until
		// its images are encoded.
		const std::shared_ptr<const StreamData> hold = data;
		// The writer is asked again under the lock because finalize() may have closed the file
		// while this thread waited.
		std::lock_guard<std::mutex> lock(m_lock);
		if (!m_writer.ok())
			return;
		if (m_skipCounter < m_skip - 1)
		{
			++m_skipCounter;
			return;
		}
		// Skipping counts stream packets, not images: a chosen packet has all its 8-bit images
		// written.
		m_skipCounter = 0;
		for (const std::shared_ptr<const SharedImage>& image : frame->images())
		{
			// A missing image becomes a null pointer, fails the cast below and is reported like
			// one of the wrong pixel type.
			const MemImage* mem = image ? image->mem() : nullptr;
			if (dynamic_cast<const TypedImage<std::uint8_t>*>(mem))
				m_writer.encodeFrame(*mem);
			else if (Log::isAccepted(Log::Warning, kStreamToVideoRecorderCategory))
				Log::log(Log::Warning, kStreamToVideoRecorderCategory, "Ignoring non-8bit image", "", -1);
		}
	}
}
