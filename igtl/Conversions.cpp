/*
 * Translates between OpenIGTLink messages and the host's images, meshes, point clouds, matrices
 * and tracked instruments, in both directions except for instruments, which are only read.
 * Outgoing data is checked against the size limits first, then copied into a new message; a null
 * pointer means that it could not be built. Incoming messages are checked again before their
 * contents are used, and refused ones give null, false or an empty optional. Meshes and point
 * clouds share the POLYDATA helpers for points, attributes and the size check. The functions keep
 * no state between calls.
 */
#include "igtl/Conversions.h"

#include "igtl/IgtlCompat.h"
#include "igtl/MessageBodyChecks.h"
#include "igtl/StandardPolyDataMessage.h"

#include "host/core/OutputEigenVectorWrapper.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/image/MemImage.h"

#include <igtlImageMessage.h>
#include <igtlPolyDataMessage.h>
#include <igtlTimeStamp.h>
#include <igtlTrackingDataMessage.h>
#include <igtlTransformMessage.h>
#include <igtl_image.h>

#include <algorithm>
#include <cstring>

namespace Quellmar::IGTL
{
	namespace
	{
		constexpr std::size_t deviceNameLength = 20;   // the header's device-name field
		// imageToIgtl() checks both limits before it fills a message, since larger values would
		// not fit the header fields.
		constexpr int maxImageDimension = 65535;         // the IMAGE header keeps 16-bit sizes
		constexpr int maxImageComponents = 255;          // and an 8-bit component count

		// Decided at compile time; a compiler that does not define the byte-order macro counts as
		// little-endian.
		constexpr bool hostIsLittleEndian()
		{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
			return false;
#else
			return true;
#endif
		}

		// A longer name is cut to its first 20 bytes, a shorter one is returned unchanged.
		std::string deviceNameField(const std::string& name) { return name.substr(0, deviceNameLength); }

		void stampNow(igtl::MessageBase& message)
		{
			igtl::TimeStamp::Pointer now = igtl::TimeStamp::New();
			now->GetTime();
			message.SetTimeStamp(now);
		}

		/// Reverses the bytes of every value of `typeSize` bytes.
		void swapBytes(void* data, std::size_t bytes, int typeSize)
		{
			auto* p = static_cast<unsigned char*>(data);
			// Bytes at the end that do not fill a whole value stay as they are. With a typeSize of
			// 2, the bytes 01 02 03 04 become 02 01 04 03.
			for (std::size_t i = 0; i + typeSize <= bytes; i += typeSize)
				std::reverse(p + i, p + i + typeSize);
		}

		// The library's getters are not const, though they only read.
		template <typename T>
		T& reading(const T& message)
		{
			// Use the result for getters only: a setter called through it would change a message
			// that the caller handed over as const.
			return const_cast<T&>(message);
		}

		/// The first attribute of the type, or null.
		igtl::PolyDataAttribute* firstAttribute(igtl::PolyDataMessage& message, int type)
		{
			// Further attributes of the same type are ignored, and null entries are skipped.
			const int count = message.GetNumberOfAttributes();
			for (int i = 0; i < count; ++i)
			{
				igtl::PolyDataAttribute* attribute = message.GetAttribute(static_cast<unsigned>(i));
				if (attribute && attribute->GetType() == type)
					return attribute;
			}
			return nullptr;
		}

		/// The attribute's elements as rows of `components` floats.
		std::vector<float> attributeData(igtl::PolyDataAttribute* attribute, unsigned components)
		{
			std::vector<float> data;
			// A missing attribute and one with another component count both give an empty result,
			// which callers treat as no data. The check also keeps the buffer size right:
			// GetData() gets no length, so the vector must hold size times components floats.
			if (!attribute || attribute->GetNumberOfComponents() != components)
				return data;
			data.resize(std::size_t(attribute->GetSize()) * components);
			if (!data.empty())
				attribute->GetData(data.data());
			return data;
		}

