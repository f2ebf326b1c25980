/*
 * Runs an OpenCV capture on a dedicated thread and hands its frames to the stream. The start hook
 * launches the subclass's `captureThread()`, which can pull frames with `readImage` and pass them
 * on with `emitCapturedFrame`; the stop and close hooks end that thread. These hooks hold the
 * mutex throughout their work on the thread and the capture, so the thread's body must not take
 * it.
 */
#include "video/VideoStreamBackendOpenCV.h"

#include "host/core/Log.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <exception>

namespace Quellmar
{
	namespace
	{
		/// OpenGL's code of unsigned 8-bit pixels.
		constexpr int unsignedBytePixelType = 5121;
	}

	VideoStreamBackendOpenCV::VideoStreamBackendOpenCV()
		: ImageStream(std::string())
		, m_capture(std::make_unique<cv::VideoCapture>())
		, m_captureThread(*this, "Video capture thread", "")
	{
	}

	// By now the subclass part is gone, and `captureThread()` with it, so a subclass has to end
	// the thread in its own destructor; this call is the last resort while the capture still
	// exists.
	VideoStreamBackendOpenCV::~VideoStreamBackendOpenCV()
	{
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		m_captureThread.end();
	}

	bool VideoStreamBackendOpenCV::isCaptureOpen() const
	{
		return m_capture && m_capture->isOpened();
	}

	bool VideoStreamBackendOpenCV::readImage(TypedImage<unsigned char>* image, double& positionMs, std::chrono::system_clock::time_point& readTime)
	{
		if (!m_capture || !m_capture->isOpened() || !image || image->pixelType() != unsignedBytePixelType || !image->pointer())
			return false;

		const int width = image->width();
		const int height = image->height();
		const int channels = image->channels();
		unsigned char* const buffer = image->pointer();
		// A header over the image's own memory: a frame of this size and type is decoded straight
		// into it; any other frame gets memory of its own and is refused below.
		cv::Mat frame(height, width, channels == 3 ? CV_8UC3 : CV_8UC1, buffer);
		if (!m_capture->read(frame))
			return false;

		readTime = std::chrono::system_clock::now();
		const double position = m_capture->get(cv::CAP_PROP_POS_MSEC);
		// Some captures report no usable position; -1, for instance, becomes 0.0.
		positionMs = position > 0.0 ? position : 0.0;

		// The pointer comparison catches a frame for which OpenCV allocated new memory: a 1280x720
		// frame read for a 640x480 image never reached the image's buffer. It also refuses channel
		// counts other than 1 and 3, for which the header above was made with one channel.
		if (frame.cols != width || frame.rows != height || frame.channels() != channels || frame.depth() != CV_8U || frame.data != buffer)
			return false;
		if (channels == 3)
			cv::cvtColor(frame, frame, cv::COLOR_BGR2RGB);
		return true;
	}

	bool VideoStreamBackendOpenCV::closeImpl()
	{
		bool released = false;
		{
			std::lock_guard<std::recursive_mutex> lock(m_mutex);
			if (!m_capture)
				return false;
			// Ended before the release, because the thread's body uses the capture.
			m_captureThread.end();
			if (m_capture->isOpened())
			{
				m_capture->release();
				// Stays false when the capture was already closed, so a repeated close succeeds
				// without announcing another end.
				released = true;
			}
		}
		// Announced by the close once this hook has returned.
		if (released)
			endFoundInHook();
		return true;
	}

	bool VideoStreamBackendOpenCV::startImpl()
	{
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		// A second thread would read the same capture concurrently, so a start is refused while
		// one exists.
		if (!isCaptureOpen() || m_captureThread.running())
			return false;
		m_captureThread.start([this] { captureThread(); });
		return true;
	}

	bool VideoStreamBackendOpenCV::stopImpl()
	{
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		if (!isCaptureOpen())
			return false;
		m_captureThread.end();
		return true;
	}

	Stream::WorkResult VideoStreamBackendOpenCV::doWork()
	{
		WorkResult result;
		result.keepWorking = false;
		return result;
	}

	VideoStreamBackendOpenCV::Emission VideoStreamBackendOpenCV::emitCapturedFrame(std::shared_ptr<const StreamData> data, int frame)
	{
		// The callable refers to the local `data`, so it is valid only during this call.
		return m_captureThread.emitThroughGates([&] { return deliverNewData(std::move(data)); }, frame);
	}
}
