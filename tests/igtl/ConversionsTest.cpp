// Conversions between OpenIGTLink messages and host images, poses, meshes, point clouds and
// instruments, including what travels through pack and unpack.

#include "IgtlTestSupport.h"
#include "igtl/Conversions.h"
#include "igtl/StandardPolyDataMessage.h"

#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/image/MemImage.h"

#include <gtest/gtest.h>
#include <igtlImageMessage.h>
#include <igtlPolyDataMessage.h>
#include <igtlTrackingDataMessage.h>
#include <igtlTransformMessage.h>

#include <cmath>
#include <numeric>

using namespace Quellmar;
using namespace Quellmar::Test::Igtl;

namespace ConversionTests
{
	// Byte i is i * 7 + 3 modulo 256, whatever the pixel type: 3, 10, 17, and at i = 37 the sum
	// 262 wraps to 6. Since 7 is odd, the values repeat only after 256 bytes, so swapped bytes,
	// channels or rows show up in a memcmp. Float types get arbitrary bit patterns this way, so
	// compare these images as bytes and not as numbers.
	std::unique_ptr<MemImage> rampImage(int pixelType, int width, int height, int slices, int channels)
	{
		ImageDescriptor descriptor(pixelType, width, height, slices, channels);
		std::unique_ptr<MemImage> image = MemImage::create(descriptor);
		auto* bytes = static_cast<unsigned char*>(image->data());
		for (std::size_t i = 0; i < image->byteSize(); ++i)
			bytes[i] = static_cast<unsigned char>(i * 7 + 3);
		return image;
	}

	/// A unit square of two triangles with colours, its normals computed as a receiver computes them.
	Mesh square()
	{
		Mesh mesh("square");
		mesh.addVertex({0, 0, 0});
		mesh.addVertex({1, 0, 0});
		mesh.addVertex({1, 1, 0});
		// Lifted out of the plane of the other three, so the two triangles face different ways:
		// vertex 1 belongs only to the first triangle, vertex 3 only to the second, and their
		// normals differ.
		mesh.addVertex({0, 1, 0.5});
		mesh.addTriangle(0, 1, 2);
		mesh.addTriangle(0, 2, 3);
		mesh.setVertexColors({{1, 0, 0, 1}, {0, 1, 0, 0.5f}, {0, 0, 1, 1}, {0.25f, 0.5f, 0.75f, 1}});
		mesh.computeVertexNormals(Mesh::AngleAndArea);
		return mesh;
	}

	// Keeps the order of the message, so comparing with a list checks the order of the attributes
	// as well as their names.
	std::vector<std::string> attributeNames(igtl::PolyDataMessage& message)
	{
		std::vector<std::string> names;
		for (int i = 0; i < message.GetNumberOfAttributes(); ++i)
			names.emplace_back(message.GetAttribute(static_cast<unsigned>(i))->GetName());
		return names;
	}

	// The element count is data.size() / components, so 20 floats of 4 components make 5 elements;
	// components must not be 0. It need not match any point count, which lets tests build
	// attributes that are too short or too long.
	igtl::PolyDataAttribute::Pointer attribute(int type, const std::string& name, std::vector<float> data, unsigned components)
	{
		igtl::PolyDataAttribute::Pointer result = igtl::PolyDataAttribute::New();
		result->SetType(type, static_cast<int>(components));
		result->SetName(name.c_str());
		// Type and size come before SetData, which gets only a pointer and takes the number of
		// floats to read from them.
		result->SetSize(static_cast<igtlUint32>(data.size() / components));
		if (!data.empty())
			result->SetData(data.data());
		return result;
	}