		// `data` must hold `elements` rows without gaps, each as wide as the attribute type
		// demands: 3 floats for a normal, 4 for RGBA. SetData() is given no count, so type and
		// size are set before it.
		igtl::PolyDataAttribute::Pointer makeAttribute(const std::string& name, int type, std::size_t elements, const float* data)
		{
			igtl::PolyDataAttribute::Pointer attribute = igtl::PolyDataAttribute::New();
			attribute->SetType(type);
			attribute->SetName(name.c_str());
			attribute->SetSize(static_cast<igtlUint32>(elements));
			if (elements > 0)
				attribute->SetData(const_cast<float*>(data));
			return attribute;
		}

		// The tag travels as the name of a scalar attribute with no elements; a receiver finds it
		// by reading attribute names, not data.
		igtl::PolyDataAttribute::Pointer makeTagAttribute(const std::string& tagName)
		{
			igtl::PolyDataAttribute::Pointer attribute = igtl::PolyDataAttribute::New();
			attribute->SetType(igtl::PolyDataAttribute::POINT_SCALAR, 1);
			attribute->SetName(tagName.c_str());
			attribute->SetSize(0);
			return attribute;
		}

		/// The message as built, or empty when the library could not send it.
		igtl::PolyDataMessage::Pointer sendable(StandardPolyDataMessage::Pointer message)
		{
			// The exact check on the finished message; mayFit() only estimates beforehand and
			// leaves out attribute names, for instance.
			if (!Compat::fitsLibrary(message->contentSize()))
				return igtl::PolyDataMessage::Pointer();
			return igtl::PolyDataMessage::Pointer(message.GetPointer());
		}

		// Adds the points in order, so that a point's index in the message equals its index in the
		// vector, which the polygon cells rely on.
		igtl::PolyDataPointArray::Pointer pointArray(const std::vector<Eigen::Vector3f>& points)
		{
			igtl::PolyDataPointArray::Pointer array = igtl::PolyDataPointArray::New();
			for (const Eigen::Vector3f& p : points)
				array->AddPoint(p.x(), p.y(), p.z());
			return array;
		}

		/// Upper bound of the body before anything is built: points, cells and attributes.
		bool mayFit(std::uint64_t points, std::uint64_t triangles, std::uint64_t attributeFloats)
		{
			// A point takes three 4-byte floats, a triangle a 4-byte corner count and three 4-byte
			// indices. 1000 points with normals and 2000 triangles give 40 + 12000 + 32000 + 12000
			// = 56040 bytes. The sum is made in 64 bits, so large counts do not wrap as they would
			// in 32.
			return Compat::fitsLibrary(40 + points * 12 + triangles * 16 + attributeFloats * 4);
		}
	}

	// Returns 0 for a pixel type that has no counterpart in an IMAGE message; imageToIgtl() takes
	// that as a refusal.
	int typeConvertToIGTLink(unsigned int pixelType)
	{
		switch (pixelType)
		{
		case PixelTypes::Byte:
			return igtl::ImageMessage::TYPE_INT8;
		case PixelTypes::UByte:
			return igtl::ImageMessage::TYPE_UINT8;
		case PixelTypes::Short:
			return igtl::ImageMessage::TYPE_INT16;
		case PixelTypes::UShort:
			return igtl::ImageMessage::TYPE_UINT16;
		case PixelTypes::Int:
			return igtl::ImageMessage::TYPE_INT32;
		case PixelTypes::UInt:
			return igtl::ImageMessage::TYPE_UINT32;
		case PixelTypes::Float:
			return igtl::ImageMessage::TYPE_FLOAT32;
		case PixelTypes::Double:
			return igtl::ImageMessage::TYPE_FLOAT64;
		default:
			return 0;
		}
	}

