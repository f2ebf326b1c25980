#pragma once

#include "host/capture/Capture.h"
#include "video/VideoCameraStream.h"
#include "video/VideoCaptureThread.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace Quellmar
{
	class MemImage;

	/// A USB camera through the capture library (`host/capture/Capture.h`), the stream of the
	/// camera backend "OpenPNP".
	///
	/// The stream holds a library context of its own. A format must be chosen (`setFormat`)
	/// before it opens; the open opens a capture stream of that format, the start a capture
	/// thread that paces the frames to the format's rate (at most one per 0.999 / fps seconds;
	/// a format without a rate is not paced) and emits each as an `ImageStreamData` of one 8-bit
	/// RGB image (device time stamp 0, arrival = the wall clock). A failed capture (a camera that
	/// fails or is unplugged) emits `signalStreamEnded` and requests the stream's stop, so the
	/// stream ends in `Open`.
	///
	/// Threads: the GUI thread constructs the stream and chooses the format; the worker runs the
	/// hooks; the capture thread reads and emits, so the slots of `signalNewData` and of the
	/// failure's `signalStreamEnded` run on it. `setFormat` on an open stream closes and reopens it
	/// and waits for both: it is refused on the stream's worker and capture threads.
	///
	/// Ending it from its own callback (docs/architecture.md, "Ending an owner from its own
	/// callback"): the capture thread is a `VideoCaptureThread`, and both signals pass its gate and
	/// the stream's (`emitNewData`, `emitStreamEnded`). A slot
	/// of either may stop, close or destroy the stream and wait for the stop or the close: nothing
	/// is emitted once the stop or close has begun, the hooks do not wait for a capture thread
	/// whose slot waits for them (it touches neither the capture library nor the stream after the
	/// slot, and is waited for by the next start, stop or close, or by the destructor), and a
	/// stream destroyed in the slot leaves the thread to end by itself.
	class VideoCameraStreamOpenPnp : public VideoCameraStream
	{
	public:
		/// The devices of the capture library, each with its sorted formats, in device order.
		static std::vector<VideoCameraDeviceInfo> enumerateDevices();

		/// A stream of the device whose unique id is `devicePath`; a stream of a device not found
		/// refuses to open.
		explicit VideoCameraStreamOpenPnp(const std::string& devicePath);
		/// Closes the stream (an exception of the close is logged), then releases the context.
		~VideoCameraStreamOpenPnp() override;

		/// Chooses the format; when a capture stream is open, closes the stream and opens it again
		/// with the new format (left open, not running) and returns the result of that open.
		bool setFormat(std::size_t position) override;

		/// Reads one frame into `image` (RGB of the format's size): 1 when read, 0 when no new frame
		/// was waiting, -1 on a capture error.
		int readImage(MemImage* image);

	protected:
		bool openImpl() override;
		bool closeImpl() override;
		bool startImpl() override;
		bool stopImpl() override;
		/// The capture loop (an exception that escapes it is logged and ends the thread).
		virtual void captureThread();
		/// Keep-working false: frames come from the capture thread only.
		WorkResult doWork() override;

	private:

		std::int32_t deviceIndex = -1;
		/// Written by `setFormat` while no capture thread runs, read by the worker's hooks.
		std::atomic<std::int32_t> formatPosition{-1};
		/// Written by the worker's hooks, read by `setFormat` and the capture thread.
		std::atomic<std::int32_t> streamId{-1};
		CapContext context = nullptr;

		/// Last: destroyed first.
		VideoCaptureThread m_captureThread;
	};
}
