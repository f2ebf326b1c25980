#pragma once

#include "host/image/ImageDescriptor.h"

#include <cstddef>
#include <cstdint>

namespace Quellmar
{
	/// Layout of the frame file that `BackgroundFrameExporter` writes and `FrameFileReader`
	/// reads (docs/frame-file-format.md): a file header, one self-describing record per frame,
	/// and, once the file was finished, a table of the records' offsets and an end mark.
	namespace FrameFileFormat
	{
		constexpr char kMagic[8] = {'Q', 'L', 'M', 'F', 'R', 'A', 'M', 'E'};
		constexpr std::uint32_t kVersion = 1;
		constexpr std::size_t kFileHeaderSize = 16;          ///< magic, version, header size
		constexpr char kFrameTag[4] = {'F', 'R', 'A', 'M'};
		constexpr char kTableTag[4] = {'I', 'N', 'D', 'X'};
		constexpr char kEndMark[8] = {'Q', 'L', 'M', 'F', 'E', 'N', 'D', '\n'};
		constexpr std::size_t kRecordHeaderSize = 92;
		constexpr std::size_t kTableHeaderSize = 12;         ///< tag, frame count
		constexpr std::size_t kFooterSize = 16;              ///< table offset, end mark
		/// Largest frame accepted (pixel bytes), and largest extent of one axis.
		constexpr std::uint64_t kMaxFrameBytes = std::uint64_t(1) << 30;
		constexpr std::int32_t kMaxChannels = 16;

		enum Encoding : std::uint8_t
		{
			Raw = 0,
			Zlib = 1
		};

		/// The fixed part of a frame record.
		struct RecordHeader
		{
			std::uint64_t index = 0;
			ImageDescriptor descriptor;
			Encoding encoding = Raw;
			std::uint64_t rawBytes = 0;      ///< pixel bytes of the frame
			std::uint64_t storedBytes = 0;   ///< bytes that follow the header
		};

		void writeFileHeader(unsigned char (&out)[kFileHeaderSize]);
		void writeRecordHeader(const RecordHeader& header, unsigned char (&out)[kRecordHeaderSize]);
		/// Reads a record header (the tag included). False for another tag; `header` is then
		/// untouched. The values are not checked (see `checkRecordHeader`).
		bool readRecordHeader(const unsigned char (&in)[kRecordHeaderSize], RecordHeader& header);
		/// Empty when the header describes a possible frame, else the reason it is impossible.
		const char* checkRecordHeader(const RecordHeader& header);

		void putU32(unsigned char* at, std::uint32_t v);
		void putU64(unsigned char* at, std::uint64_t v);
		std::uint32_t getU32(const unsigned char* at);
		std::uint64_t getU64(const unsigned char* at);
	}
}