	// The inverse of typeConvertToIGTLink() over the same eight types. The optional keeps an
	// unknown type apart from every valid PixelType.
	std::optional<PixelType> typeConvertToQuellmar(unsigned int igtlType)
	{
		switch (igtlType)
		{
		case igtl::ImageMessage::TYPE_INT8:
			return PixelType::Byte;
		case igtl::ImageMessage::TYPE_UINT8:
			return PixelType::UByte;
		case igtl::ImageMessage::TYPE_INT16:
			return PixelType::Short;
		case igtl::ImageMessage::TYPE_UINT16:
			return PixelType::UShort;
		case igtl::ImageMessage::TYPE_INT32:
			return PixelType::Int;
		case igtl::ImageMessage::TYPE_UINT32:
			return PixelType::UInt;
		case igtl::ImageMessage::TYPE_FLOAT32:
			return PixelType::Float;
		case igtl::ImageMessage::TYPE_FLOAT64:
			return PixelType::Double;
		default:
			return std::nullopt;
		}
	}

	// Row and column indices stay the same on both sides, so nothing is transposed whatever the
	// storage order of the Eigen matrix. Widening float to double loses nothing.
	Eigen::Matrix4d igtlMatrixToMat4(const igtl::Matrix4x4& matrix)
	{
		Eigen::Matrix4d result;
		for (int i = 0; i < 4; ++i)
			for (int j = 0; j < 4; ++j)
				result(i, j) = matrix[i][j];
		return result;
	}

	Eigen::Matrix4d igtlToMatrix(const igtl::TransformMessage& message)
	{
		igtl::Matrix4x4 matrix;
		reading(message).GetMatrix(matrix);
		return igtlMatrixToMat4(matrix);
	}

	// Narrows to float, so a matrix sent and read back agrees to about seven significant digits
	// only.
	void mat4ToIgtlMatrix(const Eigen::Matrix4d& matrix, igtl::Matrix4x4& result)
	{
		for (int i = 0; i < 4; ++i)
			for (int j = 0; j < 4; ++j)
				result[i][j] = static_cast<float>(matrix(i, j));
	}

	// Returns null when the pixel type, a dimension, the channel count or the total size cannot be
	// expressed in an IMAGE message. Pixels go out in the host's byte order, with the endian field
	// telling which one, so that they can be copied in one block.
	igtl::SmartPointer<igtl::ImageMessage> imageToIgtl(const MemImage& image, const std::string& deviceName, const Eigen::Matrix4d& matrix,
													   std::uint64_t timestampMs)
	{
		const int scalarType = typeConvertToIGTLink(static_cast<unsigned>(image.pixelType()));
		if (scalarType == 0 || !image.data())
			return {};
		const Eigen::Vector3i dimensions = image.dimensions();
		// Checked before the setters, because 65536 would not fit a 16-bit field.
		for (int axis = 0; axis < 3; ++axis)
			if (dimensions[axis] < 1 || dimensions[axis] > maxImageDimension)
				return {};
		if (image.channels() < 1 || image.channels() > maxImageComponents)
			return {};
		const std::size_t bytes = image.byteSize();
		// Header and pixels must fit together; the sum is made in 64 bits.
		if (!Compat::fitsLibrary(std::uint64_t(IGTL_IMAGE_HEADER_SIZE) + bytes))
			return {};

		Compat::initializeLibrary();
		igtl::ImageMessage::Pointer message = igtl::ImageMessage::New();
		message->SetDeviceName(deviceNameField(deviceName).c_str());
		message->SetDimensions(dimensions[0], dimensions[1], dimensions[2]);
		const Eigen::Vector3d& spacing = image.spacing();
		message->SetSpacing(static_cast<float>(spacing.x()), static_cast<float>(spacing.y()), static_cast<float>(spacing.z()));
		message->SetScalarType(scalarType);
		message->SetNumComponents(image.channels());
		message->SetEndian(hostIsLittleEndian() ? igtl::ImageMessage::ENDIAN_LITTLE : igtl::ImageMessage::ENDIAN_BIG);
		igtl::Matrix4x4 igtlMatrix;
		mat4ToIgtlMatrix(matrix, igtlMatrix);
		message->SetMatrix(igtlMatrix);
		// Comes after dimensions, scalar type and component count, because the size of the pixel
		// block follows from them.
		message->AllocateScalars();
		// The memcpy() below writes `bytes` bytes, so the block that the library allocated must
		// have exactly that size. A difference between its count and the image's ends here instead
		// of writing past the end.
		if (!message->GetScalarPointer() || Compat::GetBufferBodySize(*message) != static_cast<int>(IGTL_IMAGE_HEADER_SIZE + bytes))
			return {};
		std::memcpy(message->GetScalarPointer(), image.data(), bytes);
		igtl::TimeStamp::Pointer stamp = igtl::TimeStamp::New();
		// The library takes seconds: 1500 ms become 1.5.
		stamp->SetTime(static_cast<double>(timestampMs) / 1000.0);
		message->SetTimeStamp(stamp);
		return message;
	}

