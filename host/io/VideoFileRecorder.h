#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Quellmar
{
	class MemImage;

	namespace Threading
	{
		class StoppableThread;
	}

	/// Writes 8-bit images into a video file with FFmpeg (container by muxer name, codec by
	/// encoder name).
	///
	/// `initialize` checks every value, opens the encoder and the file and writes the header;
	/// from then on `ok` is true and `encodeFrame` hands copies of images to an encode thread of
	/// the recorder's own through a bounded queue (`kDefaultQueueCapacity` frames). A frame that
	/// finds the queue full is dropped and counted: a video is a copy, so the caller is never
	/// slowed down. Each frame is placed by the time it was handed over: its slot at the video's
	/// frame rate, counted from the first frame (the next free slot when two frames meet in one),
	/// so a dropped frame leaves a gap and the video keeps the caller's pace.
	/// `finalize` encodes what waits, flushes the encoder, writes the trailer and closes the file;
	/// it logs "<n> of <m> frames dropped: the encoder was slower than the stream" when frames were
	/// dropped.
	///
	/// Encoder options ("key", "value" pairs) go to the encoder first; those it did not use go to
	/// the muxer; those neither used are warned by name. A hardware encoder that cannot be opened
	/// (no device, no driver) is replaced by a software encoder of the same codec ("h264_nvenc" by
	/// "libx264"), with a warning naming both.
	///
	/// Output pixel format 1 is planar YUV 4:2:0 (the only one): odd widths and heights are rounded
	/// down to even ones, with a warning. Images of 1 (grey), 3 (RGB) or 4 (RGBA) channels are
	/// accepted; images of another size are scaled to the video's size (warned once).
	///
	/// Threads: `initialize`, `finalize` and `clear` belong to one controlling thread (they are not
	/// meant to run concurrently with each other); `ok` and `encodeFrame` may run on any thread at
	/// any time. The encode thread owns the codec and the file while it runs.
	class VideoFileRecorder
	{
	public:
		/// Output pixel formats of `initialize`.
		enum PixelFormat : int
		{
			Yuv420p = 1   ///< planar YUV 4:2:0
		};

		/// Frames that may wait for the encode thread, by default.
		static constexpr std::size_t kDefaultQueueCapacity = 32;

		using Options = std::vector<std::pair<std::string, std::string>>;

		VideoFileRecorder();
		/// Finishes an open file (as `finalize`) and releases everything.
		~VideoFileRecorder();
		VideoFileRecorder(const VideoFileRecorder&) = delete;
		VideoFileRecorder& operator=(const VideoFileRecorder&) = delete;

		/// Opens the encoder and the file and starts the encode thread. 0 on success; otherwise
		/// non-zero after logging why (naming the refused value), and no file is left behind.
		/// Refused while a file is open (finalize or clear it first).
		int initialize(int width, int height, int fps, int pixelFormat, const std::string& format, const std::string& encoder,
			Options options, const std::string& path);

		/// True while frames may be handed over: initialised, not finalised, no write error.
		bool ok() const { return m_ok.load(); }

		/// Hands a copy of an 8-bit, single-slice image of 1, 3 or 4 channels to the encode thread.
		/// False when the recorder is not `ok`, the image is refused (logged once per file) or the
		/// frame was dropped because the queue was full.
		bool encodeFrame(const MemImage& image);

		/// Encodes the waiting frames, flushes the encoder, writes the trailer and closes the file.
		/// 0 on success; non-zero when nothing was open or writing failed (logged).
		int finalize();

		/// Releases everything and returns to the state before `initialize`; an open file is
		/// finished first (as `finalize`), so what was written stays playable.
		void clear();

		/// Frames waiting at most; applies to the next `initialize`. At least 1.
		void setQueueCapacity(std::size_t capacity);
		std::size_t queueCapacity() const { return m_queueCapacity; }

		/// Counters of the current (or last) file.
		std::size_t framesHandedOver() const { return m_handedOver.load(); }
		std::size_t framesDropped() const { return m_dropped.load(); }
		/// Frames sent to the encoder (each becomes one frame of the video).
		std::size_t framesEncoded() const { return m_encoded.load(); }

		/// Name of the encoder in use (after a fall-back, the software encoder); empty before.
		std::string encoderName() const;
		/// Size of the video (after rounding to even); 0 before.
		int width() const { return m_width; }
		int height() const { return m_height; }
		const std::string& path() const { return m_path; }

	private:
		struct Context;
		struct Frame
		{
			std::unique_ptr<MemImage> image;
			std::int64_t timeMs = 0;
		};

		void encodeLoop();
		bool encodeOne(const Frame& frame);
		bool drainEncoder();
		int finish();

		std::size_t m_queueCapacity = kDefaultQueueCapacity;

		std::unique_ptr<Context> m_context;   ///< FFmpeg state; used by the encode thread while it runs
		std::unique_ptr<Threading::StoppableThread> m_thread;

		std::atomic<bool> m_ok{false};
		std::atomic<bool> m_writeFailed{false};
		std::atomic<bool> m_refusalLogged{false};
		std::atomic<bool> m_scaleWarned{false};
		std::atomic<std::size_t> m_handedOver{0};
		std::atomic<std::size_t> m_dropped{0};
		std::atomic<std::size_t> m_encoded{0};

		mutable std::mutex m_mutex;   ///< guards the queue, the drop burst, the stop request, the first time and the encoder name
		std::condition_variable m_wakeUp;
		std::deque<Frame> m_queue;
		bool m_dropping = false;      ///< the last frame handed over was dropped (a burst of drops is logged once)
		bool m_stopRequested = false;
		bool m_haveFirstTime = false;
		std::chrono::steady_clock::time_point m_firstTime;
		std::string m_encoderName;

		int m_width = 0;
		int m_height = 0;
		int m_fps = 0;
		std::string m_path;
	};
}
