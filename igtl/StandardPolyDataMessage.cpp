/*
 * Packs and unpacks the body of a polygon-data message. When sending, contentSize fixes the buffer
 * length, and packing computes it again to confirm that the buffer still fits before a Writer
 * fills it front to back. When receiving, checkPolyDataBody judges the whole body first; then one
 * pointer walks through it in the same order and new arrays are built. The size and write passes
 * must apply identical rules for skipped attributes, cut names and padding, because Writer checks
 * no bounds.
 */
#include "igtl/StandardPolyDataMessage.h"

#include "igtl/Common.h"
#include "igtl/MessageBodyChecks.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace Quellmar::IGTL
{
	namespace
	{
		// The ten words are the point count, a count and a byte size for each of the four cell
		// arrays, and the attribute count: 1 + 4 * 2 + 1 = 10, or 40 bytes.
		constexpr int headerWords = 10;
		constexpr unsigned maxAttributeNameLength = 255;

		std::uint32_t readBigEndian32(const unsigned char* p)
		{
			return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
				   (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
		}
		float readFloat(const unsigned char* p)
		{
			const std::uint32_t bits = readBigEndian32(p);
			float value;
			std::memcpy(&value, &bits, 4);
			return value;
		}

		/// Appends big-endian words to a body buffer.
		class Writer
		{
		public:
			explicit Writer(unsigned char* p)
				: m_p(p)
			{
			}
			void word(std::uint32_t value)
			{
				m_p[0] = static_cast<unsigned char>(value >> 24);
				m_p[1] = static_cast<unsigned char>(value >> 16);
				m_p[2] = static_cast<unsigned char>(value >> 8);
				m_p[3] = static_cast<unsigned char>(value);
				m_p += 4;
			}
			void real(float value)
			{
				std::uint32_t bits;
				std::memcpy(&bits, &value, 4);
				word(bits);
			}
			void byte(unsigned value) { *m_p++ = static_cast<unsigned char>(value); }
			void bytes(const void* data, std::size_t size)
			{
				std::memcpy(m_p, data, size);
				m_p += size;
			}

		private:
			unsigned char* m_p;
		};

		std::uint32_t cellCount(igtl::PolyDataCellArray* cells) { return cells ? cells->GetNumberOfCells() : 0; }

		// Each cell takes one word for its length plus one per point index, so a triangle and a
		// line give (1 + 3) + (1 + 2) = 7 words, 28 bytes. The sum is 64-bit so that large arrays
		// do not wrap before the size is tested.
		std::uint64_t cellBytes(igtl::PolyDataCellArray* cells)
		{
			std::uint64_t words = 0;
			const std::uint32_t count = cellCount(cells);
			for (std::uint32_t i = 0; i < count; ++i)
				words += 1 + std::uint64_t(cells->GetCellSize(i));
			return words * 4;
		}

		/// Floats per element of an attribute we can write; 0 for one we cannot.
		unsigned componentsOf(igtl::PolyDataAttribute* attribute)
		{
			// A type whose expected component count differs from what the attribute holds yields
			// 0, and both contentSize and PackContent leave such an attribute out.
			const unsigned components = polyDataAttributeComponents(attribute->GetType(), attribute->GetNumberOfComponents());
			return components == attribute->GetNumberOfComponents() ? components : 0;
		}

		std::string nameOf(igtl::PolyDataAttribute* attribute) { return std::string(attribute->GetName()).substr(0, maxAttributeNameLength); }

		void writeCells(Writer& out, igtl::PolyDataCellArray* cells, std::vector<igtlUint32>& scratch)
		{
			const std::uint32_t count = cellCount(cells);
			for (std::uint32_t i = 0; i < count; ++i)
			{
				const igtlUint32 size = cells->GetCellSize(i);
				// At least one element, so that an empty cell still passes GetCell a real pointer.
				scratch.resize(std::max<std::size_t>(size, 1));
				cells->GetCell(i, scratch.data());
				out.word(size);
				for (igtlUint32 k = 0; k < size; ++k)
					out.word(scratch[k]);
			}
		}

		/// Reads a cell array of `count` (N, i1 ... iN) runs; the body check guarantees the bounds.
		igtl::PolyDataCellArray::Pointer readCells(const unsigned char*& p, std::uint32_t count)
		{
			// p is the caller's own pointer, so after the last run it stands at the next array, or
			// at the attribute headers after the fourth.
			igtl::PolyDataCellArray::Pointer cells = igtl::PolyDataCellArray::New();
			std::vector<igtlUint32> indices;
			for (std::uint32_t i = 0; i < count; ++i)
			{
				const std::uint32_t size = readBigEndian32(p);
				p += 4;
				indices.resize(std::max<std::size_t>(size, 1));
				for (std::uint32_t k = 0; k < size; ++k, p += 4)
					indices[k] = readBigEndian32(p);
				cells->AddCell(static_cast<int>(size), indices.data());
			}
			return cells;
		}
	}

	StandardPolyDataMessage::StandardPolyDataMessage()
	{
		setSendMessageType(SupportedTypes::POLYDATA);
	}

	StandardPolyDataMessage::~StandardPolyDataMessage() = default;

	// Three points, one triangle and a single-component attribute of three elements named "ab"
	// need 40 + 36 + 16 bytes for header, points and cell, 6 + 12 for the attribute, and 3 name
	// bytes padded to 4: 114 in all.
	std::uint64_t StandardPolyDataMessage::contentSize()
	{
		std::uint64_t size = headerWords * 4;
		if (m_Points)
			size += std::uint64_t(m_Points->GetNumberOfPoints()) * 12;
		for (igtl::PolyDataCellArray* cells : {m_Vertices.GetPointer(), m_Lines.GetPointer(), m_Polygons.GetPointer(), m_TriangleStrips.GetPointer()})
			size += cellBytes(cells);
		std::uint64_t names = 0;
		for (const auto& attribute : m_Attributes)
		{
			const unsigned components = componentsOf(attribute);
			if (components == 0)
				continue;
			size += 6 + std::uint64_t(attribute->GetSize()) * components * 4;
			names += nameOf(attribute).size() + 1;
		}
		return size + names + names % 2;
	}

	int StandardPolyDataMessage::CalculateContentBufferSize()
	{
		const std::uint64_t size = contentSize();
		return Compat::fitsLibrary(size) ? static_cast<int>(size) : 0;
	}

	int StandardPolyDataMessage::PackContent()
	{
		const std::uint64_t size = contentSize();
		// The content may have changed since the buffer was allocated; writing a different size
		// would run past its end or leave bytes unset.
		if (!Compat::fitsLibrary(size) || Compat::GetBufferBodySize(*this) != static_cast<int>(size))
			return 0;

		// Filtered once, so that the count word, headers, names and data below all cover the same
		// attributes in the same order.
		std::vector<igtl::PolyDataAttribute*> attributes;
		for (const auto& attribute : m_Attributes)
			if (componentsOf(attribute) > 0)
				attributes.push_back(attribute);

		Writer out(static_cast<unsigned char*>(Compat::GetBufferBodyPointer(*this)));
		const int points = m_Points ? m_Points->GetNumberOfPoints() : 0;
		out.word(static_cast<std::uint32_t>(points));
		for (igtl::PolyDataCellArray* cells : {m_Vertices.GetPointer(), m_Lines.GetPointer(), m_Polygons.GetPointer(), m_TriangleStrips.GetPointer()})
		{
			out.word(cellCount(cells));
			out.word(static_cast<std::uint32_t>(cellBytes(cells)));
		}
		out.word(static_cast<std::uint32_t>(attributes.size()));

		for (int i = 0; i < points; ++i)
		{
			igtlFloat32 point[3] = {0.0f, 0.0f, 0.0f};
			m_Points->GetPoint(static_cast<unsigned>(i), point);
			out.real(point[0]);
			out.real(point[1]);
			out.real(point[2]);
		}

		std::vector<igtlUint32> scratch;
		for (igtl::PolyDataCellArray* cells : {m_Vertices.GetPointer(), m_Lines.GetPointer(), m_Polygons.GetPointer(), m_TriangleStrips.GetPointer()})
			writeCells(out, cells, scratch);

		for (igtl::PolyDataAttribute* attribute : attributes)
		{
			out.byte(attribute->GetType());
			out.byte(componentsOf(attribute));
			out.word(attribute->GetSize());
		}
		std::size_t nameBytes = 0;
		for (igtl::PolyDataAttribute* attribute : attributes)
		{
			const std::string name = nameOf(attribute);
			out.bytes(name.c_str(), name.size() + 1);
			nameBytes += name.size() + 1;
		}
		// Keeps the name block even: "ab" and "c" with their terminating zeros take 3 + 2 = 5
		// bytes, so one more zero follows.
		if (nameBytes % 2 != 0)
			out.byte(0);

		std::vector<igtlFloat32> data;
		for (igtl::PolyDataAttribute* attribute : attributes)
		{
			data.resize(std::size_t(attribute->GetSize()) * componentsOf(attribute));
			if (data.empty())
				continue;
			attribute->GetData(data.data());
			for (float value : data)
				out.real(value);
		}
		return 1;
	}

	int StandardPolyDataMessage::UnpackContent()
	{
		const auto* body = static_cast<const unsigned char*>(Compat::GetBufferBodyPointer(*this));
		const std::size_t size = static_cast<std::size_t>(Compat::GetBufferBodySize(*this));
		// A non-empty result is a refusal. Everything below relies on this check, as no later read
		// is compared with size.
		if (checkPolyDataBody(body, size))
			return 0;

		std::uint32_t header[headerWords];
		for (int i = 0; i < headerWords; ++i)
			header[i] = readBigEndian32(body + 4 * i);
		const unsigned char* p = body + headerWords * 4;

		igtl::PolyDataPointArray::Pointer points = igtl::PolyDataPointArray::New();
		for (std::uint32_t i = 0; i < header[0]; ++i, p += 12)
			points->AddPoint(readFloat(p), readFloat(p + 4), readFloat(p + 8));

		igtl::PolyDataCellArray::Pointer cells[4];
		// The counts sit at words 1, 3, 5 and 7; the byte sizes between them are not needed, since
		// each cell carries its own length.
		for (int array = 0; array < 4; ++array)
			cells[array] = readCells(p, header[1 + 2 * array]);

		const std::uint32_t attributeCount = header[9];
		// Headers, names and data lie in three separate blocks, so the header position is kept for
		// the second pass, which needs type and size again.
		const unsigned char* attributeHeaders = p;
		p += std::size_t(attributeCount) * 6;
		std::vector<igtl::PolyDataAttribute::Pointer> attributes;
		std::size_t nameBytes = 0;
		for (std::uint32_t i = 0; i < attributeCount; ++i)
		{
			const unsigned char* h = attributeHeaders + 6 * std::size_t(i);
			igtl::PolyDataAttribute::Pointer attribute = igtl::PolyDataAttribute::New();
			attribute->SetType(h[0], h[1]);
			attribute->SetSize(readBigEndian32(h + 2));
			const std::size_t length = std::strlen(reinterpret_cast<const char*>(p));
			attribute->SetName(reinterpret_cast<const char*>(p));
			p += length + 1;
			nameBytes += length + 1;
			attributes.push_back(attribute);
		}
		if (nameBytes % 2 != 0)
			p += 1;

		std::vector<igtlFloat32> data;
		for (std::uint32_t i = 0; i < attributeCount; ++i)
		{
			const unsigned char* h = attributeHeaders + 6 * std::size_t(i);
			const std::size_t count = std::size_t(readBigEndian32(h + 2)) * polyDataAttributeComponents(h[0], h[1]);
			data.resize(count);
			for (std::size_t k = 0; k < count; ++k, p += 4)
				data[k] = readFloat(p);
			if (count > 0)
				attributes[i]->SetData(data.data());
		}

		// The message's arrays are replaced only here, after all parsing is done. Old attributes
		// are cleared first because AddAttribute would otherwise add to those of an earlier body.
		SetPoints(points);
		SetVertices(cells[0]);
		SetLines(cells[1]);
		SetPolygons(cells[2]);
		SetTriangleStrips(cells[3]);
		ClearAttributes();
		for (const auto& attribute : attributes)
			AddAttribute(attribute);
		return 1;
	}
}