	// Returns an image with its own pixels in host byte order, or null when a check fails. The
	// message's matrix and time stamp are not carried over; callers read them from the message.
	std::shared_ptr<MemImage> msgToMemImageMap(const igtl::ImageMessage& constMessage)
	{
		igtl::ImageMessage& message = reading(constMessage);

		// The IMAGE body rules once more: the message may come from anywhere.
		const int scalarType = message.GetScalarType();
		// A negative type turns into a huge unsigned value here and is refused like any unknown
		// one.
		const std::optional<PixelType> pixelType = typeConvertToQuellmar(static_cast<unsigned>(scalarType));
		if (!pixelType)
			return {};
		const int components = message.GetNumComponents();
		int dimensions[3], subDimensions[3], subOffset[3];
		message.GetDimensions(dimensions);
		message.GetSubVolume(subDimensions, subOffset);
		if (components < 1)
			return {};
		// Only whole volumes are taken: a message that carries part of a volume is refused, as its
		// pixels would not fill the image.
		for (int axis = 0; axis < 3; ++axis)
			if (dimensions[axis] < 1 || subDimensions[axis] != dimensions[axis] || subOffset[axis] != 0)
				return {};
		const int endian = message.GetEndian();
		if (endian != igtl::ImageMessage::ENDIAN_BIG && endian != igtl::ImageMessage::ENDIAN_LITTLE)
			return {};
		const int typeSize = PixelTypes::typeSize(static_cast<int>(*pixelType));
		// Each factor is widened before multiplying. With 16-bit sizes, an 8-bit component count
		// and 8-byte values the product stays below 2^59, so it cannot wrap round to a matching
		// size.
		const std::uint64_t pixelBytes = std::uint64_t(dimensions[0]) * std::uint64_t(dimensions[1]) * std::uint64_t(dimensions[2]) *
										 std::uint64_t(components) * std::uint64_t(typeSize);
		const int bodySize = Compat::GetBufferBodySize(message);
		void* pixels = message.GetScalarPointer();
		// The test against the header size comes first, so that the subtraction cannot go negative
		// and turn into a huge unsigned number. The pixel bytes must then match exactly, neither
		// fewer nor more.
		if (!pixels || bodySize < IGTL_IMAGE_HEADER_SIZE || pixelBytes != std::uint64_t(bodySize - IGTL_IMAGE_HEADER_SIZE))
			return {};

		ImageDescriptor descriptor(static_cast<int>(*pixelType), dimensions[0], dimensions[1], dimensions[2], components);
		// A view on the message's own buffer, used only as the source of the clone below; it must
		// not outlive the message.
		std::unique_ptr<MemImage> view = MemImage::create(descriptor, pixels, MemImage::View);
		if (!view)
			return {};
		float spacing[3];
		message.GetSpacing(spacing);
		// Set before the clone, since nothing sets the spacing on the result afterwards.
		view->setSpacing(spacing[0], spacing[1], spacing[2], true);
		std::shared_ptr<MemImage> result = view->clone();
		if (!result)
			return {};
		const bool messageIsLittleEndian = endian == igtl::ImageMessage::ENDIAN_LITTLE;
		// Swapped in the clone, so the const message keeps its bytes. Single-byte pixels have no
		// byte order.
		if (typeSize > 1 && messageIsLittleEndian != hostIsLittleEndian())
			swapBytes(result->data(), result->byteSize(), typeSize);
		return result;
	}