	/// A POLYDATA message of `points` points and the given polygon cells.
	igtl::PolyDataMessage::Pointer polyData(int points, const std::vector<std::vector<igtlUint32>>& polygons)
	{
		IGTL::StandardPolyDataMessage::Pointer message = IGTL::StandardPolyDataMessage::New();
		igtl::PolyDataPointArray::Pointer array = igtl::PolyDataPointArray::New();
		// Four points are (0,0,0), (1,1,1), (2,0,2) and (3,1,0): all distinct, and the first three
		// are not on one line, so the cell {0, 1, 2} is a real triangle.
		for (int i = 0; i < points; ++i)
			array->AddPoint(static_cast<float>(i), static_cast<float>(i % 2), static_cast<float>(i % 3));
		message->SetPoints(array);
		igtl::PolyDataCellArray::Pointer cells = igtl::PolyDataCellArray::New();
		// Indices go in unchecked, so tests can pass cells that are too short or point past the
		// vertices. The loop copies each cell because AddCell needs a pointer to non-const data.
		for (auto cell : polygons)
			cells->AddCell(static_cast<int>(cell.size()), cell.data());
		message->SetPolygons(cells);
		// The new smart pointer takes its own reference before the local one is released, so the
		// message outlives this function.
		return igtl::PolyDataMessage::Pointer(message.GetPointer());
	}

	// Returns null when the transfer failed or when the received message is of another class. The
	// EXPECT records a failure but does not stop the test, so callers assert the result before
	// using it.
	template <typename MessageClass>
	typename MessageClass::Pointer roundTrip(igtl::MessageBase& message)
	{
		std::string reason;
		igtl::MessageBase::Pointer received = transmit(message, &reason);
		EXPECT_TRUE(received.IsNotNull()) << reason;
		return typename MessageClass::Pointer(dynamic_cast<MessageClass*>(received.GetPointer()));
	}
}

using namespace ConversionTests;

TEST(IgtlConversions, PixelTypesMapBothWays)
{
	struct Row
	{
		unsigned host;
		int igtl;
	};
	// The codes are not a constant offset apart: 5125 to 5126 jumps from 7 to 10, and 5126 to 5130
	// goes from 10 to 11. Each pair is therefore checked in both directions.
	const Row rows[] = {{5120, 2}, {5121, 3}, {5122, 4}, {5123, 5}, {5124, 6}, {5125, 7}, {5126, 10}, {5130, 11}};
	for (const Row& row : rows)
	{
		EXPECT_EQ(IGTL::typeConvertToIGTLink(row.host), row.igtl) << row.host;
		// Asserted first because the next line dereferences the optional.
		ASSERT_TRUE(IGTL::typeConvertToQuellmar(static_cast<unsigned>(row.igtl)).has_value()) << row.igtl;
		EXPECT_EQ(static_cast<unsigned>(*IGTL::typeConvertToQuellmar(static_cast<unsigned>(row.igtl))), row.host);
	}
	// Codes just outside the range and in the gap between 5126 and 5130. An unknown host type
	// gives 0, while an unknown message type gives an empty optional; 0 itself is unknown on the
	// way back.
	for (unsigned host : {0u, 5119u, 5127u, 5128u, 5129u, 5131u, 0xFFFFFFFFu})
		EXPECT_EQ(IGTL::typeConvertToIGTLink(host), 0) << host;
	for (unsigned igtl : {0u, 1u, 8u, 9u, 12u, 255u})
		EXPECT_FALSE(IGTL::typeConvertToQuellmar(igtl).has_value()) << igtl;
}

TEST(IgtlConversions, MatricesMapElementForElement)
{
	igtl::Matrix4x4 matrix;
	// Every element differs, so a transposed copy fails: (2, 1) must be 9.25, while (1, 2) holds
	// 6.25. Quarters are exact in float and double, which allows the comparisons with ==.
	for (int i = 0; i < 4; ++i)
		for (int j = 0; j < 4; ++j)
			matrix[i][j] = static_cast<float>(i * 4 + j) + 0.25f;
	matrix[0][3] = 10.0f;
	const Eigen::Matrix4d pose = IGTL::igtlMatrixToMat4(matrix);
	EXPECT_EQ(pose(0, 3), 10.0);
	EXPECT_EQ(pose(2, 1), 9.25);
	EXPECT_EQ(pose(3, 0), 12.25);

	igtl::Matrix4x4 back;
	IGTL::mat4ToIgtlMatrix(pose, back);
	for (int i = 0; i < 4; ++i)
		for (int j = 0; j < 4; ++j)
			EXPECT_EQ(back[i][j], matrix[i][j]);

	// double to float rounds to nearest
	Eigen::Matrix4d precise = Eigen::Matrix4d::Identity();
	// 0.1 is exact in neither type, so the narrowed double has to equal the literal 0.1f.
	precise(1, 3) = 0.1;
	IGTL::mat4ToIgtlMatrix(precise, back);
	EXPECT_EQ(back[1][3], 0.1f);

	igtl::TransformMessage::Pointer transform = igtl::TransformMessage::New();
	transform->SetMatrix(matrix);
	EXPECT_EQ(IGTL::igtlToMatrix(*transform), pose);
}

