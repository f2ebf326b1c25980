// The POLYDATA body codec against the library's: what both write the same way travels both ways
// unchanged; the library's RGBA layout (9 floats per element) is refused instead of misread.

#include "IgtlTestSupport.h"
#include "igtl/MessageBodyChecks.h"
#include "igtl/StandardPolyDataMessage.h"

#include <gtest/gtest.h>
#include <igtlPolyDataMessage.h>

using namespace Quellmar;
using namespace Quellmar::Test::Igtl;
using Quellmar::IGTL::StandardPolyDataMessage;

namespace PolyDataCodecTests
{
	// Builds one cell per inner list, each holding point indices; `{{0}, {5}}` gives two
	// single-point cells.
	igtl::PolyDataCellArray::Pointer cellArray(const std::vector<std::vector<igtlUint32>>& cells)
	{
		igtl::PolyDataCellArray::Pointer array = igtl::PolyDataCellArray::New();
		// Each cell is copied because AddCell is handed a mutable data pointer, which a reference
		// into the const argument could not give.
		for (auto cell : cells)
			array->AddCell(static_cast<int>(cell.size()), cell.data());
		return array;
	}

	// The type and size are set before the data, since SetData takes no length and copies as many
	// floats as those two imply.
	igtl::PolyDataAttribute::Pointer attribute(int type, int components, const std::string& name, unsigned elements)
	{
		igtl::PolyDataAttribute::Pointer result = igtl::PolyDataAttribute::New();
		result->SetType(type, components);
		result->SetName(name.c_str());
		result->SetSize(elements);
		// Sized from the component count the attribute reports rather than from the argument, so
		// the buffer matches what SetData reads.
		std::vector<float> data(std::size_t(elements) * result->GetNumberOfComponents());
		// Multiples of 0.5 are exact in a float, so the values can later be compared without
		// tolerance. Six elements of two components run from -3.0 to 2.5.
		for (std::size_t i = 0; i < data.size(); ++i)
			data[i] = 0.5f * static_cast<float>(i) - 3.0f;
		if (!data.empty())
			result->SetData(data.data());
		return result;
	}

	/// Fills a message with every part the library also writes in the standard layout.
	void fill(igtl::PolyDataMessage& message)
	{
		message.SetDeviceName("codec");
		igtl::PolyDataPointArray::Pointer points = igtl::PolyDataPointArray::New();
		// The coordinates are also exact in a float: point 5 is (5, -1.25, 105).
		for (int i = 0; i < 6; ++i)
			points->AddPoint(static_cast<float>(i), -static_cast<float>(i) * 0.25f, 100.0f + static_cast<float>(i));
		message.SetPoints(points);
		message.SetVertices(cellArray({{0}, {5}}));
		message.SetLines(cellArray({{0, 1, 2}}));
		// Cells of different lengths in one array make the reader depend on each cell's own count
		// to find the next one.
		message.SetPolygons(cellArray({{0, 1, 2}, {2, 3, 4, 5}}));
		message.SetTriangleStrips(cellArray({{0, 1, 2, 3}}));
		// RGBA is left out here because the library lays it out differently; tests that need it
		// add it after this call.
		message.AddAttribute(attribute(igtl::PolyDataAttribute::POINT_SCALAR, 2, "two scalars", 6));
		message.AddAttribute(attribute(igtl::PolyDataAttribute::POINT_VECTOR, 3, "vectors", 6));
		message.AddAttribute(attribute(igtl::PolyDataAttribute::POINT_NORMAL, 3, "normals", 6));
		message.AddAttribute(attribute(igtl::PolyDataAttribute::POINT_TENSOR, 9, "t", 1));
	}

	void expectCellsEqual(igtl::PolyDataCellArray* a, igtl::PolyDataCellArray* b)
	{
		// A failed ASSERT leaves only this helper, so expectEqual still goes on to compare the
		// remaining parts.
		ASSERT_TRUE(a && b);
		ASSERT_EQ(a->GetNumberOfCells(), b->GetNumberOfCells());
		for (unsigned i = 0; i < a->GetNumberOfCells(); ++i)
		{
			std::list<igtlUint32> x, y;
			a->GetCell(i, x);
			b->GetCell(i, y);
			EXPECT_EQ(x, y) << "cell " << i;
		}
	}

