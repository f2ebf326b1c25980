#pragma once

#include "host/core/CallbackGate.h"
#include "host/core/SignalImpl.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Quellmar
{
	class MemImage;
	class SharedImageSet;

	/// Writes the frames of a recording into a frame file while they arrive
	/// (docs/frame-file-format.md; read back with `FrameFileReader`).
	///
	/// `initializeFile` creates the file; each `addFrame` queues a frame, which a writer thread
	/// of the exporter appends as one record (zlib-compressed when asked and when that makes the
	/// frame smaller; run-length matching at the fastest level, to keep up with live streams). Frames get the
	/// indices 0, 1, 2, ... in the order they were added. The caller keeps each frame alive and
	/// unchanged until `signalFrameSaved` reported its index, or until `finalizeFile` returned.
	///
	/// The queue is bounded in bytes (`setMaxBacklogBytes`, 256 MiB by default): `addFrame`
	/// waits for room instead of dropping, so a disk slower than the stream slows the stream
	/// down and nothing is lost. The time spent waiting is summed (`waitedMs`) and logged by
	/// `finalizeFile`.
	///
	/// A write error is logged once with the file, the frame and the system's reason; the part
	/// of the frame already written is cut off, so the file keeps every complete frame, and no
	/// later frame is written or reported. Frames added after that are counted and dropped.
	///
	/// `signalFrameSaved` carries the index of a frame that is completely on disk, in index
	/// order, once per frame, on a notification thread of the exporter. `finalizeFile` does not
	/// wait for those notifications, so a slot may take a lock that the finalizing thread
	/// holds; but slots run while the exporter is destroyed or initialised again wait for them,
	/// so a slot must never wait for the thread that destroys or re-initialises the exporter
	/// (use a non-blocking lock attempt there, or destroy the exporter without holding what
	/// the slot takes).
	///
	/// The reports pass the exporter's callback gate (docs/architecture.md, "Ending an owner from
	/// its own callback"): a slot may itself finalize the file, start a new one or destroy the
	/// exporter. Starting a new file or destroying the exporter there ends that notifier: it
	/// reports nothing more and leaves once the slot returns, touching nothing of the exporter; a
	/// new file gets a notifier of its own, and the next stop from another thread (or the
	/// destructor) joins it.
	class BackgroundFrameExporter
	{
	public:
		static constexpr std::uint64_t kDefaultMaxBacklogBytes = std::uint64_t(256) << 20;

		BackgroundFrameExporter();
		/// Finishes a file still open (as `finalizeFile`) and stops the exporter's threads.
		~BackgroundFrameExporter();
		BackgroundFrameExporter(const BackgroundFrameExporter&) = delete;
		BackgroundFrameExporter& operator=(const BackgroundFrameExporter&) = delete;

		/// Creates (or truncates) the frame file at `path` for the frames of `set` and starts
		/// the writer. False, with a logged error naming the file and the reason, when the file
		/// cannot be written or a file is open already.
		bool initializeFile(SharedImageSet* set, const std::string& path, bool compress);
		/// True between a successful `initializeFile` and `finalizeFile`.
		bool isInitialized() const;
		/// Queues a frame (see the class text for its lifetime); waits while the backlog is full.
		/// Ignored with an error when no file is open, and without one after a write error.
		void addFrame(MemImage* frame);
		/// Writes every queued frame, finishes the file (table of offsets, end mark), closes it
		/// and logs "<n> of <m> frames written to <file>" (<m>: every frame handed over since the
		/// file was initialised, those not written after a write error included). Nothing when no
		/// file is open.
		void finalizeFile();

		void setMaxBacklogBytes(std::uint64_t bytes);
		std::uint64_t maxBacklogBytes() const;
		/// Milliseconds `addFrame` waited for room since the file was initialised.
		double waitedMs() const;
		/// Frames added, and frames completely written, since the file was initialised.
		int framesAdded() const;
		int framesWritten() const;
		/// Whether a write to the current (or last) file failed.
		bool hasFailed() const;
		std::string path() const;

		/// The index of a frame now on disk (0-based), on the exporter's notification thread.
		SignalImpl<true, int> signalFrameSaved;

	private:
		struct Pending
		{
			const MemImage* frame = nullptr;
			std::uint64_t index = 0;
			std::uint64_t bytes = 0;
		};

		void writerLoop();
		/// Reports the written frames until told to stop; leaves at once after a slot that ended
		/// it (a new file, the destruction).
		void notifierLoop();
		bool writeFrame(const Pending& pending);
		bool writeAll(const void* data, std::size_t size);
		void writeTable();
		void failWrite(const std::string& what, int error);
		/// Lets the notifier report what is written and joins it; on the notifier itself (from a
		/// slot) it only ends it (it leaves after the slot), and the gate keeps it for a later join.
		void stopNotifier();

		mutable std::mutex m_mutex;
		std::condition_variable m_roomCv;     ///< backlog shrank, or writer ended
		std::condition_variable m_workCv;     ///< frame queued, or finishing
		std::condition_variable m_notifyCv;   ///< frame written, or notifier to stop
		std::deque<Pending> m_queue;
		std::uint64_t m_backlogBytes = 0;
		std::uint64_t m_maxBacklogBytes = kDefaultMaxBacklogBytes;
		bool m_open = false;
		bool m_finishing = false;
		bool m_failed = false;
		bool m_stopNotifier = false;
		/// Whether a notifier runs its loop; cleared by it as it leaves.
		bool m_notifierRunning = false;
		int m_added = 0;
		int m_written = 0;
		int m_reported = 0;
		int m_dropped = 0;
		/// Frames handed over that were refused at once (after a write error, or while finishing).
		int m_refused = 0;
		double m_waitedMs = 0.0;
		std::string m_path;
		std::string m_setName;
		bool m_compress = false;

		// writer-thread state
		int m_fd = -1;
		std::uint64_t m_offset = 0;
		std::vector<std::uint64_t> m_offsets;
		std::vector<unsigned char> m_compressed;

		std::thread m_writer;
		/// The gate of the reports; owns the notifier threads.
		Threading::CallbackGate m_gate{"Background frame exporter"};
	};
}