TEST(IgtlConversions, ImageTravelsWithItsFieldsAndPixels)
{
	// Width, height and slices all differ, so exchanged axes would be noticed. The buffer is 5 * 4
	// * 3 pixels of 2 channels with 2 bytes each, 240 bytes.
	std::unique_ptr<MemImage> image = rampImage(PixelTypes::UShort, 5, 4, 3, 2);
	image->setSpacing(0.5, 0.25, 2.0, true);
	Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
	matrix(0, 3) = 12.0;
	// The last argument is in milliseconds, while the message header holds seconds: 1500 is read
	// back as 1.5 below.
	igtl::ImageMessage::Pointer message = IGTL::imageToIgtl(*image, "ultrasound-probe-number-7", matrix, 1500);
	ASSERT_TRUE(message.IsNotNull());

	EXPECT_STREQ(message->GetDeviceName(), "ultrasound-probe-num");   // 25 characters cut to 20
	int dimensions[3];
	message->GetDimensions(dimensions);
	EXPECT_EQ(Eigen::Vector3i(dimensions[0], dimensions[1], dimensions[2]), Eigen::Vector3i(5, 4, 3));
	EXPECT_EQ(message->GetScalarType(), igtl::ImageMessage::TYPE_UINT16);
	EXPECT_EQ(message->GetNumComponents(), 2);
	EXPECT_EQ(message->GetEndian(), igtl::ImageMessage::ENDIAN_LITTLE);
	igtl::TimeStamp::Pointer stamp = igtl::TimeStamp::New();
	message->GetTimeStamp(stamp);
	EXPECT_NEAR(stamp->GetTimeStamp(), 1.5, 1e-6);   // the header keeps 2^-32 s steps
	igtl::Matrix4x4 sentMatrix;
	message->GetMatrix(sentMatrix);
	EXPECT_EQ(sentMatrix[0][3], 12.0f);

	igtl::ImageMessage::Pointer received = roundTrip<igtl::ImageMessage>(*message);
	ASSERT_TRUE(received.IsNotNull());
	std::shared_ptr<MemImage> result = IGTL::msgToMemImageMap(*received);
	ASSERT_TRUE(result);
	EXPECT_EQ(result->descriptor().pixelType, PixelTypes::UShort);
	EXPECT_EQ(result->dimensions(), Eigen::Vector3i(5, 4, 3));
	EXPECT_EQ(result->channels(), 2);
	// These spacings are powers of two, so they pass through the message's float fields without
	// rounding and can be compared exactly.
	EXPECT_EQ(result->spacing(), Eigen::Vector3d(0.5, 0.25, 2.0));
	EXPECT_TRUE(result->isMetric());
	// Asserted before the memcmp, which would otherwise read past the end of a shorter result.
	ASSERT_EQ(result->byteSize(), image->byteSize());
	EXPECT_EQ(std::memcmp(result->data(), image->data(), image->byteSize()), 0);
	// A deep copy: the message may go.
	EXPECT_NE(result->data(), received->GetScalarPointer());
	EXPECT_TRUE(result->ownsMemory());
}