	// Sends what the mesh supplies for rendering: positions and triangles, with normals and
	// colours only where there are any. An empty mesh still gives a message, one without points or
	// polygons. Null means that the message would be too large.
	igtl::SmartPointer<igtl::PolyDataMessage> meshToIgtl(const Mesh& mesh, const std::string& deviceName, const std::string& tagName)
	{
		std::vector<Eigen::Vector3f> positions;
		std::vector<Eigen::Vector3i> triangles;
		std::vector<Eigen::Vector3f> normals;
		std::vector<Eigen::Vector4f> colors;
		{
			// The wrappers let the mesh write doubles while the vectors keep the floats that the
			// message needs. Their block ends before the vectors are read. Texture coordinates get
			// no target vector and are not sent.
			Utils::OutputEigenVectorWrapper<double, 3> positionsOut(positions);
			Utils::OptionalOutputEigenVectorWrapper<double, 3> normalsOut(normals);
			Utils::OptionalOutputEigenVectorWrapper<float, 4> colorsOut(colors);
			Utils::OptionalOutputEigenVectorWrapper<float, 2> textureCoordinates;
			mesh.requestRenderingBuffers(false, positionsOut, triangles, normalsOut, colorsOut, textureCoordinates, nullptr, true, nullptr, true);
		}
		// Tested before the message is built, so that an oversized mesh costs no further copies;
		// sendable() tests the exact size at the end.
		if (!mayFit(positions.size(), triangles.size(), normals.size() * 3 + colors.size() * 4))
			return {};

		Compat::initializeLibrary();
		StandardPolyDataMessage::Pointer message = StandardPolyDataMessage::New();
		message->SetDeviceName(deviceNameField(deviceName).c_str());
		stampNow(*message);
		if (!positions.empty())
			message->SetPoints(pointArray(positions));
		// Passing the first vector's data as one float block works because a Vector3f is three
		// floats without padding; the same holds for the Vector4f colours below.
		if (!normals.empty())
			message->AddAttribute(makeAttribute("normals", igtl::PolyDataAttribute::POINT_NORMAL, normals.size(), normals.front().data()));
		if (!triangles.empty())
		{
			igtl::PolyDataCellArray::Pointer polygons = igtl::PolyDataCellArray::New();
			for (const Eigen::Vector3i& triangle : triangles)
			{
				// Indices refer to `positions`, which were added to the message in the same order.
				igtlUint32 cell[3] = {static_cast<igtlUint32>(triangle[0]), static_cast<igtlUint32>(triangle[1]), static_cast<igtlUint32>(triangle[2])};
				polygons->AddCell(3, cell);
			}
			message->SetPolygons(polygons);
		}
		if (!colors.empty())
			message->AddAttribute(makeAttribute("vertex colors", igtl::PolyDataAttribute::POINT_RGBA, colors.size(), colors.front().data()));
		if (!tagName.empty())
			message->AddAttribute(makeTagAttribute(tagName));
		return sendable(message);
	}

