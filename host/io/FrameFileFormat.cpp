/*
 * Converts the fixed parts of a frame file to and from bytes, lowest byte first and field by
 * field, so the layout depends neither on the machine's byte order nor on struct padding.
 * writeRecordHeader and readRecordHeader must use the same offsets. Reading checks only the tag,
 * so checkRecordHeader has to pass before sizes from a file are used.
 */
#include "host/io/FrameFileFormat.h"

#include "host/image/PixelType.h"

#include <zlib.h>

#include <cmath>
#include <cstring>

namespace Quellmar::FrameFileFormat
{
	namespace
	{
		void putF64(unsigned char* at, double v)
		{
			std::uint64_t bits;
			// Copies the bit pattern, so a double comes back exactly as it was stored.
			std::memcpy(&bits, &v, sizeof bits);
			putU64(at, bits);
		}

		double getF64(const unsigned char* at)
		{
			const std::uint64_t bits = getU64(at);
			double v;
			std::memcpy(&v, &bits, sizeof v);
			return v;
		}

		// Negative values survive the casts: -1 is stored as 0xFFFFFFFF and read back as -1.
		void putI32(unsigned char* at, std::int32_t v) { putU32(at, static_cast<std::uint32_t>(v)); }
		std::int32_t getI32(const unsigned char* at) { return static_cast<std::int32_t>(getU32(at)); }
	}

	// 0x01020304 is stored as the bytes 04 03 02 01.
	void putU32(unsigned char* at, std::uint32_t v)
	{
		for (int i = 0; i < 4; ++i)
			at[i] = static_cast<unsigned char>(v >> (8 * i));
	}

	void putU64(unsigned char* at, std::uint64_t v)
	{
		for (int i = 0; i < 8; ++i)
			at[i] = static_cast<unsigned char>(v >> (8 * i));
	}

	std::uint32_t getU32(const unsigned char* at)
	{
		std::uint32_t v = 0;
		// Starts at the highest byte, so each shift makes room for the next lower one.
		for (int i = 3; i >= 0; --i)
			v = (v << 8) | at[i];
		return v;
	}

	std::uint64_t getU64(const unsigned char* at)
	{
		std::uint64_t v = 0;
		for (int i = 7; i >= 0; --i)
			v = (v << 8) | at[i];
		return v;
	}

	void writeFileHeader(unsigned char (&out)[kFileHeaderSize])
	{
		// Exactly 8 characters are copied; kMagic has no terminating zero.
		std::memcpy(out, kMagic, 8);
		putU32(out + 8, kVersion);
		putU32(out + 12, static_cast<std::uint32_t>(kFileHeaderSize));
	}

	void writeRecordHeader(const RecordHeader& h, unsigned char (&out)[kRecordHeaderSize])
	{
		const ImageDescriptor& d = h.descriptor;
		std::memcpy(out, kFrameTag, 4);
		putU64(out + 4, h.index);
		putI32(out + 12, d.pixelType);
		putI32(out + 16, d.width);
		putI32(out + 20, d.height);
		putI32(out + 24, d.slices);
		putI32(out + 28, d.channels);
		putF64(out + 32, d.spacing[0]);
		putF64(out + 40, d.spacing[1]);
		putF64(out + 48, d.spacing[2]);
		out[56] = d.isMetric ? 1 : 0;
		out[57] = static_cast<unsigned char>(h.encoding);
		// Two unused bytes, set so that no uninitialised memory reaches the file; readRecordHeader
		// skips them.
		out[58] = 0;
		out[59] = 0;
		putF64(out + 60, d.shift);
		putF64(out + 68, d.scale);
		putU64(out + 76, h.rawBytes);
		// The last field ends at 84 + 8 = 92, which is kRecordHeaderSize. A new field changes that
		// size and the layout.
		putU64(out + 84, h.storedBytes);
	}

	bool readRecordHeader(const unsigned char (&in)[kRecordHeaderSize], RecordHeader& h)
	{
		if (std::memcmp(in, kFrameTag, 4) != 0)
			return false;
		h.index = getU64(in + 4);
		ImageDescriptor& d = h.descriptor;
		d.pixelType = getI32(in + 12);
		d.width = getI32(in + 16);
		d.height = getI32(in + 20);
		d.slices = getI32(in + 24);
		d.channels = getI32(in + 28);
		d.spacing = Eigen::Vector3d(getF64(in + 32), getF64(in + 40), getF64(in + 48));
		d.isMetric = in[56] != 0;
		// Any byte value is accepted here; checkRecordHeader turns down unknown encodings.
		h.encoding = static_cast<Encoding>(in[57]);
		d.shift = getF64(in + 60);
		d.scale = getF64(in + 68);
		h.rawBytes = getU64(in + 76);
		h.storedBytes = getU64(in + 84);
		return true;
	}

	const char* checkRecordHeader(const RecordHeader& h)
	{
		const ImageDescriptor& d = h.descriptor;
		// Tested first, because the type size is the start of the product below.
		if (PixelTypes::typeSize(d.pixelType) <= 0)
			return "unknown pixel type";
		if (d.width < 1 || d.height < 1 || d.slices < 1 || d.channels < 1 || d.channels > kMaxChannels)
			return "impossible extent or channel count";
		// every factor is at least 1, so a product above the limit is noticed before it overflows
		std::uint64_t bytes = static_cast<std::uint64_t>(PixelTypes::typeSize(d.pixelType));
		for (const std::int32_t factor : {d.channels, d.width, d.height, d.slices})
		{
			// A 640 x 480 image with one slice, one channel and 2 bytes per value gives 2 * 1 *
			// 640 * 480 * 1 = 614400. Each product is at most 2^30 before the next factor below
			// 2^31, so 64 bits are enough.
			bytes *= static_cast<std::uint64_t>(factor);
			if (bytes > kMaxFrameBytes)
				return "frame larger than 1 GiB";
		}
		if (h.rawBytes != bytes)
			return "pixel byte count does not match the descriptor";
		if (h.encoding == Raw)
		{
			if (h.storedBytes != h.rawBytes)
				return "stored byte count does not match the pixel byte count";
		}
		else if (h.encoding == Zlib)
		{
			// compressBound is zlib's upper limit for compressed data of this size, so a larger
			// count cannot be right.
			if (h.storedBytes == 0 || h.storedBytes > compressBound(static_cast<uLong>(h.rawBytes)))
				return "impossible compressed byte count";
		}
		else
			return "unknown encoding";
		return "";
	}
}