TEST(IgtlConversions, BigEndianPixelsAreSwappedOnReceipt)
{
	struct Row
	{
		int pixelType;
		int typeSize;
	};
	// typeSize is the size of one scalar in bytes. The one-byte row checks that pixels without a
	// byte order arrive unchanged even when marked big-endian.
	for (const Row& row : {Row{PixelTypes::UByte, 1}, Row{PixelTypes::Short, 2}, Row{PixelTypes::Float, 4}, Row{PixelTypes::Double, 8}})
	{
		SCOPED_TRACE(row.pixelType);
		std::unique_ptr<MemImage> image = rampImage(row.pixelType, 3, 2, 1, 1);
		igtl::ImageMessage::Pointer message = IGTL::imageToIgtl(*image, "Big", Eigen::Matrix4d::Identity(), 0);
		ASSERT_TRUE(message.IsNotNull());
		// As a big-endian sender would put them: every value's bytes reversed.
		auto* pixels = static_cast<unsigned char*>(message->GetScalarPointer());
		// Steps through the buffer one scalar at a time; for Short the first two bytes, 3 and 10,
		// become 10 and 3. The source image keeps the host order and is the reference for the
		// memcmp.
		for (std::size_t i = 0; i < image->byteSize(); i += row.typeSize)
			std::reverse(pixels + i, pixels + i + row.typeSize);
		// SetEndian changes only the field and leaves the pixels alone, so the bytes are reversed
		// by hand above and the two must be changed together.
		message->SetEndian(igtl::ImageMessage::ENDIAN_BIG);
		igtl::ImageMessage::Pointer received = roundTrip<igtl::ImageMessage>(*message);
		ASSERT_TRUE(received.IsNotNull());
		std::shared_ptr<MemImage> result = IGTL::msgToMemImageMap(*received);
		ASSERT_TRUE(result);
		EXPECT_EQ(std::memcmp(result->data(), image->data(), image->byteSize()), 0);
	}
}

TEST(IgtlConversions, ImagesThatCannotTravelGiveNoMessage)
{
	const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
	// Half floats have no OpenIGTLink type; a dimension must fit 16 bits.
	EXPECT_TRUE(IGTL::imageToIgtl(*rampImage(PixelTypes::HFloat, 2, 2, 1, 1), "x", identity, 0).IsNull());
	// 65536 is one more than 16 bits can hold; the next line shows that 65535 still passes.
	EXPECT_TRUE(IGTL::imageToIgtl(*rampImage(PixelTypes::UByte, 65536, 1, 1, 1), "x", identity, 0).IsNull());
	EXPECT_TRUE(IGTL::imageToIgtl(*rampImage(PixelTypes::UByte, 65535, 1, 1, 1), "x", identity, 0).IsNotNull());
	// The message stores the component count in one byte, so 256 channels do not fit.
	EXPECT_TRUE(IGTL::imageToIgtl(*rampImage(PixelTypes::UByte, 1, 1, 1, 256), "x", identity, 0).IsNull());

	// 2 GiB or more: refused before a single pixel is read (the view's buffer is one byte).
	unsigned char one = 0;
	// Both heights fit 16 bits, so only the total size can cause the refusal. 65535 * 32769 is
	// 2147516415, just over 2^31, and 32769 is the smallest height that gets there at this width.
	// 65535 * 65535 is 4294836225, which would be negative in a signed 32-bit integer.
	for (int height : {32769, 65535})
	{
		std::unique_ptr<MemImage> huge = MemImage::create(ImageDescriptor(PixelTypes::UByte, 65535, height, 1, 1), &one, MemImage::View);
		ASSERT_TRUE(huge);
		EXPECT_TRUE(IGTL::imageToIgtl(*huge, "x", identity, 0).IsNull()) << height;
	}
}