	// Adds the message's points and polygons to the mesh. It works in two passes: polygons are
	// checked and collected first, and only when at least one is usable are vertices, faces and
	// attributes added. False means that the mesh was not changed.
	bool igtlToMesh(const igtl::PolyDataMessage& constMessage, Mesh* mesh)
	{
		if (!mesh)
			return false;
		igtl::PolyDataMessage& message = reading(constMessage);
		igtl::PolyDataCellArray* polygons = message.GetPolygons();
		igtl::PolyDataPointArray* points = message.GetPoints();
		const std::uint32_t polygonCount = polygons ? polygons->GetNumberOfCells() : 0;
		const int pointCount = points ? points->GetNumberOfPoints() : 0;
		if (polygonCount == 0)
			return false;

		// Faces first, so that a message without a usable polygon leaves the mesh untouched.
		const std::int64_t vertexCount = std::int64_t(mesh->numberOfVertices()) + pointCount;
		std::vector<Eigen::Vector3i> faces;
		// Maps a polygon's position in the message to its face in the mesh, with -1 for a skipped
		// polygon. In an empty mesh, a triangle, a two-corner cell and another triangle give 0,
		// -1, 1.
		std::vector<int> faceOfCell(polygonCount, -1);
		std::vector<igtlUint32> cell;
		for (std::uint32_t i = 0; i < polygonCount; ++i)
		{
			const igtlUint32 size = polygons->GetCellSize(i);
			if (size < 3)
				continue;
			// GetCell() gets no length, so the buffer is fitted to each cell first. The first
			// three corners form the face.
			cell.resize(size);
			polygons->GetCell(i, cell.data());
			if (std::int64_t(cell[0]) >= vertexCount || std::int64_t(cell[1]) >= vertexCount || std::int64_t(cell[2]) >= vertexCount)
				continue;
			// A triangle that names a vertex twice has no area and is left out.
			if (cell[0] == cell[1] || cell[1] == cell[2] || cell[0] == cell[2])
				continue;
			// Computed before the face exists, so it holds only because the faces are added later
			// in this same order, each at the end.
			faceOfCell[i] = mesh->numberOfFaces() + static_cast<int>(faces.size());
			faces.emplace_back(static_cast<int>(cell[0]), static_cast<int>(cell[1]), static_cast<int>(cell[2]));
		}
		if (faces.empty())
			return false;

		igtl::PolyDataAttribute* pointNormals = firstAttribute(message, igtl::PolyDataAttribute::POINT_NORMAL);
		igtl::PolyDataAttribute* cellNormals = firstAttribute(message, igtl::PolyDataAttribute::CELL_NORMAL);
		igtl::PolyDataAttribute* pointColors = firstAttribute(message, igtl::PolyDataAttribute::POINT_RGBA);
		igtl::PolyDataAttribute* cellColors = firstAttribute(message, igtl::PolyDataAttribute::CELL_RGBA);

		for (int i = 0; i < pointCount; ++i)
		{
			igtlFloat32 p[3] = {0.0f, 0.0f, 0.0f};
			points->GetPoint(static_cast<unsigned>(i), p);
			// All vertices go in before the first face, because faces refer to them by index.
			mesh->addVertex(Eigen::Vector3d(p[0], p[1], p[2]));
		}
		for (const Eigen::Vector3i& face : faces)
			mesh->addFace({face[0], face[1], face[2]}, true, nullptr, nullptr);

		// Element j of a point attribute belongs to vertex j, of a cell attribute to the face made of
		// polygon j; elements past the vertices or polygons, or of a skipped polygon, are dropped.
		auto forPoints = [&](igtl::PolyDataAttribute* attribute, unsigned components, auto apply) {
			// An attribute with the wrong component count gives no data here, hence no elements.
			// Otherwise the shorter side counts: 5 normals for 4 vertices set 4.
			const std::vector<float> data = attributeData(attribute, components);
			const std::size_t elements = std::min<std::size_t>(data.size() / components, std::size_t(mesh->numberOfVertices()));
			for (std::size_t j = 0; j < elements; ++j)
				apply(static_cast<int>(j), &data[j * components]);
			return !data.empty();
		};
		auto forCells = [&](igtl::PolyDataAttribute* attribute, unsigned components, auto apply) {
			const std::vector<float> data = attributeData(attribute, components);
			// Bounded by the number of polygons in the message, not of faces, since j counts
			// polygons; the map then leads to the face or drops the element.
			const std::size_t elements = std::min<std::size_t>(data.size() / components, faceOfCell.size());
			for (std::size_t j = 0; j < elements; ++j)
				if (faceOfCell[j] >= 0)
					apply(faceOfCell[j], &data[j * components]);
		};

		if (pointNormals)
			forPoints(pointNormals, 3, [&](int vertex, const float* n) { mesh->setVertexNormal(vertex, Eigen::Vector3d(n[0], n[1], n[2])); });
		else if (cellNormals)
			forCells(cellNormals, 3, [&](int face, const float* n) {
				mesh->setHalfedgeNormal(mesh->faceVertices(face)[0], face, Eigen::Vector3d(n[0], n[1], n[2]));
			});
		if (pointColors)
			forPoints(pointColors, 4, [&](int vertex, const float* c) { mesh->setVertexColor(vertex, Eigen::Vector4f(c[0], c[1], c[2], c[3])); });
		else if (cellColors)
			forCells(cellColors, 4, [&](int face, const float* c) {
				mesh->setHalfedgeColor(mesh->faceVertices(face)[0], face, Eigen::Vector4f(c[0], c[1], c[2], c[3]));
			});

		mesh->computeVertexNormals(Mesh::AngleAndArea);
		return true;
	}

