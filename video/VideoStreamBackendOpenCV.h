#pragma once

#include "host/core/NotCopyable.h"
#include "host/image/TypedImage.h"
#include "stream/ImageStream.h"
#include "video/CaptureThreadOwner.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace cv
{
	class VideoCapture;
}

namespace Quellmar
{
	class SignalConnection;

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
	/// which leaves its loop as soon as the stream is no longer `Running` or the thread is ending
	/// (`CaptureThreadOwner::ending`), and must never take `mutex()` (the hooks join the thread
	/// while holding it). The capture is used by one thread at a time: the capture thread while
	/// one exists, otherwise whoever holds `mutex()`. The slots of the frames it emits may stop,
	/// close or destroy the stream and wait for it (see `CaptureThreadOwner`): a thread ended
	/// inside a slot touches neither the capture nor the stream after it.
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

	protected:
		bool closeImpl() override;
		bool startImpl() override;
		bool stopImpl() override;
		/// The body of the capture thread; an exception escaping it is logged and ends the thread.
		virtual void captureThread() = 0;
		/// Keep-working false: the worker thread does no frame work for this stream.
		WorkResult doWork() override;

		/// The capture; null only when it could not be made.
		cv::VideoCapture* capture() const { return m_capture.get(); }
		/// True when the capture exists and is open. Callers other than the capture thread hold `mutex()`.
		bool isCaptureOpen() const;
		/// True while a capture thread exists (from its start to its join).
		bool hasCaptureThread() const;
		std::recursive_mutex& mutex() const { return m_mutex; }

		/// For the capture thread: waits for the outcome of the start that made it (the core
		/// announces `Running`, or the failure, right after `startImpl` returns) and tells whether
		/// the stream is `Running`.
		bool waitUntilRunning();
		/// For the capture thread: waits until `deadline` or until the stream leaves `Running`,
		/// whichever comes first; true when it is still `Running`.
		bool waitWhileRunningUntil(std::chrono::system_clock::time_point deadline);
		/// Waits until no transition of the stream is in progress (a close request made during one
		/// would be refused).
		void waitWhileInTransition();
		/// Closes the stream for its destruction even while a transition is under way (the capture
		/// thread's own stop at the end of the file, say): waits for it and asks again, then ends
		/// the worker. The first statement of the concrete stream's destructor.
		void closeForDestruction() override;

	private:
		void runCaptureThread();
		/// Ends the capture thread and waits for it unless it is inside a slot; the caller holds `m_mutex`.
		void joinCaptureThread();

		std::unique_ptr<cv::VideoCapture> m_capture;
		mutable std::recursive_mutex m_mutex;

		/// Wakes the capture thread's waits on every state change.
		std::mutex m_stateWaitMutex;
		/// Set by `startImpl`, cleared by the next state announcement (the start's outcome).
		bool m_startPending = false;
		std::condition_variable m_stateWaitCondition;
		std::shared_ptr<SignalConnection> m_stateConnection;
		/// Last: destroyed first, it waits for capture threads still inside a slot.
		CaptureThreadOwner m_captureThreads;
	};
}