TEST(IgtlConversions, ReceivedImageRulesAreCheckedAgain)
{
	std::unique_ptr<MemImage> image = rampImage(PixelTypes::UByte, 4, 4, 1, 1);
	igtl::ImageMessage::Pointer message = IGTL::imageToIgtl(*image, "x", Eigen::Matrix4d::Identity(), 0);
	ASSERT_TRUE(message.IsNotNull());
	ASSERT_TRUE(IGTL::msgToMemImageMap(*message));

	// The pose in the message is not taken over.
	Eigen::Matrix4d moved = Eigen::Matrix4d::Identity();
	moved(0, 3) = 50;
	igtl::Matrix4x4 m;
	IGTL::mat4ToIgtlMatrix(moved, m);
	message->SetMatrix(m);
	std::shared_ptr<MemImage> result = IGTL::msgToMemImageMap(*message);
	ASSERT_TRUE(result);
	EXPECT_EQ(result->spacing(), Eigen::Vector3d(1, 1, 1));

	// Each call starts from a new valid message, so changes do not add up. The change comes after
	// the 16-byte pixel buffer exists, so the fields can contradict the buffer; true means the
	// conversion gave no image.
	auto refused = [&](auto change) {
		igtl::ImageMessage::Pointer copy = IGTL::imageToIgtl(*image, "x", Eigen::Matrix4d::Identity(), 0);
		change(*copy);
		return !IGTL::msgToMemImageMap(*copy);
	};
	// 8 and 12 are among the types without a host pixel type.
	EXPECT_TRUE(refused([](igtl::ImageMessage& msg) { msg.SetScalarType(8); }));
	EXPECT_TRUE(refused([](igtl::ImageMessage& msg) { msg.SetScalarType(12); }));
	EXPECT_TRUE(refused([](igtl::ImageMessage& msg) { msg.SetScalarTypeToUint16(); }));   // twice the bytes the buffer holds
	// Two components, like the 8 x 4 size in the next line, call for 32 bytes where the buffer has
	// 16.
	EXPECT_TRUE(refused([](igtl::ImageMessage& msg) { msg.SetNumComponents(2); }));
	EXPECT_TRUE(refused([](igtl::ImageMessage& msg) { msg.SetDimensions(8, 4, 1); }));
	// This part, 2 columns wide from column 2, lies within the 4 x 4 image and is still refused:
	// only whole images are converted.
	EXPECT_TRUE(refused([](igtl::ImageMessage& msg) { msg.SetSubVolume(2, 4, 1, 2, 0, 0); }));
	EXPECT_TRUE(refused([](igtl::ImageMessage& msg) { msg.SetEndian(7); }));
	// The control case: without a change the message converts, so the refusals above come from the
	// changes.
	EXPECT_FALSE(refused([](igtl::ImageMessage&) {}));
	// A message that never got a pixel buffer.
	igtl::ImageMessage::Pointer empty = igtl::ImageMessage::New();
	EXPECT_FALSE(IGTL::msgToMemImageMap(*empty));
}

TEST(IgtlConversions, MeshMessagesCarryNormalsColoursAndTagInOrder)
{
	const Mesh mesh = square();
	igtl::PolyDataMessage::Pointer message = IGTL::meshToIgtl(mesh, "mesh-device-with-a-long-name", "");
	ASSERT_TRUE(message.IsNotNull());
	EXPECT_STREQ(message->GetDeviceName(), "mesh-device-with-a-l");
	// An empty tag adds no attribute.
	EXPECT_EQ(attributeNames(*message), (std::vector<std::string>{"normals", "vertex colors"}));
	EXPECT_EQ(message->GetPoints()->GetNumberOfPoints(), 4);
	EXPECT_EQ(message->GetPolygons()->GetNumberOfCells(), 2u);

	igtl::PolyDataMessage::Pointer tagged = IGTL::meshToIgtl(mesh, "m", "label");
	ASSERT_EQ(attributeNames(*tagged), (std::vector<std::string>{"normals", "vertex colors", "label"}));
	igtl::PolyDataAttribute* tag = tagged->GetAttribute(2);
	// The tag travels only as the name of a scalar attribute without elements. It comes last, so
	// normals and colours keep the indices 0 and 1.
	EXPECT_EQ(tag->GetType(), igtl::PolyDataAttribute::POINT_SCALAR);
	EXPECT_EQ(tag->GetNumberOfComponents(), 1u);
	EXPECT_EQ(tag->GetSize(), 0u);

	Mesh plain("plain");
	plain.addVertex({0, 0, 0});
	plain.addVertex({1, 0, 0});
	plain.addVertex({0, 1, 0});
	plain.addTriangle(0, 1, 2);
	plain.computeVertexNormals();
	// A mesh without colours sends no colour attribute rather than a default one.
	EXPECT_EQ(attributeNames(*IGTL::meshToIgtl(plain, "m", "")), (std::vector<std::string>{"normals"}));
}