	// Fills a new mesh through the overload above. As it starts empty, polygon indices can only
	// refer to the message's own points. Null when no polygon is usable.
	std::unique_ptr<Mesh> igtlToMesh(const igtl::PolyDataMessage& message)
	{
		auto mesh = std::make_unique<Mesh>(std::string());
		if (!IGTL::igtlToMesh(message, mesh.get()))
			return nullptr;
		return mesh;
	}

	// Builds the same kind of message as meshToIgtl() but without polygons. Coordinates, normals
	// and colours are narrowed from double to float; an empty cloud gives a message without
	// points.
	igtl::SmartPointer<igtl::PolyDataMessage> pointCloudToIgtl(const PointCloud& cloud, const std::string& deviceName, const std::string& tagName)
	{
		if (!mayFit(cloud.points().size(), 0, cloud.normals().size() * 3 + cloud.colors().size() * 4))
			return {};

		Compat::initializeLibrary();
		StandardPolyDataMessage::Pointer message = StandardPolyDataMessage::New();
		message->SetDeviceName(deviceNameField(deviceName).c_str());
		stampNow(*message);
		if (!cloud.isEmpty())
		{
			std::vector<Eigen::Vector3f> points;
			points.reserve(cloud.points().size());
			for (const Eigen::Vector3d& p : cloud.points())
				points.push_back(p.cast<float>());
			message->SetPoints(pointArray(points));
		}
		if (cloud.hasNormals())
		{
			std::vector<float> normals;
			normals.reserve(cloud.normals().size() * 3);
			// Laid out as x, y, z without gaps, as makeAttribute() expects: normal j starts at
			// float 3 * j.
			for (const Eigen::Vector3d& n : cloud.normals())
				normals.insert(normals.end(), {static_cast<float>(n.x()), static_cast<float>(n.y()), static_cast<float>(n.z())});
			message->AddAttribute(makeAttribute("vertex normals", igtl::PolyDataAttribute::POINT_NORMAL, cloud.normals().size(), normals.data()));
		}
		if (!cloud.colors().empty())
		{
			std::vector<float> colors;
			colors.reserve(cloud.colors().size() * 4);
			// The cloud keeps no alpha while the attribute needs four components, so each colour
			// is sent as opaque.
			for (const Eigen::Vector3d& c : cloud.colors())
				colors.insert(colors.end(), {static_cast<float>(c.x()), static_cast<float>(c.y()), static_cast<float>(c.z()), 1.0f});
			message->AddAttribute(makeAttribute("vertex colors", igtl::PolyDataAttribute::POINT_RGBA, cloud.colors().size(), colors.data()));
		}
		if (!tagName.empty())
			message->AddAttribute(makeTagAttribute(tagName));
		return sendable(message);
	}

