#pragma once

#include "host/core/NotCopyable.h"
#include "host/image/TypedImage.h"
#include "stream/ImageStream.h"
#include "video/VideoCaptureThread.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

namespace cv
{
	class VideoCapture;
}

namespace Quellmar
{
	/// Abstract image stream over an OpenCV video capture, read on a capture thread of its own.
	///
	/// The backend owns the `cv::VideoCapture` (made empty by the constructor; the subclass opens
	/// it in `openImpl`), the capture thread and the recursive `mutex()` that guards starting and
	/// stopping the thread and the subclass's use of the capture from outside the thread.
	///
	/// Hooks: `startImpl` starts a capture thread running `captureThread()` when the capture is
	/// open and no thread exists; `stopImpl` joins and discards the thread; `closeImpl` also
	/// releases the capture and emits `signalStreamEnded`; `doWork` asks for no work, frames come
	/// from the capture thread only.
	///
	/// Threads: the stream's worker runs the hooks; the capture thread runs `captureThread()`,
	/// which leaves its loop as soon as the stream is no longer `Running` or the thread was ended
	/// (`Threading::CallbackGate::threadEnded`), and must never take `mutex()` (the hooks join the
	/// thread while holding it). The capture is used by one thread at a time: the capture thread
	/// while one exists, otherwise whoever holds `mutex()`.
	///
	/// Ending it from its own callback (docs/architecture.md, "Ending an owner from its own
	/// callback"): the capture thread is a `VideoCaptureThread` and emits its frames with
	/// `emitCapturedFrame`, through its own gate and the stream's. A slot of the frames may stop,
	/// close or destroy the stream, and wait for the stop or the close: nothing is emitted once the
	/// stop or close has begun, the hooks do not wait for a capture thread whose slot waits for them
	/// (it touches neither the capture nor the stream after the slot, and is waited for later), and
	/// a stream destroyed in the slot leaves the thread to end by itself. `signalStreamEnded` is
	/// announced by the close (`endFoundInHook`), on the thread that carries it out.
	class VideoStreamBackendOpenCV : public virtual ImageStream, private Utils::NotCopyable
	{
	public:
		VideoStreamBackendOpenCV();
		/// Joins a capture thread that is still there (a subclass closes the stream first).
		~VideoStreamBackendOpenCV() override;

		/// Reads the next frame of the open capture into `image`'s own buffer (decoded straight
		/// into it, converted from BGR to RGB in place for 3 channels). `positionMs` gets the
		/// capture's position in milliseconds (never negative), `readTime` the time right after
		/// the read. False, and the image holds nothing new, when there is no open capture, the
		/// image is null or not 8-bit, no frame came, or the decoded frame does not fit the
		/// image's size and channels exactly. Exceptions of OpenCV pass to the caller.
		bool readImage(TypedImage<unsigned char>* image, double& positionMs, std::chrono::system_clock::time_point& readTime);

		/// For tests only: the capture thread's hook (`VideoCaptureThread::setHookForTesting`),
		/// called with the record that `emitCapturedFrame` names (a video file's frame index).
		void setCaptureHookForTesting(VideoCaptureThread::TestHook hook) { m_captureThread.setHookForTesting(std::move(hook)); }

	protected:
		bool closeImpl() override;
		bool startImpl() override;
		bool stopImpl() override;
		/// The body of the capture thread; an exception escaping it is logged and ends the thread (see
		/// `VideoCaptureThread::start`).
		virtual void captureThread() = 0;
		/// Keep-working false: the worker thread does no frame work for this stream.
		WorkResult doWork() override;

		/// The capture; null only when it could not be made.
		cv::VideoCapture* capture() const { return m_capture.get(); }
		/// True when the capture exists and is open. Callers other than the capture thread hold `mutex()`.
		bool isCaptureOpen() const;
		/// True while a capture thread runs (from its start to the stop or close that ends it).
		bool hasCaptureThread() const { return m_captureThread.running(); }
		/// True on the capture thread.
		bool onCaptureThread() const { return m_captureThread.onThread(); }
		/// For a subclass's destructor, once the stream is closed and before its own members go:
		/// waits for every capture thread but the calling one (`VideoCaptureThread::endForDestruction`).
		void endCaptureThreadsForDestruction() { m_captureThread.endForDestruction(); }
		std::recursive_mutex& mutex() const { return m_mutex; }

		using Emission = VideoCaptureThread::Emission;
		/// For the capture thread: emits `data` on `signalNewData` (see the class comment); `frame`
		/// names it for the test hook.
		Emission emitCapturedFrame(std::shared_ptr<const StreamData> data, int frame = -1);
		/// For the capture thread: waits for the outcome of the start that made it (the core
		/// announces `Running`, or the failure, right after `startImpl` returns) and tells whether
		/// the stream is `Running` (and the thread was not ended).
		bool waitUntilRunning() { return m_captureThread.waitUntilRunning(); }
		/// For the capture thread: waits until `deadline`, until the stream leaves `Running` or
		/// until the thread is ended, whichever comes first; true when it may go on capturing.
		bool waitWhileRunningUntil(std::chrono::system_clock::time_point deadline) { return m_captureThread.waitWhileRunningUntil(deadline); }

	private:
		std::unique_ptr<cv::VideoCapture> m_capture;
		mutable std::recursive_mutex m_mutex;
		/// Last: destroyed first.
		VideoCaptureThread m_captureThread;
	};
}