TEST(IgtlConversions, MeshRoundTripKeepsVerticesFacesNormalsAndColours)
{
	const Mesh mesh = square();
	igtl::PolyDataMessage::Pointer message = IGTL::meshToIgtl(mesh, "m", "tag");
	igtl::PolyDataMessage::Pointer received = roundTrip<igtl::PolyDataMessage>(*message);
	ASSERT_TRUE(received.IsNotNull());

	// Renamed attributes are found by their types all the same.
	received->GetAttribute(0)->SetName("something else");
	received->GetAttribute(1)->SetName("other");
	std::unique_ptr<Mesh> result = IGTL::igtlToMesh(*received);
	ASSERT_TRUE(result);
	// Neither the mesh's own name nor the device name or the tag becomes the name of the received
	// mesh.
	EXPECT_EQ(result->name(), "");
	ASSERT_EQ(result->numberOfVertices(), 4);
	ASSERT_EQ(result->faces(), mesh.faces());
	for (int v = 0; v < 4; ++v)
	{
		// Normals travel as floats and are doubles here, hence the tolerance below; the colours
		// are exact in float and compared with ==. isApprox is relative, so vertex 0 at the origin
		// has to come back as exactly zero.
		EXPECT_TRUE(result->vertex(v).isApprox(mesh.vertex(v))) << v;
		EXPECT_TRUE(result->vertexNormal(v).isApprox(mesh.vertexNormal(v), 1e-6)) << v;
		EXPECT_EQ(result->vertexColor(v), mesh.vertexColor(v)) << v;
	}
}

TEST(IgtlConversions, ReceivedPolygonsAreUsedOnlyWhereTheyMakeFaces)
{
	struct Row
	{
		const char* what;
		std::vector<std::vector<igtlUint32>> polygons;
		int faces;   ///< -1: no face, conversion false
	};
	// The target mesh starts with one vertex and gains four, so valid indices run from 0 to 4: {0,
	// 1, 4} makes a face although the message has only four points, and 5 is refused. 2^32-1 would
	// turn into -1 as a signed int and must not pass as an index.
	const Row rows[] = {
		{"triangle", {{0, 1, 2}}, 1},
		{"quad uses its first three", {{0, 1, 2, 3}}, 1},
		{"two indices", {{0, 1}}, -1},
		{"empty cell", {{}}, -1},
		{"index past the vertices", {{0, 1, 5}}, -1},
		{"index 2^32-1", {{0, 0xFFFFFFFFu, 1}}, -1},
		{"one vertex twice", {{0, 1, 1}}, -1},
		{"bad cells skipped, good kept", {{0, 1}, {0, 1, 9}, {1, 2, 4}}, 1},
		{"indices reach the vertices the mesh had", {{0, 1, 4}}, 1},
	};
	for (const Row& row : rows)
	{
		SCOPED_TRACE(row.what);
		igtl::PolyDataMessage::Pointer message = polyData(4, row.polygons);
		Mesh mesh("keep");
		mesh.addVertex({5, 5, 5});
		// Kept to show that a failed conversion leaves the caller's mesh as it was, without the
		// message's points added to it.
		const Mesh before = mesh;
		const bool converted = IGTL::igtlToMesh(*message, &mesh);
		if (row.faces < 0)
		{
			EXPECT_FALSE(converted);
			EXPECT_EQ(mesh, before);
			EXPECT_FALSE(IGTL::igtlToMesh(*message));
		}
		else
		{
			EXPECT_TRUE(converted);
			// One vertex from before plus the four of the message: the conversion adds to the mesh
			// and does not replace it.
			EXPECT_EQ(mesh.numberOfVertices(), 5);
			EXPECT_EQ(mesh.numberOfFaces(), row.faces);
		}
	}
}

TEST(IgtlConversions, ReceivedMeshAttributesAreBoundedAndTheFirstOfATypeWins)
{
	// The first cell has only two indices and makes no face, so cell 1 of the message becomes face
	// 0 of the mesh.
	igtl::PolyDataMessage::Pointer message = polyData(3, {{0, 1}, {0, 1, 2}});
	// Point colours: 5 elements for 3 vertices; a second colour attribute is ignored.
	message->AddAttribute(attribute(igtl::PolyDataAttribute::POINT_RGBA, "c1",
									{1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1, 9, 9, 9, 9, 9, 9, 9, 9}, 4));
	// If this attribute were used, vertex 0 would be grey instead of red.
	message->AddAttribute(attribute(igtl::PolyDataAttribute::POINT_RGBA, "c2", {0.5f, 0.5f, 0.5f, 0.5f}, 4));
	// Cell normals: element 0 belongs to the skipped two-index cell, element 1 to the face.
	message->AddAttribute(attribute(igtl::PolyDataAttribute::CELL_NORMAL, "n", {1, 0, 0, 0, 0, 1, 0, 1, 0}, 3));

	Mesh mesh;
	ASSERT_TRUE(IGTL::igtlToMesh(*message, &mesh));
	ASSERT_EQ(mesh.numberOfFaces(), 1);
	EXPECT_EQ(mesh.vertexColor(0), Eigen::Vector4f(1, 0, 0, 1));
	EXPECT_EQ(mesh.vertexColor(2), Eigen::Vector4f(0, 0, 1, 1));
	// Normals are looked up by the cell's place in the message. Counting only the faces that were
	// kept would give element 0, (1, 0, 0). The third element has no cell and is ignored.
	EXPECT_EQ(mesh.halfedgeNormal(0, 0), Eigen::Vector3d(0, 0, 1));
}

