/*
 * Moves frames to disk in two hand-offs: addFrame queues a pointer, the writer thread appends one
 * record per frame, and the notifier thread emits the indices of written frames. m_mutex guards
 * the queue, the counters and the flags, and is released during disk writes and slot calls so
 * neither holds up addFrame. The descriptor and the offsets belong to the writer while it runs;
 * initializeFile sets them before starting it. finalizeFile joins only the writer, so the notifier
 * may still be reporting until the next initializeFile or the destructor stops it.
 */
#include "host/io/BackgroundFrameExporter.h"

#include "host/core/Log.h"
#include "host/core/ThreadName.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImageSet.h"
#include "host/io/FrameFileFormat.h"

#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quellmar
{
	namespace
	{
		const char* const kBackgroundFrameExporterCategory = "BackgroundFrameExporter";

		std::string reasonOf(int error) { return std::strerror(error); }
	}

	BackgroundFrameExporter::BackgroundFrameExporter() = default;

	BackgroundFrameExporter::~BackgroundFrameExporter()
	{
		// The writer must be done before the notifier is told to stop: the notifier leaves once it
		// has reported all that is written so far, so frames written later would go unreported.
		finalizeFile();
		// Destroyed from a slot of the notifier, it leaves by itself once the slot returns (the
		// gate keeps what it holds); any other is joined here or by the gate.
		stopNotifier();
	}

	bool BackgroundFrameExporter::initializeFile(SharedImageSet* set, const std::string& path, bool compress)
	{
		{
			// Locked in a scope of its own, because stopNotifier below takes the same
			// non-recursive mutex.
			std::lock_guard<std::mutex> lock(m_mutex);
			if (m_open)
			{
				QLM_LOG_ERROR(kBackgroundFrameExporterCategory, "Cannot start frame file " + path + ": " + m_path + " is still open");
				return false;
			}
		}
		// the notifier of an earlier file reports its last frames first
		stopNotifier();
		if (path.empty())
		{
			QLM_LOG_ERROR(kBackgroundFrameExporterCategory, "Cannot start a frame file without a path");
			return false;
		}

		// An existing file is emptied here. O_CLOEXEC keeps the descriptor out of programs started
		// by this process.
		const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		if (fd < 0)
		{
			QLM_LOG_ERROR(kBackgroundFrameExporterCategory, "Cannot create frame file " + path + ": " + reasonOf(errno));
			return false;
		}
		unsigned char header[FrameFileFormat::kFileHeaderSize];
		FrameFileFormat::writeFileHeader(header);
		// writeAll writes to m_fd, so it is set before the header goes out; no writer thread runs
		// yet.
		m_fd = fd;
		if (!writeAll(header, sizeof header))
		{
			// Saved first, since logging and close may change errno.
			const int error = errno;
			QLM_LOG_ERROR(kBackgroundFrameExporterCategory, "Cannot write frame file " + path + ": " + reasonOf(error));
			::close(fd);
			m_fd = -1;
			return false;
		}

		std::lock_guard<std::mutex> lock(m_mutex);
		// Offsets count from the start of the file, so the first record begins at 16, right after
		// the file header.
		m_offset = sizeof header;
		m_offsets.clear();
		m_queue.clear();
		m_backlogBytes = 0;
		m_open = true;
		m_finishing = false;
		m_failed = false;
		m_added = m_written = m_reported = m_dropped = m_refused = 0;
		m_waitedMs = 0.0;
		m_path = path;
		m_setName = set ? set->name() : std::string();
		m_compress = compress;
		// Both threads start while the mutex is held, so their loops cannot look at the state
		// before it is complete.
		m_writer = std::thread([this] { writerLoop(); });
		// Set here and not by the new thread, so a stopNotifier that comes before the thread has
		// run still waits for it.
		m_notifierRunning = true;
		m_gate.startThread([this] { notifierLoop(); });
		return true;
	}

	bool BackgroundFrameExporter::isInitialized() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_open;
	}

	void BackgroundFrameExporter::addFrame(MemImage* frame)
	{
		std::unique_lock<std::mutex> lock(m_mutex);
		if (!m_open || m_finishing)
		{
			QLM_LOG_ERROR(kBackgroundFrameExporterCategory, "No frame file is open; frame ignored");
			return;
		}
		if (!frame || !frame->data() || !frame->descriptor().isValid())
		{
			QLM_LOG_ERROR(kBackgroundFrameExporterCategory, "Frame without pixels not written to " + m_path);
			return;
		}
		// Refused frames get no index and are not in m_added; m_refused keeps them for the total
		// that finalizeFile logs.
		if (m_failed)
		{
			++m_dropped;
			++m_refused;
			return;
		}
		const std::uint64_t bytes = frame->descriptor().byteSize();
		// With a limit of 100 bytes and 60 queued, a frame of 40 fits and one of 41 waits. An
		// empty backlog admits a frame of any size, otherwise one larger than the limit would wait
		// forever. The flags end the wait when no more room is to be expected.
		const auto hasRoom = [&] {
			return m_failed || m_finishing || !m_open || m_backlogBytes == 0 || m_backlogBytes + bytes <= m_maxBacklogBytes;
		};
		if (!hasRoom())
		{
			const auto start = std::chrono::steady_clock::now();
			m_roomCv.wait(lock, hasRoom);
			m_waitedMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
			// The wait may have ended because of a flag and not for room; the frame is then
			// refused, not queued.
			if (m_failed || m_finishing || !m_open)
			{
				++m_dropped;
				++m_refused;
				return;
			}
		}
		// Only the pointer is queued, not the pixels. The count before the increment is the index,
		// and taking it under the lock keeps indices in queue order.
		m_queue.push_back(Pending{frame, static_cast<std::uint64_t>(m_added), bytes});
		++m_added;
		m_backlogBytes += bytes;
		m_workCv.notify_one();
	}

	void BackgroundFrameExporter::finalizeFile()
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			if (!m_open)
				return;
			// From here addFrame refuses frames and the writer leaves once the queue is empty.
			// m_open stays true until the writer is joined, so no new file can start in between.
			m_finishing = true;
		}
		m_workCv.notify_all();
		m_roomCv.notify_all();
		// Joined without the mutex, which the writer needs to drain the queue.
		if (m_writer.joinable())
			m_writer.join();

		int written = 0, added = 0;
		double waited = 0.0;
		std::string path;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_open = false;
			m_finishing = false;
			// If 5 frames were queued, the third failed and 2 more were refused afterwards, this
			// gives 2 written of 5 + 2 = 7.
			written = m_written;
			// Every frame handed over counts, also those refused after a write error.
			added = m_added + m_refused;
			waited = m_waitedMs;
			path = m_path;
		}
		m_roomCv.notify_all();
		const std::string summary = std::to_string(written) + " of " + std::to_string(added) + " frames written to " + path;
		if (written == added)
			QLM_LOG_INFO(kBackgroundFrameExporterCategory, summary);
		else
			QLM_LOG_ERROR(kBackgroundFrameExporterCategory, summary);
		if (waited > 0.0)
			QLM_LOG_INFO(kBackgroundFrameExporterCategory, "Frames waited " + std::to_string(static_cast<long long>(waited + 0.5)) +
				" ms in total for room in the backlog of " + path);
	}

	void BackgroundFrameExporter::setMaxBacklogBytes(std::uint64_t bytes)
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_maxBacklogBytes = bytes;
		}
		// A higher limit may make room for an addFrame that is already waiting.
		m_roomCv.notify_all();
	}

	std::uint64_t BackgroundFrameExporter::maxBacklogBytes() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_maxBacklogBytes;
	}

	double BackgroundFrameExporter::waitedMs() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_waitedMs;
	}

	int BackgroundFrameExporter::framesAdded() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// Counts queued frames only; those refused at once are left out.
		return m_added;
	}

	int BackgroundFrameExporter::framesWritten() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_written;
	}

	bool BackgroundFrameExporter::hasFailed() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_failed;
	}

	std::string BackgroundFrameExporter::path() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_path;
	}

	void BackgroundFrameExporter::writerLoop()
	{
		Threading::setCurrentThreadName("FrameExporter");
		try
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			for (;;)
			{
				m_workCv.wait(lock, [this] { return !m_queue.empty() || m_finishing; });
				// The wait ends with an empty queue only when finishing, so frames queued before
				// finalizeFile are handled first.
				if (m_queue.empty())
					break;
				// The frame stays in the queue and its bytes in the backlog until it is written,
				// so the limit covers the frame in progress too.
				const Pending pending = m_queue.front();
				const bool failed = m_failed;
				lock.unlock();
				const bool ok = !failed && writeFrame(pending);
				lock.lock();
				m_queue.pop_front();
				m_backlogBytes -= pending.bytes;
				if (ok)
				{
					// Frames are written in index order without gaps, so after index 4 the count
					// is 5.
					m_written = static_cast<int>(pending.index) + 1;
					m_notifyCv.notify_all();
				}
				else
				{
					// nothing after a failed frame is written: the file ends with complete frames
					m_failed = true;
					// The failed frame is already popped, hence the 1: with 3 frames still queued,
					// 4 are dropped.
					m_dropped += static_cast<int>(m_queue.size()) + 1;
					m_backlogBytes = 0;
					m_queue.clear();
				}
				m_roomCv.notify_all();
			}
			const bool failed = m_failed;
			lock.unlock();
			if (!failed)
				writeTable();
			// EINVAL and EROFS come from targets that do not support syncing, such as pipes, and
			// are not reported.
			if (::fdatasync(m_fd) != 0 && errno != EINVAL && errno != EROFS)
				QLM_LOG_ERROR(kBackgroundFrameExporterCategory, "Frame file " + m_path + " could not be synced: " + reasonOf(errno));
			::close(m_fd);
			m_fd = -1;
		}
		catch (const std::exception& e)
		{
			QLM_LOG_ERROR(kBackgroundFrameExporterCategory, std::string("Frame file writer stopped: ") + e.what());
		}
		catch (...)
		{
			QLM_LOG_ERROR(kBackgroundFrameExporterCategory, "Frame file writer stopped by an unknown exception");
		}
	}

	// Runs on the writer thread without the mutex. The record is the header followed by the
	// payload, which is either the frame's own pixels or m_compressed.
	bool BackgroundFrameExporter::writeFrame(const Pending& pending)
	{
		const MemImage& frame = *pending.frame;
		FrameFileFormat::RecordHeader header;
		header.index = pending.index;
		header.descriptor = frame.descriptor();
		header.rawBytes = header.descriptor.byteSize();
		const void* payload = frame.data();
		header.storedBytes = header.rawBytes;
		header.encoding = FrameFileFormat::Raw;
		if (m_compress)
		{
			// Fastest level with run-length matching only: image rows repeat runs far more often
			// than long strings, and the writer must keep up with a live stream.
			m_compressed.resize(compressBound(static_cast<uLong>(header.rawBytes)));
			z_stream stream{};
			if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15, 8, Z_RLE) == Z_OK)
			{
				stream.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(payload));
				stream.avail_in = static_cast<uInt>(header.rawBytes);
				stream.next_out = m_compressed.data();
				stream.avail_out = static_cast<uInt>(m_compressed.size());
				// One call has to take the whole frame. Any result other than Z_STREAM_END leaves
				// the raw encoding chosen above in place.
				const int result = deflate(&stream, Z_FINISH);
				const std::uint64_t length = stream.total_out;
				deflateEnd(&stream);
				// a frame that does not get smaller is stored as it is
				if (result == Z_STREAM_END && length < header.rawBytes)
				{
					header.encoding = FrameFileFormat::Zlib;
					header.storedBytes = length;
					payload = m_compressed.data();
				}
			}
		}
		unsigned char bytes[FrameFileFormat::kRecordHeaderSize];
		// Built only now, because the encoding and the stored size are fields of the header.
		FrameFileFormat::writeRecordHeader(header, bytes);
		if (!writeAll(bytes, sizeof bytes) || !writeAll(payload, static_cast<std::size_t>(header.storedBytes)))
		{
			// Saved because ftruncate may overwrite errno before the reason is logged.
			const int error = errno;
			// cut the partial record: the file keeps every complete frame
			if (::ftruncate(m_fd, static_cast<off_t>(m_offset)) != 0)
			{
				// a device such as /dev/full cannot be cut; nothing more to do
			}
			QLM_LOG_ERROR(kBackgroundFrameExporterCategory, "Frame file " + m_path + ": frame " + std::to_string(pending.index) +
				" could not be written: " + reasonOf(error));
			return false;
		}
		// Noted only after header and payload are both out, so the table never lists a partial
		// record. A first record with 1000 stored bytes starts at 16 and the next at 16 + 92 +
		// 1000 = 1108.
		m_offsets.push_back(m_offset);
		m_offset += sizeof bytes + header.storedBytes;
		return true;
	}

	bool BackgroundFrameExporter::writeAll(const void* data, std::size_t size)
	{
		// sequential writes (not pwrite), so pipes and devices work as targets too
		const char* at = static_cast<const char*>(data);
		while (size > 0)
		{
			// write may take fewer bytes than asked, so the loop goes on with the rest. EINTR
			// means nothing was written yet and the call is repeated.
			const ssize_t n = ::write(m_fd, at, size);
			if (n < 0)
			{
				if (errno == EINTR)
					continue;
				return false;
			}
			if (n == 0)
			{
				// A result of 0 sets no errno, and callers log errno as the reason.
				errno = ENOSPC;
				return false;
			}
			at += n;
			size -= static_cast<std::size_t>(n);
		}
		return true;
	}

	void BackgroundFrameExporter::writeTable()
	{
		using namespace FrameFileFormat;
		// For three frames this is 12 + 3 * 8 + 16 = 52 bytes.
		std::vector<unsigned char> table(kTableHeaderSize + 8 * m_offsets.size() + kFooterSize);
		std::memcpy(table.data(), kTableTag, 4);
		putU64(table.data() + 4, m_offsets.size());
		unsigned char* at = table.data() + kTableHeaderSize;
		for (const std::uint64_t offset : m_offsets)
		{
			putU64(at, offset);
			at += 8;
		}
		// The table starts where the last record ended. With its position in the fixed-size
		// footer, it can be found from the end of the file.
		putU64(at, m_offset);
		std::memcpy(at + 8, kEndMark, 8);
		if (!writeAll(table.data(), table.size()))
		{
			const int error = errno;
			if (::ftruncate(m_fd, static_cast<off_t>(m_offset)) != 0)
			{
				// as in writeFrame
			}
			QLM_LOG_ERROR(kBackgroundFrameExporterCategory, "Frame file " + m_path + ": the table of frames could not be written (the frames stay readable): " +
				reasonOf(error));
		}
	}

	void BackgroundFrameExporter::notifierLoop()
	{
		Threading::setCurrentThreadName("FrameSavedNotify");
		std::unique_lock<std::mutex> lock(m_mutex);
		for (;;)
		{
			// Unreported frames are handled before the stop flag, so a stop still lets the
			// notifier catch up.
			m_notifyCv.wait(lock, [this] { return m_reported < m_written || m_stopNotifier; });
			if (m_reported < m_written)
			{
				// The index is taken under the lock, which is then released because a slot may
				// call methods that lock m_mutex, such as finalizeFile.
				const int index = m_reported++;
				lock.unlock();
				// Refused once a slot ended this notifier; a slot may destroy the exporter.
				Threading::CallbackGate::Pass pass(m_gate);
				if (!pass)
					return;
				// An exception leaving the thread function would end the process; caught here, it
				// costs only this one report.
				try
				{
					signalFrameSaved.emitSignal(index);
				}
				catch (const std::exception& e)
				{
					QLM_LOG_ERROR(kBackgroundFrameExporterCategory, std::string("A frame-saved slot failed: ") + e.what());
				}
				catch (...)
				{
					QLM_LOG_ERROR(kBackgroundFrameExporterCategory, "A frame-saved slot failed with an unknown exception");
				}
				// The slot destroyed the exporter or started a new file: nothing more of it is touched.
				if (!pass.open() || Threading::CallbackGate::threadEnded())
					return;
				lock.lock();
				continue;
			}
			break;
		}
		m_notifierRunning = false;
		// stopNotifier waits on this same condition variable for m_notifierRunning to clear.
		m_notifyCv.notify_all();
	}

	void BackgroundFrameExporter::stopNotifier()
	{
		if (m_gate.isOwnThread())
		{
			// From a slot: the notifier cannot wait for itself. It leaves once the slot returns.
			m_gate.endThreads();
			std::lock_guard<std::mutex> lock(m_mutex);
			// An ended notifier returns without reaching the end of its loop, so the flag is
			// cleared for it; a later stopNotifier would otherwise wait forever.
			m_notifierRunning = false;
			return;
		}
		{
			// It reports what is written, then leaves.
			std::unique_lock<std::mutex> lock(m_mutex);
			m_stopNotifier = true;
			m_notifyCv.notify_all();
			// Returns at once when no notifier was ever started.
			m_notifyCv.wait(lock, [this] { return !m_notifierRunning; });
		}
		m_gate.endThreads();
		m_gate.joinEnded();
		std::lock_guard<std::mutex> lock(m_mutex);
		// Reset only after the join; left set, it would make the next notifier leave as soon as it
		// had nothing to report.
		m_stopNotifier = false;
	}
}
