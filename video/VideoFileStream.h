#pragma once

#include "stream/StreamFps.h"
#include "video/VideoStreamBackendOpenCV.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Quellmar
{
	class ImageStreamData;
	class Progress;
	class Selection;
	class SharedImageSet;

	/// A video file played as a live image stream.
	///
	/// The file is opened through OpenCV's FFmpeg backend (`openImpl`, on the worker thread) and
	/// read frame by frame on the capture thread at the file's nominal rate, with absolute
	/// deadlines so that the rate does not drift. Each frame is published as one `ImageStreamData`
	/// of an 8-bit RGB image (pixel type 5121, 3 channels), device time stamp = the frame's time in
	/// the file in milliseconds, arrival time stamp = the wall clock right after the read.
	///
	/// Unlike a camera the file can be paused, sought frame by frame (`setNextFrame`, or through
	/// the `Selectable` focus, which the host's frame-selection widget moves), looped, restricted
	/// to the selected frames (`setPlaySelected`) and mined for frames (`extractFrames`). While
	/// the stream is not running, a seek reads and publishes the frame at once on the caller's
	/// thread, so that scrubbing shows the frame moved to.
	///
	/// At the end of its play window (the whole file, or the selection with play-selected) a
	/// stream that does not loop stops itself and ends in `Open` with the last frame shown; a new
	/// start plays from frame 0. A read that fails lowers the frame count to the failing index.
	///
	/// A file whose rate reads as 0 or less plays unpaced; its device time stamps are the
	/// decoder's position in milliseconds and its texts show an unknown duration.
	///
	/// Threads: the worker runs the hooks; the capture thread reads, publishes and emits
	/// `signalNewData` (so every slot runs on it) and never takes `mutex()`; seeks, `describe` and
	/// extraction come from any other thread (normally the GUI thread). Seeks and the extraction's
	/// check hold `mutex()`; the frame bookkeeping is atomic. A seek that publishes its frame at
	/// once does so on the seeker's own thread, as a plain call.
	///
	/// A slot of the frames the capture thread emits may stop, close or destroy the stream and wait
	/// for the stop or close (docs/architecture.md, "Ending an owner from its own callback"; see
	/// `VideoStreamBackendOpenCV`). A frame read as a stop or close began is not emitted, and the
	/// next start reads it again unless a seek came meanwhile.
	class VideoFileStream : public VideoStreamBackendOpenCV
	{
	public:
		VideoFileStream();
		/// Closes the stream and waits for the close; the capture thread never outlives the stream.
		~VideoFileStream() override;

		void setFilename(const std::string& filename);
		std::string filename() const;

		/// Continue from the first frame of the play window at its end; effective from the next read.
		void setLooping(bool looping) { m_looping.store(looping); }
		bool looping() const { return m_looping.load(); }
		/// While running, play only the frames selected in the stream's `Selection`.
		void setPlaySelected(bool playSelected) { m_playSelected.store(playSelected); }
		bool playSelected() const { return m_playSelected.load(); }

		/// Number of frames: read from the file at open, lowered when a read fails.
		int numFrames() const { return m_frameCount.load(); }
		/// `numFrames()`: the image stream's and the selectable's frame count.
		int size() const override { return m_frameCount.load(); }
		/// Index of the frame read most recently.
		int lastFrame() const { return m_lastReadFrame.load(); }
		/// Index of the frame to read next.
		int nextFrame() const { return m_nextFrameIndex.load(); }
		int frameWidth() const { return m_frameWidth.load(); }
		int frameHeight() const { return m_frameHeight.load(); }
		/// The file's frame rate as it reports it (0 or less: unknown).
		double nominalFps() const { return m_nominalFps.load(); }
		/// The measured playback rate (60 frames averaged, updated at most every 2 seconds).
		double actualFps() const { return m_actualFps.fps(); }

		/// Moves playback to `frame` (clamped to the file). While the stream is not running it
		/// also reads and publishes that frame at once on the calling thread, unless `frame` lies
		/// beyond the frame count. Nothing without an open capture. An exception of the seek passes
		/// to the caller.
		void setNextFrame(int frame);
		/// Back to frame 0 (`setNextFrame(0)`) when the capture is open; false otherwise.
		bool reset() override;
		/// The selectable's focus; seeks when the focus moves away from the frame read last.
		void setFocus(int frame) override;

		/// "Position P, frame i/n, resolution WxH, R FPS"-style status (see `describeSegment` for a
		/// stopped stream with several frames selected).
		std::string describe() const override;
		/// "Selection D, n frames, S": duration and RGB memory of `frames` frames.
		std::string describeSegment(int frames) const;

		bool supportsPausing() const override { return true; }
		ThreadingMode threadingMode() const override { return WorkerThread; }

		/// Reads every selected frame of a stream that is not playing and calls `callback` with
		/// each on the calling thread (both time stamps = the frame's time in the file); frames
		/// whose read fails are left out. `progress` (may be null) gets a task "Extracting
		/// Frames..." with one step per selected frame and can cancel it. The frame to play next is
		/// the same afterwards. Refused (false, logged, no frame read) when the capture is not
		/// open or a capture thread exists.
		bool extractFrames(const Selection& selection, const std::function<void(std::shared_ptr<const ImageStreamData>)>& callback,
						   Progress* progress);
		/// The same, collecting own copies of the frames in a new image set (time stamps in
		/// seconds); null when the extraction was refused, an empty set when no frame was read.
		std::unique_ptr<SharedImageSet> extractFrames(const Selection& selection, Progress* progress);

		/// The read step of the capture loop: chooses the next frame (play window, play-selected,
		/// looping), seeks when needed and reads it into `image`. False when nothing was read.
		bool readFrame(TypedImage<unsigned char>& image);
		/// `readFrame`, then publishes a copy of the frame on `signalNewData` and moves the focus to it.
		/// On the capture thread it emits through the stream's gates (see the class comment): false
		/// also when the frame was not emitted or a slot ended the stream, which may then be gone.
		bool readAndStream(TypedImage<unsigned char>& image);

	protected:
		/// Replaces the rate read from the file (0 or less: unknown, unpaced), for subclasses that
		/// know it better than the file tells. Takes effect at the next start.
		void overrideNominalFps(double fps) { m_nominalFps.store(fps); }

		/// Positions the capture so that its next read decodes `frame` (the capture's frame
		/// position). Runs on the reading thread: the capture thread, or a seeker holding `mutex()`.
		/// An exception passes to the caller.
		virtual void seekCapture(int frame);

		bool openImpl() override;
		bool startImpl() override;
		bool pauseImpl() override;
		bool resumeImpl() override;
		void captureThread() override;

	private:
		/// What became of one read of the capture loop.
		enum class Publication
		{
			NotRead,   ///< no frame was read (the end of the play window, a failed read)
			Refused,   ///< read, not emitted: a stop or close has begun; the next start reads it again
			Shown,     ///< emitted, and the stream is still open
			Ended      ///< emitted, and a slot stopped, closed or destroyed the stream: touch nothing of it
		};
		Publication readAndPublish(TypedImage<unsigned char>& image);

		/// The frame's time in the file in milliseconds (the decoder position for files without a rate).
		std::uint64_t frameTimestampMs(int frame) const;
		/// Lowers the frame count to `count` when it is larger.
		void lowerFrameCount(int count);
		/// A working image of the stream's frame size, or null (logged) when it cannot be made.
		std::unique_ptr<TypedImage<unsigned char>> makeWorkingImage() const;

		mutable std::mutex m_filenameMutex;
		std::string m_filename;
		std::atomic<bool> m_looping{false};
		std::atomic<bool> m_playSelected{false};
		std::atomic<int> m_frameCount{0};
		std::atomic<int> m_lastReadFrame{0};
		std::atomic<int> m_nextFrameIndex{0};
		std::atomic<int> m_frameWidth{0};
		std::atomic<int> m_frameHeight{0};
		std::atomic<double> m_nominalFps{0.0};
		/// Guards the compare-and-advance of `m_nextFrameIndex` after a read and the seeks' stores.
		std::mutex m_frameMutex;
		/// When the capture thread reads its next frame; written by `startImpl` before the thread
		/// starts and by the capture thread only.
		std::chrono::system_clock::time_point m_nextCaptureTime;
		/// False while the capture's decoding position is unknown (freshly opened, or after a failed
		/// read): the next read then seeks even to a successor of the frame read last.
		std::atomic<bool> m_positionKnown{false};
		/// The decoder's position of the frame read last, in milliseconds.
		std::atomic<double> m_lastPositionMs{0.0};
		mutable StreamFps m_actualFps;
	};
}