TEST(IgtlConversions, PointsWithoutPolygonsMakeACloudButNoMesh)
{
	igtl::PolyDataMessage::Pointer message = polyData(3, {});
	Mesh mesh;
	EXPECT_FALSE(IGTL::igtlToMesh(*message, &mesh));
	// The points alone do not count as success, and none of them stay behind in the mesh.
	EXPECT_EQ(mesh.numberOfVertices(), 0);
	EXPECT_FALSE(IGTL::igtlToMesh(*message));
	std::unique_ptr<PointCloud> cloud = IGTL::igtlToPointCloud(*message);
	ASSERT_TRUE(cloud);
	EXPECT_EQ(cloud->size(), 3);

	// Without points there is no cloud either: the caller's cloud keeps its one point, and the
	// overload that returns a new cloud gives null.
	igtl::PolyDataMessage::Pointer nothing = polyData(0, {});
	PointCloud untouched(std::vector<Eigen::Vector3d>{{1, 2, 3}});
	EXPECT_FALSE(IGTL::igtlToPointCloud(*nothing, &untouched));
	EXPECT_EQ(untouched.size(), 1);
	EXPECT_FALSE(IGTL::igtlToPointCloud(*nothing));
}

TEST(IgtlConversions, PointCloudRoundTripKeepsPointsNormalsAndColours)
{
	// All coordinates and colours here are exact in float, so the lists can be compared with ==
	// after the round trip.
	PointCloud cloud(std::vector<Eigen::Vector3d>{{1, 2, 3}, {4, 5, 6}, {-1, 0.5, 0.25}});
	cloud.setNormals({{0, 0, 1}, {0, 1, 0}, {1, 0, 0}});
	cloud.setColors({{1, 0, 0}, {0, 0.5, 0}, {0, 0, 0.25}});
	igtl::PolyDataMessage::Pointer message = IGTL::pointCloudToIgtl(cloud, "cloud", "");
	ASSERT_TRUE(message.IsNotNull());
	EXPECT_EQ(attributeNames(*message), (std::vector<std::string>{"vertex normals", "vertex colors"}));
	// A missing cell array and an empty one both count as no polygons.
	EXPECT_TRUE(message->GetPolygons() == nullptr || message->GetPolygons()->GetNumberOfCells() == 0);
	float rgba[4];
	// The cloud's colours have three components and the attribute four; the conversion fills in an
	// alpha of 1.
	message->GetAttribute(1)->GetNthData(1, rgba);
	EXPECT_EQ(rgba[3], 1.0f);

	igtl::PolyDataMessage::Pointer received = roundTrip<igtl::PolyDataMessage>(*message);
	ASSERT_TRUE(received.IsNotNull());
	std::unique_ptr<PointCloud> result = IGTL::igtlToPointCloud(*received);
	ASSERT_TRUE(result);
	EXPECT_EQ(result->points(), cloud.points());
	EXPECT_EQ(result->normals(), cloud.normals());
	EXPECT_EQ(result->colors(), cloud.colors());
}

TEST(IgtlConversions, CloudAttributesOfAnotherLengthAreNotSet)
{
	igtl::PolyDataMessage::Pointer message = polyData(3, {});
	// Two normals and four colours for three points: too few and too many are both left out, while
	// the points are still converted. This is stricter than for meshes, where five colours for
	// three vertices are used as far as they reach.
	message->AddAttribute(attribute(igtl::PolyDataAttribute::POINT_NORMAL, "n", {0, 0, 1, 0, 0, 1}, 3));
	message->AddAttribute(attribute(igtl::PolyDataAttribute::POINT_RGBA, "c", {1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1, 1, 1, 1, 1}, 4));
	PointCloud cloud;
	ASSERT_TRUE(IGTL::igtlToPointCloud(*message, &cloud));
	EXPECT_EQ(cloud.size(), 3);
	EXPECT_FALSE(cloud.hasNormals());
	EXPECT_FALSE(cloud.hasColors());
}