	void expectEqual(igtl::PolyDataMessage& a, igtl::PolyDataMessage& b)
	{
		// Stops on unequal counts, because the loop below uses indices of a to read from b.
		ASSERT_EQ(a.GetPoints()->GetNumberOfPoints(), b.GetPoints()->GetNumberOfPoints());
		for (int i = 0; i < a.GetPoints()->GetNumberOfPoints(); ++i)
		{
			float p[3], q[3];
			a.GetPoints()->GetPoint(static_cast<unsigned>(i), p);
			b.GetPoints()->GetPoint(static_cast<unsigned>(i), q);
			// Compared exactly: the codecs must carry the floats through, not approximate them.
			EXPECT_TRUE(p[0] == q[0] && p[1] == q[1] && p[2] == q[2]) << "point " << i;
		}
		expectCellsEqual(a.GetVertices(), b.GetVertices());
		expectCellsEqual(a.GetLines(), b.GetLines());
		expectCellsEqual(a.GetPolygons(), b.GetPolygons());
		expectCellsEqual(a.GetTriangleStrips(), b.GetTriangleStrips());
		ASSERT_EQ(a.GetNumberOfAttributes(), b.GetNumberOfAttributes());
		for (int i = 0; i < a.GetNumberOfAttributes(); ++i)
		{
			igtl::PolyDataAttribute* x = a.GetAttribute(static_cast<unsigned>(i));
			igtl::PolyDataAttribute* y = b.GetAttribute(static_cast<unsigned>(i));
			EXPECT_EQ(x->GetType(), y->GetType());
			EXPECT_EQ(x->GetNumberOfComponents(), y->GetNumberOfComponents());
			EXPECT_STREQ(x->GetName(), y->GetName());
			ASSERT_EQ(x->GetSize(), y->GetSize());
			std::vector<float> u(std::size_t(x->GetSize()) * x->GetNumberOfComponents()), v(u.size());
			if (!u.empty())
			{
				x->GetData(u.data());
				y->GetData(v.data());
			}
			EXPECT_EQ(u, v) << x->GetName();
		}
	}

	/// The packed body of a message read into another message class, as a receiver would.
	template <typename Receiver>
	typename Receiver::Pointer receiveAs(igtl::PolyDataMessage& sent)
	{
		// The packed bytes are the header followed directly by the body, so IGTL_HEADER_SIZE is
		// where they are split.
		const Bytes bytes = packed(sent);
		typename Receiver::Pointer message = Receiver::New();
		fillReceived(*message, Bytes(bytes.begin(), bytes.begin() + IGTL_HEADER_SIZE), bytes.data() + IGTL_HEADER_SIZE, bytes.size() - IGTL_HEADER_SIZE);
		// Unpack(1) also verifies the checksum and returns a bit mask, hence the test of the body
		// bit. EXPECT is used because ASSERT cannot return from a function with a result.
		EXPECT_TRUE(message->Unpack(1) & igtl::MessageBase::UNPACK_BODY);
		return message;
	}
}

using namespace PolyDataCodecTests;

TEST(IgtlPolyDataCodec, LibraryPackedBodiesPassTheCheckAndReadTheSame)
{
	igtl::PolyDataMessage::Pointer sent = igtl::PolyDataMessage::New();
	fill(*sent);
	const Bytes bytes = packed(*sent);
	// An empty result means the check found no reason to refuse. It is run on the raw body here,
	// apart from the decoding below.
	EXPECT_FALSE(IGTL::checkPolyDataBody(bytes.data() + IGTL_HEADER_SIZE, bytes.size() - IGTL_HEADER_SIZE).has_value());
	StandardPolyDataMessage::Pointer received = receiveAs<StandardPolyDataMessage>(*sent);
	expectEqual(*sent, *received);
}

TEST(IgtlPolyDataCodec, OurBodiesReadTheSameWithTheLibrarysCodec)
{
	StandardPolyDataMessage::Pointer sent = StandardPolyDataMessage::New();
	fill(*sent);
	const Bytes bytes = packed(*sent);
	// contentSize() must equal the bytes really packed, without the message header.
	EXPECT_EQ(static_cast<std::uint64_t>(bytes.size() - IGTL_HEADER_SIZE), sent->contentSize());
	igtl::PolyDataMessage::Pointer received = receiveAs<igtl::PolyDataMessage>(*sent);
	expectEqual(*sent, *received);
	// And with our own.
	StandardPolyDataMessage::Pointer again = receiveAs<StandardPolyDataMessage>(*sent);
	expectEqual(*sent, *again);
}