	// Replaces the cloud's points, then sets normals and colours if the message has them for each
	// point. Without points it returns false and leaves the cloud as it was; an unusable attribute
	// does not make it fail.
	bool igtlToPointCloud(const igtl::PolyDataMessage& constMessage, PointCloud* cloud)
	{
		if (!cloud)
			return false;
		igtl::PolyDataMessage& message = reading(constMessage);
		igtl::PolyDataPointArray* pointArray = message.GetPoints();
		const int pointCount = pointArray ? pointArray->GetNumberOfPoints() : 0;
		if (pointCount <= 0)
			return false;

		std::vector<Eigen::Vector3d> points(static_cast<std::size_t>(pointCount));
		for (int i = 0; i < pointCount; ++i)
		{
			igtlFloat32 p[3] = {0.0f, 0.0f, 0.0f};
			pointArray->GetPoint(static_cast<unsigned>(i), p);
			points[i] = Eigen::Vector3d(p[0], p[1], p[2]);
		}
		// `points` is moved from here on; the code below sizes its vectors by pointCount instead.
		cloud->setPoints(std::move(points));

		if (igtl::PolyDataAttribute* normalAttribute = firstAttribute(message, igtl::PolyDataAttribute::POINT_NORMAL))
		{
			const std::vector<float> data = attributeData(normalAttribute, 3);
			// All or nothing, unlike in igtlToMesh(): 100 points need exactly 300 floats,
			// otherwise the normals are dropped and the points stay.
			if (data.size() == std::size_t(pointCount) * 3)
			{
				std::vector<Eigen::Vector3d> normals(static_cast<std::size_t>(pointCount));
				for (std::size_t j = 0; j < normals.size(); ++j)
					normals[j] = Eigen::Vector3d(data[3 * j], data[3 * j + 1], data[3 * j + 2]);
				cloud->setNormals(std::move(normals));
			}
		}
		if (igtl::PolyDataAttribute* colorAttribute = firstAttribute(message, igtl::PolyDataAttribute::POINT_RGBA))
		{
			const std::vector<float> data = attributeData(colorAttribute, 4);
			if (data.size() == std::size_t(pointCount) * 4)
			{
				std::vector<Eigen::Vector3d> colors(static_cast<std::size_t>(pointCount));
				for (std::size_t j = 0; j < colors.size(); ++j)
					colors[j] = Eigen::Vector3d(data[4 * j], data[4 * j + 1], data[4 * j + 2]);
				cloud->setColors(std::move(colors));
			}
		}
		return true;
	}

	// Fills a new cloud through the overload above; null when the message has no points.
	std::unique_ptr<PointCloud> igtlToPointCloud(const igtl::PolyDataMessage& message)
	{
		auto cloud = std::make_unique<PointCloud>(0, 0, std::string());
		if (!IGTL::igtlToPointCloud(message, cloud.get()))
			return nullptr;
		return cloud;
	}

	// Gives one instrument for each tracking element present, all with the message's single time
	// stamp, since no time is read per element.
	std::vector<TrackingInstrument> igtlToInstruments(const igtl::TrackingDataMessage& constMessage)
	{
		igtl::TrackingDataMessage& message = reading(constMessage);
		igtl::TimeStamp::Pointer stamp = igtl::TimeStamp::New();
		message.GetTimeStamp(stamp);
		const double milliseconds = stamp->GetTimeStamp() * 1000.0;
		// Seconds become milliseconds, and adding 0.5 rounds to the nearest instead of cutting
		// off: 12.3456 s gives 12345.6, then 12346.
		const auto timestamp = static_cast<std::uint64_t>(milliseconds + 0.5);

		std::vector<TrackingInstrument> instruments;
		const int count = message.GetNumberOfTrackingDataElements();
		// A negative count would become a huge size in the cast, so it is raised to 0; the loop
		// then does not run either.
		instruments.reserve(static_cast<std::size_t>(std::max(count, 0)));
		for (int i = 0; i < count; ++i)
		{
			igtl::TrackingDataElement::Pointer element;
			message.GetTrackingDataElement(i, element);
			if (element.IsNull())
				continue;
			igtl::Matrix4x4 matrix;
			element->GetMatrix(matrix);
			// The identifier uses the element's position in the message, not in the result: if
			// element 1 is null, the instruments are igtl-0 and igtl-2. It therefore follows the
			// order in which the peer lists its elements.
			instruments.emplace_back(TrackerID("igtl-" + std::to_string(i), std::string(), element->GetName()), igtlMatrixToMat4(matrix), 1.0, timestamp,
									 0, true);
		}
		return instruments;
	}
}
