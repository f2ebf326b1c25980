#pragma once

#include "host/image/ImageDescriptor.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Quellmar
{
	class MemImage;

	/// Reads a frame file written by `BackgroundFrameExporter` (docs/frame-file-format.md).
	///
	/// `open` walks the records once, reading only their headers, and keeps where each frame
	/// is. It refuses a file of another magic or version. It stops, keeping the frames before,
	/// at a record that is impossible (bad index, descriptor with an extent below 1, a frame
	/// above 1 GiB, sizes that contradict each other) with an error, and at a record cut off by
	/// the end of the file with a warning giving the count of complete frames. Nothing is
	/// allocated for a record before its sizes were checked against the file. Pixels are read
	/// and inflated only when a frame is asked for; a record that does not inflate fails that
	/// frame alone (logged), the other frames read.
	///
	/// Not thread-safe; one reader per thread.
	class FrameFileReader
	{
	public:
		FrameFileReader();
		~FrameFileReader();
		FrameFileReader(const FrameFileReader&) = delete;
		FrameFileReader& operator=(const FrameFileReader&) = delete;

		/// Opens the file at `path`. False (logged) when it cannot be read or is not a frame file.
		bool open(const std::string& path);
		/// Reads a frame file held in memory (kept by the caller while the reader is used).
		bool openMemory(const void* bytes, std::size_t size, const std::string& name = "frame data");
		void close();

		/// Complete frames found.
		int frameCount() const { return static_cast<int>(m_frames.size()); }
		/// True when the file ends with its table of frames and end mark (it was finished).
		bool isComplete() const { return m_complete; }
		/// Descriptor of frame `index`; a default descriptor when out of range.
		ImageDescriptor descriptor(int index) const;
		/// The pixels of frame `index` in a new image; null (logged) when out of range, unreadable
		/// or when the record does not inflate.
		std::unique_ptr<MemImage> readFrame(int index) const;
		/// Reads the pixels of frame `index` into `out`, which must hold `descriptor(index).byteSize()` bytes.
		bool readFrame(int index, void* out, std::size_t size) const;

	private:
		struct Frame
		{
			std::uint64_t payloadOffset = 0;
			std::uint64_t storedBytes = 0;
			std::uint8_t encoding = 0;
			ImageDescriptor descriptor;
		};

		bool scan();
		bool readAt(std::uint64_t offset, void* out, std::size_t size) const;

		int m_fd = -1;
		const unsigned char* m_memory = nullptr;
		std::uint64_t m_size = 0;
		std::string m_name;
		std::vector<Frame> m_frames;
		bool m_complete = false;
	};
}