TEST(IgtlPolyDataCodec, ColourAndCellAttributesTravelInTheStandardLayout)
{
	StandardPolyDataMessage::Pointer sent = StandardPolyDataMessage::New();
	fill(*sent);
	sent->AddAttribute(attribute(igtl::PolyDataAttribute::POINT_RGBA, 4, "vertex colors", 6));
	sent->AddAttribute(attribute(igtl::PolyDataAttribute::CELL_NORMAL, 3, "cell normals", 2));
	sent->AddAttribute(attribute(igtl::PolyDataAttribute::CELL_RGBA, 4, "cell colors", 2));
	sent->AddAttribute(attribute(igtl::PolyDataAttribute::CELL_SCALAR, 1, "cell scalars", 2));
	const Bytes bytes = packed(*sent);
	// One product per attribute, elements times components, in the order they were added; the lone
	// 9 is the single tensor. The sum is 115 floats, or 460 bytes.
	const std::size_t floats = 6 * 3 + 6 * 2 + 6 * 3 + 6 * 3 + 9 + 6 * 4 + 2 * 3 + 2 * 4 + 2 * 1;
	// Each name is followed by one terminating byte, for which the trailing space in this string
	// stands. The total is 82.
	const std::size_t names = std::string("two scalars vectors normals t vertex colors cell normals cell colors cell scalars ").size();
	const std::size_t cells = 4 * (2 * 2 + 4 + (4 + 5) + 5);
	// 40 fixed bytes, then 6 bytes for each of the 8 attributes. Names are padded to an even
	// length, which adds nothing to 82: 40 + 88 + 48 + 82 + 460 = 718.
	EXPECT_EQ(bytes.size() - IGTL_HEADER_SIZE, 40 + cells + 8 * 6 + names + names % 2 + 4 * floats);
	StandardPolyDataMessage::Pointer received = receiveAs<StandardPolyDataMessage>(*sent);
	expectEqual(*sent, *received);
}

TEST(IgtlPolyDataCodec, LibraryRgbaLayoutIsRefusedNotMisread)
{
	// The library writes RGBA elements as 9 floats: a peer built on it is refused with a reason.
	igtl::PolyDataMessage::Pointer sent = igtl::PolyDataMessage::New();
	fill(*sent);
	sent->AddAttribute(attribute(igtl::PolyDataAttribute::POINT_RGBA, 4, "vertex colors", 6));
	const Bytes bytes = packed(*sent);
	// Six RGBA elements take 6 * 9 * 4 = 216 bytes here instead of 6 * 4 * 4 = 96, so the body is
	// 120 bytes longer than its attribute headers account for.
	const IGTL::BodyRefusal refusal = IGTL::checkPolyDataBody(bytes.data() + IGTL_HEADER_SIZE, bytes.size() - IGTL_HEADER_SIZE);
	ASSERT_TRUE(refusal.has_value()) << "the library's RGBA layout became the standard one: the own codec may no longer be needed";
	EXPECT_NE(refusal->find("POLYDATA content ends after"), std::string::npos) << *refusal;
}

TEST(IgtlPolyDataCodec, UnpackRefusesWhatTheCheckRefusesAndKeepsTheMessage)
{
	StandardPolyDataMessage::Pointer sent = StandardPolyDataMessage::New();
	fill(*sent);
	const Bytes bytes = packed(*sent);
	// Keeps the unsigned subtraction below from wrapping around.
	ASSERT_GT(bytes.size(), std::size_t(IGTL_HEADER_SIZE));
	const std::size_t shortBody = bytes.size() - IGTL_HEADER_SIZE - 1;   // one byte missing
	StandardPolyDataMessage::Pointer message = StandardPolyDataMessage::New();
	fill(*message);
	// The header announces the shortened length too, so header and body agree and only the content
	// inside is cut off.
	fillReceived(*message, rawHeader("POLYDATA", "codec", shortBody), bytes.data() + IGTL_HEADER_SIZE, shortBody);
	// With 0 the checksum is not verified, so the refusal has to come from the body's content.
	message->Unpack(0);
	// fill() gives the same content every time, so the sent message serves as the record of what
	// this one held before Unpack.
	expectEqual(*sent, *message);   // nothing was replaced
}