TEST(IgtlConversions, TrackingDataBecomesInstrumentsWithOneTimeStamp)
{
	igtl::TrackingDataMessage::Pointer message = igtl::TrackingDataMessage::New();
	message->SetDeviceName("Tracker");
	for (int i = 0; i < 3; ++i)
	{
		igtl::TrackingDataElement::Pointer element = igtl::TrackingDataElement::New();
		element->SetName(("tool" + std::to_string(i)).c_str());
		element->SetType(igtl::TrackingDataElement::TYPE_6D);
		igtl::Matrix4x4 matrix;
		igtl::IdentityMatrix(matrix);
		// Tool i sits at x = 10 * i, so a pose given to the wrong instrument is noticed.
		matrix[0][3] = static_cast<float>(i) * 10.0f;
		element->SetMatrix(matrix);
		message->AddTrackingDataElement(element);
	}
	igtl::TimeStamp::Pointer stamp = igtl::TimeStamp::New();
	// 12.3456789 s is 12345.6789 ms, which must round to 12346; cutting off the fraction would
	// give 12345. The stamp belongs to the whole message, so each instrument gets the same one.
	stamp->SetTime(12.3456789);
	message->SetTimeStamp(stamp);

	igtl::TrackingDataMessage::Pointer received = roundTrip<igtl::TrackingDataMessage>(*message);
	ASSERT_TRUE(received.IsNotNull());
	const std::vector<TrackingInstrument> instruments = IGTL::igtlToInstruments(*received);
	ASSERT_EQ(instruments.size(), 3u);
	for (int i = 0; i < 3; ++i)
	{
		const TrackingInstrument& instrument = instruments[i];
		// The id combines the element's place in the message with its name, so the first is
		// "igtl-0" with "tool0".
		EXPECT_EQ(instrument.id, TrackerID("igtl-" + std::to_string(i), "", "tool" + std::to_string(i)));
		// Quality, flags and the active state are not set on the elements above; the conversion
		// supplies these values.
		EXPECT_EQ(instrument.quality, 1.0);
		EXPECT_EQ(instrument.timestamp, 12346u);
		EXPECT_EQ(instrument.flags, 0);
		EXPECT_TRUE(instrument.active);
		EXPECT_EQ(instrument.pose(0, 3), i * 10.0);
		// Tracking data carries only the upper three rows of a matrix, so the last row has to be
		// filled in on receipt.
		EXPECT_EQ(instrument.pose(3, 3), 1.0);
	}
}

TEST(IgtlConversions, OuterNamespaceNamesForwardToTheConversions)
{
	// One probe per function is enough here, since the tests above cover the behaviour in detail.
	EXPECT_EQ(Quellmar::typeConvertToIGTLink(5126), 10);
	EXPECT_EQ(Quellmar::typeConvertToQuellmar(11), PixelType::Double);
	igtl::Matrix4x4 matrix;
	igtl::IdentityMatrix(matrix);
	matrix[1][3] = 4;
	EXPECT_EQ(Quellmar::igtlMatrixToMat4(matrix)(1, 3), 4.0);
	std::unique_ptr<MemImage> image = rampImage(PixelTypes::Float, 2, 2, 1, 1);
	igtl::ImageMessage::Pointer message = Quellmar::imageToIgtl(*image, "a", Eigen::Matrix4d::Identity(), 10);
	ASSERT_TRUE(message.IsNotNull());
	EXPECT_TRUE(Quellmar::msgToMemImageMap(*message));
	const Mesh mesh = square();
	// This local variable hides the helper function of the same name for the rest of the test.
	igtl::PolyDataMessage::Pointer polyData = Quellmar::meshToIgtl(mesh, "m", "");
	EXPECT_TRUE(Quellmar::igtlToMesh(*polyData));
	// The temporary message pointer lives until the end of the full expression, so the message is
	// still there while it is converted back.
	EXPECT_TRUE(Quellmar::igtlToPointCloud(*Quellmar::pointCloudToIgtl(PointCloud({{1, 1, 1}}), "p", "")));
}
