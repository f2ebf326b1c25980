/*
 * Compares the raw bytes of OpenIGTLink message bodies with the sizes and counts they declare.
 * Each body check returns the reason for the first mismatch, or no value when the layout adds up.
 * It starts with the common limit and null test, and reads a field only once the size is known to
 * cover it. Counts are widened to 64 bits before they are multiplied, so that a large declared
 * count cannot wrap into a small one. The functions keep no state between calls.
 */
#include "igtl/MessageBodyChecks.h"

#include "igtl/IgtlCompat.h"

#include <igtl_image.h>
#include <igtl_polydata.h>
#include <igtl_sensor.h>
#include <igtl_tdata.h>
#include <igtl_transform.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace Quellmar::IGTL
{
	namespace
	{
		using std::to_string;

		// Assembles big-endian bytes one by one, which works for any alignment and host byte
		// order: 0x01, 0x02 gives 258.
		std::uint16_t read16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
		std::uint32_t read32(const unsigned char* p)
		{
			// Widened before the shift: as a signed int, a first byte of 128 or more would not fit
			// when shifted by 24.
			return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
				   (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
		}

		BodyRefusal refuse(std::string reason) { return BodyRefusal(std::move(reason)); }

		/// Common to every type: a body the library can hold at all.
		BodyRefusal checkLibraryLimit(const char* type, const unsigned char* body, std::size_t size)
		{
			if (!Compat::fitsLibrary(size))
				return refuse(std::string(type) + " body of " + to_string(size) + " bytes is larger than the OpenIGTLink library can hold (" +
							  to_string(Compat::maxBodySize) + " bytes)");
			// A null body passes only with size 0, so callers that read bytes must first require a
			// size above 0.
			if (!body && size > 0)
				return refuse(std::string(type) + " body has no bytes");
			return std::nullopt;
		}

		BodyRefusal checkExactSize(const char* type, const unsigned char* body, std::size_t size, std::size_t expected)
		{
			if (auto refusal = checkLibraryLimit(type, body, size))
				return refusal;
			if (size != expected)
				return refuse(std::string(type) + " body of " + to_string(size) + " bytes; it must be " + to_string(expected) + " bytes");
			return std::nullopt;
		}

		constexpr bool knownScalarType(unsigned type)
		{
			// The integer codes are consecutive, but there is a gap before FLOAT32; codes in the
			// gap are refused.
			return (type >= IGTL_IMAGE_STYPE_TYPE_INT8 && type <= IGTL_IMAGE_STYPE_TYPE_UINT32) || type == IGTL_IMAGE_STYPE_TYPE_FLOAT32 ||
				   type == IGTL_IMAGE_STYPE_TYPE_FLOAT64;
		}

		constexpr std::uint64_t scalarSize(unsigned type)
		{
			switch (type)
			{
			case IGTL_IMAGE_STYPE_TYPE_INT8:
			case IGTL_IMAGE_STYPE_TYPE_UINT8:
				return 1;
			case IGTL_IMAGE_STYPE_TYPE_INT16:
			case IGTL_IMAGE_STYPE_TYPE_UINT16:
				return 2;
			case IGTL_IMAGE_STYPE_TYPE_INT32:
			case IGTL_IMAGE_STYPE_TYPE_UINT32:
			case IGTL_IMAGE_STYPE_TYPE_FLOAT32:
				return 4;
			case IGTL_IMAGE_STYPE_TYPE_FLOAT64:
				return 8;
			default:
				// `checkImageBody` refuses unknown types before it asks for a size, so this 0 does
				// not enter its pixel count.
				return 0;
			}
		}
	}

	// Gives the number of 32-bit values per element, with 0 meaning that the attribute must be
	// refused. The declared count matters only for scalars; for the other types the type alone
	// decides, so normals (0x02) declared with 7 components still give 3.
	unsigned polyDataAttributeComponents(unsigned type, unsigned declaredComponents)
	{
		switch (type)
		{
		case 0x00:   // point scalars
		case 0x10:   // cell scalars
			return declaredComponents >= 1 && declaredComponents <= 127 ? declaredComponents : 0;
		case 0x01:   // vectors
		case 0x02:   // normals
		case 0x11:
		case 0x12:
			return 3;
		case 0x03:   // tensors
		case 0x13:
			return 9;
		case 0x04:   // RGBA
		case 0x14:
			return 4;
		default:
			return 0;
		}
	}

	BodyRefusal checkSensorBody(const unsigned char* body, std::size_t size)
	{
		if (auto refusal = checkLibraryLimit("SENSOR", body, size))
			return refusal;
		if (size < IGTL_SENSOR_HEADER_SIZE)
			return refuse("SENSOR body of " + to_string(size) + " bytes is shorter than its " + to_string(IGTL_SENSOR_HEADER_SIZE) + "-byte header");
		const unsigned values = body[0];
		// The count is one byte, so at most 255 values of 8 bytes each: three values require 24
		// bytes after the header.
		const std::size_t expected = IGTL_SENSOR_HEADER_SIZE + 8u * values;
		if (size != expected)
			return refuse("SENSOR body of " + to_string(size) + " bytes does not match its " + to_string(values) + " declared values (" +
						  to_string(expected) + " bytes)");
		return std::nullopt;
	}

	BodyRefusal checkImageBody(const unsigned char* body, std::size_t size)
	{
		if (auto refusal = checkLibraryLimit("IMAGE", body, size))
			return refusal;
		if (size < IGTL_IMAGE_HEADER_SIZE)
			return refuse("IMAGE body of " + to_string(size) + " bytes is shorter than its " + to_string(IGTL_IMAGE_HEADER_SIZE) + "-byte header");

		// Field offsets of the image header (all big-endian).
		const unsigned version = read16(body);
		const unsigned components = body[2];
		const unsigned scalarType = body[3];
		const unsigned endian = body[4];
		// The header size check above covers these reads, the last of which ends at byte 71. Bytes
		// 5 and 12 to 59 are not examined here.
		const unsigned dimensions[3] = {read16(body + 6), read16(body + 8), read16(body + 10)};
		const unsigned offset[3] = {read16(body + 60), read16(body + 62), read16(body + 64)};
		const unsigned subDimensions[3] = {read16(body + 66), read16(body + 68), read16(body + 70)};

		if (version != IGTL_IMAGE_HEADER_VERSION)
			return refuse("IMAGE header version " + to_string(version) + " is not supported (only " + to_string(IGTL_IMAGE_HEADER_VERSION) + ")");
		// Before anything asks for sizes: the library looks the scalar size up in a 12-entry table.
		if (!knownScalarType(scalarType))
			return refuse("IMAGE scalar type " + to_string(scalarType) + " is unknown");
		if (endian != IGTL_IMAGE_ENDIAN_BIG && endian != IGTL_IMAGE_ENDIAN_LITTLE)
			return refuse("IMAGE endian code " + to_string(endian) + " is unknown");
		if (components < 1)
			return refuse("IMAGE has no components");
		for (int axis = 0; axis < 3; ++axis)
			if (dimensions[axis] < 1)
				return refuse("IMAGE dimensions " + to_string(dimensions[0]) + " x " + to_string(dimensions[1]) + " x " + to_string(dimensions[2]) +
							  " are empty");
		// Only whole volumes pass, which is why the pixel count below can use the full dimensions.
		for (int axis = 0; axis < 3; ++axis)
			if (offset[axis] != 0 || subDimensions[axis] != dimensions[axis])
				return refuse("IMAGE sub-volume (offset " + to_string(offset[0]) + ", " + to_string(offset[1]) + ", " + to_string(offset[2]) + ", size " +
							  to_string(subDimensions[0]) + " x " + to_string(subDimensions[1]) + " x " + to_string(subDimensions[2]) +
							  ") is not the whole volume");

		// The product cannot overflow: three 16-bit dimensions, an 8-bit component count and a
		// size of at most 8 stay below 2^59. A 512 x 512 x 1 image with one INT16 component gives
		// 524288 bytes.
		const std::uint64_t pixelBytes = std::uint64_t(dimensions[0]) * dimensions[1] * dimensions[2] * components * scalarSize(scalarType);
		// The subtraction cannot wrap, since a body shorter than the header was refused above.
		if (pixelBytes != size - IGTL_IMAGE_HEADER_SIZE)
			return refuse("IMAGE declares " + to_string(pixelBytes) + " pixel bytes but the body holds " + to_string(size - IGTL_IMAGE_HEADER_SIZE));
		return std::nullopt;
	}

	BodyRefusal checkTransformBody(const unsigned char* body, std::size_t size)
	{
		return checkExactSize("TRANSFORM", body, size, IGTL_TRANSFORM_SIZE);
	}

	BodyRefusal checkTrackingQualityBody(const unsigned char* body, std::size_t size)
	{
		// A TRACKING_QLM body is four bytes longer than a TRANSFORM body.
		return checkExactSize("TRACKING_QLM", body, size, IGTL_TRANSFORM_SIZE + 4);
	}

	BodyRefusal checkTrackingDataBody(const unsigned char* body, std::size_t size)
	{
		if (auto refusal = checkLibraryLimit("TDATA", body, size))
			return refusal;
		// An empty body passes as zero elements.
		if (size % IGTL_TDATA_ELEMENT_SIZE != 0)
			return refuse("TDATA body of " + to_string(size) + " bytes is not made of whole " + to_string(IGTL_TDATA_ELEMENT_SIZE) + "-byte elements");
		return std::nullopt;
	}

	BodyRefusal checkPolyDataBody(const unsigned char* body, std::size_t size)
	{
		if (auto refusal = checkLibraryLimit("POLYDATA", body, size))
			return refusal;
		constexpr std::size_t headerBytes = sizeof(igtl_polydata_header);
		// Ties the ten 32-bit words read below, and the "40-byte" in the message, to the library's
		// struct.
		static_assert(headerBytes == 40);
		if (size < headerBytes)
			return refuse("POLYDATA body of " + to_string(size) + " bytes is shorter than its 40-byte header");

		std::uint32_t header[10];
		// Word 0 is the point count and word 9 the attribute count. Between them stand a cell
		// count and a byte size for each cell array: polygons, array 2, use words 5 and 6.
		for (int i = 0; i < 10; ++i)
			header[i] = read32(body + 4 * i);
		const std::uint32_t points = header[0];
		const std::uint32_t attributes = header[9];

		// `position` must not pass `size`, or the unsigned `left()` would wrap. So every advance
		// follows a comparison with `left()`.
		std::uint64_t position = headerBytes;
		auto left = [&] { return static_cast<std::uint64_t>(size) - position; };

		// Three 4-byte coordinates per point.
		const std::uint64_t pointBytes = std::uint64_t(points) * 12;
		if (pointBytes > left())
			return refuse("POLYDATA declares " + to_string(points) + " points (" + to_string(pointBytes) + " bytes) but only " + to_string(left()) +
						  " bytes follow its header");
		position += pointBytes;

		static const char* const cellArrayNames[4] = {"vertices", "lines", "polygons", "triangle strips"};
		for (int array = 0; array < 4; ++array)
		{
			const char* name = cellArrayNames[array];
			const std::uint32_t cells = header[1 + 2 * array];
			const std::uint32_t bytes = header[2 + 2 * array];
			if (bytes % 4 != 0)
				return refuse(std::string("POLYDATA ") + name + " size " + to_string(bytes) + " is not a multiple of 4");
			if (bytes > left())
				return refuse(std::string("POLYDATA ") + name + " size " + to_string(bytes) + " runs past the body (" + to_string(left()) + " bytes left)");
			const std::uint64_t words = bytes / 4;
			// Each cell needs at least the word that holds its index count, so more cells than
			// words is impossible. This also bounds the loop by the real body size.
			if (cells > words)
				return refuse(std::string("POLYDATA declares ") + to_string(cells) + " " + name + " in " + to_string(words) + " words");
			const unsigned char* data = body + position;
			// A cell is a count followed by that many indices. Two triangles fill 8 words (3, a,
			// b, c, 3, d, e, f), and `word` goes from 0 to 4 to 8.
			std::uint64_t word = 0;
			for (std::uint32_t cell = 0; cell < cells; ++cell)
			{
				// Needed despite the check on the cell count, because earlier cells may have used
				// up the words with their indices.
				if (word >= words)
					return refuse(std::string("POLYDATA ") + name + " array ends before cell " + to_string(cell) + " of " + to_string(cells));
				const std::uint64_t count = read32(data + 4 * word);
				++word;
				// Compared with the words that remain before `word` is advanced, so the walk stays
				// inside the array.
				if (count > words - word)
					return refuse(std::string("POLYDATA ") + name + " cell " + to_string(cell) + " declares " + to_string(count) +
								  " indices, more than its array holds (" + to_string(words - word) + " left)");
				word += count;
			}
			// Words left over after the last cell are refused, including those of an array that
			// declares bytes but no cells.
			if (word != words)
				return refuse(std::string("POLYDATA ") + name + " array of " + to_string(bytes) + " bytes holds " + to_string(word * 4) +
							  " bytes of cells");
			position += bytes;
		}

		constexpr std::uint64_t attributeHeaderBytes = sizeof(igtl_polydata_attribute_header);
		static_assert(attributeHeaderBytes == 6);
		if (std::uint64_t(attributes) * attributeHeaderBytes > left())
			return refuse("POLYDATA declares " + to_string(attributes) + " attributes but their headers run past the body");
		// All attribute headers come first, then all names, then all data. The start is remembered
		// because the headers are read only after the names have been walked.
		const unsigned char* attributeHeaders = body + position;
		position += std::uint64_t(attributes) * attributeHeaderBytes;

		std::uint64_t nameBytes = 0;
		for (std::uint32_t i = 0; i < attributes; ++i)
		{
			// The window holds the longest allowed name plus its zero byte, but is cut at the end
			// of the body so that `memchr` reads no further.
			const std::uint64_t window = std::min<std::uint64_t>(left(), IGTL_POLY_MAX_ATTR_NAME_LEN + 1);
			const void* end = std::memchr(body + position, 0, static_cast<std::size_t>(window));
			if (!end)
			{
				// A full window without a zero byte means that the name is too long; a shorter one
				// means that the body ended first.
				if (window > IGTL_POLY_MAX_ATTR_NAME_LEN)
					return refuse("POLYDATA attribute " + to_string(i) + " has a name longer than " + to_string(IGTL_POLY_MAX_ATTR_NAME_LEN) + " characters");
				return refuse("POLYDATA attribute " + to_string(i) + " has a name without its terminating zero byte");
			}
			// The terminating zero counts too: "abc" takes 4 bytes.
			const std::uint64_t length = static_cast<const unsigned char*>(end) - (body + position) + 1;
			position += length;
			nameBytes += length;
		}
		// The names as a block are padded to an even length: "abc" and "ab" take 4 + 3 = 7 bytes
		// and need one more, while "abc" alone needs none. The value of the padding byte is not
		// checked.
		if (nameBytes % 2 != 0)
		{
			if (left() < 1)
				return refuse("POLYDATA attribute names lack their padding byte");
			position += 1;
		}

		for (std::uint32_t i = 0; i < attributes; ++i)
		{
			const unsigned char* attribute = attributeHeaders + attributeHeaderBytes * i;
			const unsigned type = attribute[0];
			const unsigned declaredComponents = attribute[1];
			const std::uint32_t elements = read32(attribute + 2);
			const std::uint64_t components = polyDataAttributeComponents(type, declaredComponents);
			// For scalars a zero comes from the declared count, for other types from an unknown
			// code, hence the two reasons.
			if (components == 0)
			{
				if (type == 0x00 || type == 0x10)
					return refuse("POLYDATA attribute " + to_string(i) + " declares " + to_string(declaredComponents) + " scalar components (1 to 127 allowed)");
				return refuse("POLYDATA attribute " + to_string(i) + " has the unknown type " + to_string(type));
			}
			// Ten normals take 10 * 3 * 4 = 120 bytes. Even the largest element count with 127
			// components stays below 2^41.
			const std::uint64_t dataBytes = std::uint64_t(elements) * components * 4;
			if (dataBytes > left())
				return refuse("POLYDATA attribute " + to_string(i) + " declares " + to_string(elements) + " elements (" + to_string(dataBytes) +
							  " bytes) but only " + to_string(left()) + " bytes are left");
			position += dataBytes;
		}

		// `position` cannot exceed `size` here, so a difference means extra bytes after the last
		// attribute.
		if (position != size)
			return refuse("POLYDATA content ends after " + to_string(position) + " bytes but the body has " + to_string(size));
		return std::nullopt;
	}
}
