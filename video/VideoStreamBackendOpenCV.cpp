#include "video/VideoStreamBackendOpenCV.h"

#include "host/core/Log.h"
#include "host/core/SignalConnection.h"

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
	{
		// Every state change wakes the capture thread's waits, so that it neither spins on the
		// state nor sleeps through a stop.
		m_stateConnection = signalStateChanged.connect([this](StateChange) {
			std::lock_guard<std::mutex> lock(m_stateWaitMutex);
			// The first announcement after `startImpl` is the outcome of the start.
			m_startPending = false;
			m_stateWaitCondition.notify_all();
		});
	}

	VideoStreamBackendOpenCV::~VideoStreamBackendOpenCV()
	{
		if (m_stateConnection)
			m_stateConnection->disconnect();
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		joinCaptureThread();
	}

	bool VideoStreamBackendOpenCV::isCaptureOpen() const
	{
		return m_capture && m_capture->isOpened();
	}

	bool VideoStreamBackendOpenCV::hasCaptureThread() const
	{
		return m_captureThreads.running();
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
		positionMs = position > 0.0 ? position : 0.0;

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
			joinCaptureThread();
			if (m_capture->isOpened())
			{
				m_capture->release();
				released = true;
			}
		}
		if (released)
			signalStreamEnded.emitSignal();
		return true;
	}

	bool VideoStreamBackendOpenCV::startImpl()
	{
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		if (!isCaptureOpen() || m_captureThreads.running())
			return false;
		{
			// A start from `Closed` runs this hook in `Open` (after the open's own states), so the
			// capture thread cannot tell a start in progress from the state alone.
			std::lock_guard<std::mutex> waitLock(m_stateWaitMutex);
			m_startPending = true;
		}
		m_captureThreads.start([this] { runCaptureThread(); });
		return true;
	}

	bool VideoStreamBackendOpenCV::stopImpl()
	{
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		if (!isCaptureOpen())
			return false;
		joinCaptureThread();
		return true;
	}

	Stream::WorkResult VideoStreamBackendOpenCV::doWork()
	{
		WorkResult result;
		result.keepWorking = false;
		return result;
	}

	bool VideoStreamBackendOpenCV::waitUntilRunning()
	{
		std::unique_lock<std::mutex> lock(m_stateWaitMutex);
		m_stateWaitCondition.wait(lock, [this] { return !m_startPending; });
		return currentState() == Running;
	}

	bool VideoStreamBackendOpenCV::waitWhileRunningUntil(std::chrono::system_clock::time_point deadline)
	{
		std::unique_lock<std::mutex> lock(m_stateWaitMutex);
		return !m_stateWaitCondition.wait_until(lock, deadline, [this] { return currentState() != Running; });
	}

	void VideoStreamBackendOpenCV::waitWhileInTransition()
	{
		std::unique_lock<std::mutex> lock(m_stateWaitMutex);
		m_stateWaitCondition.wait(lock, [this] { return !isStateOneOf({Opening, Starting, Pausing, Resuming, Stopping, Closing}); });
	}

	void VideoStreamBackendOpenCV::closeForDestruction()
	{
		try
		{
			// A request made while another transition runs is refused; the capture thread may
			// request its stop at any moment, so a refused close is tried again once it is done.
			for (int attempt = 0; attempt < 3 && currentState() != Closed; ++attempt)
			{
				waitWhileInTransition();
				if (closeAsync().get())
					break;
			}
		}
		catch (const std::exception& e)
		{
			QLM_LOG_ERROR("", std::string("Closing the video stream for its destruction failed: ") + e.what());
		}
		ImageStream::closeForDestruction();
	}

	void VideoStreamBackendOpenCV::runCaptureThread()
	{
		try
		{
			captureThread();
		}
		catch (const std::exception& e)
		{
			QLM_LOG_ERROR("", std::string("Capture thread ended by an exception: ") + e.what());
		}
		catch (...)
		{
			QLM_LOG_ERROR("", "Capture thread ended by an unknown exception");
		}
	}

	void VideoStreamBackendOpenCV::joinCaptureThread()
	{
		// A thread inside a slot (which may wait for this very stop or close) is not waited for
		// here, and emits nothing more.
		m_captureThreads.end();
	}
}
