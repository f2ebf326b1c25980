/*
 * Indexes the frames of a frame file once and then serves their pixels by number. Opening a path
 * or a block of memory first drops the previous source, notes the new one with its size, and runs
 * a scan that walks the record headers and remembers where each accepted payload lies. Later frame
 * reads use those notes and return to the source through one bounded read helper, so the file
 * stays open, or the caller's memory must stay alive, after opening. Raw payloads go straight into
 * the caller's buffer; the others are inflated with zlib.
 */
#include "host/io/FrameFileReader.h"

#include "host/core/Log.h"
#include "host/image/MemImage.h"
#include "host/io/FrameFileFormat.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace Quellmar
{
	namespace
	{
		const char* const kFrameFileReaderCategory = "FrameFileReader";
	}

	FrameFileReader::FrameFileReader() = default;

	FrameFileReader::~FrameFileReader() { close(); }

	// Puts the reader back into its unopened state. A failed open uses it too, so it has to work
	// at any stage of opening; the test on `m_fd` covers a reader on memory, which has no
	// descriptor.
	void FrameFileReader::close()
	{
		if (m_fd >= 0)
			::close(m_fd);
		m_fd = -1;
		m_memory = nullptr;
		m_size = 0;
		m_frames.clear();
		m_complete = false;
	}

	bool FrameFileReader::open(const std::string& path)
	{
		close();
		m_name = path;
		m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
		if (m_fd < 0)
		{
			QLM_LOG_ERROR(kFrameFileReaderCategory, "Cannot open frame file " + path + ": " + std::strerror(errno));
			return false;
		}
		struct stat info{};
		if (::fstat(m_fd, &info) != 0 || !S_ISREG(info.st_mode))
		{
			QLM_LOG_ERROR(kFrameFileReaderCategory, "Frame file " + path + " is not a regular file");
			close();
			return false;
		}
		m_size = static_cast<std::uint64_t>(info.st_size);
		if (!scan())
		{
			close();
			return false;
		}
		return true;
	}

	bool FrameFileReader::openMemory(const void* bytes, std::size_t size, const std::string& name)
	{
		close();
		m_name = name;
		m_memory = static_cast<const unsigned char*>(bytes);
		// A null buffer counts as empty, so the scan's first read fails on the size check and does
		// not reach `pread` without a descriptor.
		m_size = bytes ? size : 0;
		if (!scan())
		{
			close();
			return false;
		}
		return true;
	}

	bool FrameFileReader::readAt(std::uint64_t offset, void* out, std::size_t size) const
	{
		// Written as a subtraction because `offset + size` could wrap. With 100 bytes in all,
		// offset 90 and size 20 compare 20 > 10 and are refused; the first test keeps the
		// subtraction from going below zero.
		if (offset > m_size || size > m_size - offset)
			return false;
		if (m_memory)
		{
			std::memcpy(out, m_memory + offset, size);
			return true;
		}
		char* at = static_cast<char*>(out);
		while (size > 0)
		{
			// The position goes with each call, so the loop can carry on after a short read. A
			// return of 0 means the file ended before its noted size, which counts as failure.
			const ssize_t n = ::pread(m_fd, at, size, static_cast<off_t>(offset));
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0)
				return false;
			at += n;
			size -= static_cast<std::size_t>(n);
			offset += static_cast<std::uint64_t>(n);
		}
		return true;
	}

	// Fills `m_frames` from the record headers. False means the file header was refused, and the
	// callers then close the reader. A fault further on returns true, so the frames accepted
	// before it stay usable while `m_complete` stays false.
	bool FrameFileReader::scan()
	{
		using namespace FrameFileFormat;
		unsigned char header[kFileHeaderSize];
		if (!readAt(0, header, sizeof header) || std::memcmp(header, kMagic, sizeof kMagic) != 0)
		{
			QLM_LOG_ERROR(kFrameFileReaderCategory, m_name + " is not a frame file");
			return false;
		}
		const std::uint32_t version = getU32(header + 8);
		const std::uint32_t headerSize = getU32(header + 12);
		if (version != kVersion)
		{
			QLM_LOG_ERROR(kFrameFileReaderCategory, m_name + ": frame file version " + std::to_string(version) + " is not supported (only " +
				std::to_string(kVersion) + ")");
			return false;
		}
		if (headerSize < kFileHeaderSize || headerSize > m_size)
		{
			QLM_LOG_ERROR(kFrameFileReaderCategory, m_name + ": impossible frame file header size " + std::to_string(headerSize));
			return false;
		}

		std::uint64_t offset = headerSize;
		while (offset < m_size)
		{
			const std::string frameText = "frame " + std::to_string(m_frames.size());
			unsigned char tag[4];
			if (!readAt(offset, tag, sizeof tag))
			{
				QLM_LOG_WARN(kFrameFileReaderCategory, m_name + " ends inside " + frameText + "; " + std::to_string(m_frames.size()) +
					" complete frames read");
				return true;
			}
			if (std::memcmp(tag, kTableTag, 4) == 0)
			{
				// the table of a finished file; the frames were found by walking the records
				unsigned char count[8];
				if (!readAt(offset + 4, count, sizeof count))
				{
					QLM_LOG_WARN(kFrameFileReaderCategory, m_name + " ends inside its table of frames; " + std::to_string(m_frames.size()) +
						" complete frames read");
					return true;
				}
				const std::uint64_t n = getU64(count);
				const std::uint64_t remaining = m_size - offset - kTableHeaderSize;
				// Comes before the size test because it ties `n` to the frames found, so `n * 8`
				// cannot overflow. With 3 frames, exactly 24 bytes plus the footer must remain.
				if (n != m_frames.size())
				{
					QLM_LOG_WARN(kFrameFileReaderCategory, m_name + ": the table lists " + std::to_string(n) + " frames, the file holds " +
						std::to_string(m_frames.size()));
					return true;
				}
				if (remaining != n * 8 + kFooterSize)
				{
					QLM_LOG_WARN(kFrameFileReaderCategory, m_name + " ends inside its table of frames; " + std::to_string(m_frames.size()) +
						" complete frames read");
					return true;
				}
				unsigned char footer[kFooterSize];
				// The footer repeats the offset of the table and ends in the mark; both must match
				// before the file counts as complete.
				if (readAt(m_size - kFooterSize, footer, sizeof footer) && getU64(footer) == offset &&
					std::memcmp(footer + 8, kEndMark, 8) == 0)
					m_complete = true;
				else
					QLM_LOG_WARN(kFrameFileReaderCategory, m_name + ": the end mark is damaged; " + std::to_string(m_frames.size()) + " frames read");
				return true;
			}
			unsigned char bytes[kRecordHeaderSize];
			if (!readAt(offset, bytes, sizeof bytes))
			{
				// The tag has been read already, so a frame header that is cut off can be told
				// from bytes that are no frame record.
				if (std::memcmp(tag, kFrameTag, 4) == 0)
					QLM_LOG_WARN(kFrameFileReaderCategory, m_name + " ends inside " + frameText + "; " + std::to_string(m_frames.size()) +
						" complete frames read");
				else
					QLM_LOG_ERROR(kFrameFileReaderCategory, m_name + ": unknown record after " + std::to_string(m_frames.size()) + " frames");
				return true;
			}
			RecordHeader record;
			if (!readRecordHeader(bytes, record))
			{
				QLM_LOG_ERROR(kFrameFileReaderCategory, m_name + ": unknown record after " + std::to_string(m_frames.size()) + " frames; the rest is not read");
				return true;
			}
			// Indices must run 0, 1, 2 without gaps, so a record's index equals the number of
			// frames accepted before it.
			if (record.index != m_frames.size())
			{
				QLM_LOG_ERROR(kFrameFileReaderCategory, m_name + ": " + frameText + " carries the index " + std::to_string(record.index) +
					"; the rest is not read");
				return true;
			}
			const char* reason = checkRecordHeader(record);
			if (*reason)
			{
				QLM_LOG_ERROR(kFrameFileReaderCategory, m_name + ": " + frameText + " refused: " + reason + "; the rest is not read");
				return true;
			}
			const std::uint64_t payload = offset + kRecordHeaderSize;
			// The header was read in full, so `payload` is at most `m_size` and the subtraction
			// cannot wrap. A payload that ends exactly with the file is accepted; the loop then
			// stops without a table and `m_complete` stays false.
			if (record.storedBytes > m_size - payload)
			{
				QLM_LOG_WARN(kFrameFileReaderCategory, m_name + " ends inside " + frameText + "; " + std::to_string(m_frames.size()) +
					" complete frames read");
				return true;
			}
			m_frames.push_back(Frame{payload, record.storedBytes, static_cast<std::uint8_t>(record.encoding), record.descriptor});
			offset = payload + record.storedBytes;
		}
		return true;
	}

	ImageDescriptor FrameFileReader::descriptor(int index) const
	{
		if (index < 0 || index >= frameCount())
			return ImageDescriptor();
		return m_frames[static_cast<std::size_t>(index)].descriptor;
	}

	std::unique_ptr<MemImage> FrameFileReader::readFrame(int index) const
	{
		if (index < 0 || index >= frameCount())
		{
			QLM_LOG_ERROR(kFrameFileReaderCategory, m_name + ": there is no frame " + std::to_string(index));
			return nullptr;
		}
		const ImageDescriptor& d = m_frames[static_cast<std::size_t>(index)].descriptor;
		std::unique_ptr<MemImage> image = MemImage::create(d);
		if (!image || !image->data() || !readFrame(index, image->data(), d.byteSize()))
			return nullptr;
		return image;
	}

	// On failure `out` may already hold part of the pixels, so its content counts only when true
	// is returned.
	bool FrameFileReader::readFrame(int index, void* out, std::size_t size) const
	{
		if (index < 0 || index >= frameCount() || !out)
		{
			QLM_LOG_ERROR(kFrameFileReaderCategory, m_name + ": there is no frame " + std::to_string(index));
			return false;
		}
		const Frame& frame = m_frames[static_cast<std::size_t>(index)];
		const std::size_t bytes = frame.descriptor.byteSize();
		if (size != bytes)
		{
			QLM_LOG_ERROR(kFrameFileReaderCategory, m_name + ": frame " + std::to_string(index) + " needs " + std::to_string(bytes) + " bytes");
			return false;
		}
		if (frame.encoding == FrameFileFormat::Raw)
		{
			if (readAt(frame.payloadOffset, out, bytes))
				return true;
			QLM_LOG_ERROR(kFrameFileReaderCategory, m_name + ": frame " + std::to_string(index) + " could not be read");
			return false;
		}
		std::vector<unsigned char> stored(static_cast<std::size_t>(frame.storedBytes));
		if (!readAt(frame.payloadOffset, stored.data(), stored.size()))
		{
			QLM_LOG_ERROR(kFrameFileReaderCategory, m_name + ": frame " + std::to_string(index) + " could not be read");
			return false;
		}
		// `length` goes in as the room in `out` and comes back as the bytes produced. A stream
		// that inflates to 80 bytes for a 100-byte frame still returns `Z_OK`, so the length is
		// compared as well.
		uLongf length = static_cast<uLongf>(bytes);
		const int result = uncompress(static_cast<Bytef*>(out), &length, stored.data(), static_cast<uLong>(stored.size()));
		if (result != Z_OK || length != bytes)
		{
			QLM_LOG_ERROR(kFrameFileReaderCategory, m_name + ": frame " + std::to_string(index) + " does not inflate (" +
				(result == Z_OK ? std::string("too short") : std::string(zError(result))) + ")");
			return false;
		}
		return true;
	}
}
