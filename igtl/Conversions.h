#pragma once

#include "host/image/PixelType.h"
#include "host/tracking/TrackingInstrument.h"

#include <Eigen/Core>
#include <igtlMath.h>
#include <igtlSmartPointer.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace igtl
{
	class ImageMessage;
	class PolyDataMessage;
	class TrackingDataMessage;
	class TransformMessage;
}

namespace Quellmar
{
	class MemImage;
	class Mesh;
	class PointCloud;
}

/// Conversions between OpenIGTLink messages and the host's images, poses, meshes, point clouds
/// and tracking instruments. Stateless and silent (nothing is logged): safe on any thread.
///
/// Messages built here are not packed yet; received messages are read as unpacked. Functions that
/// build a message return an empty pointer when the data cannot be sent as one message (see each).
///
/// Every function is also declared in namespace `Quellmar` (a using-declaration of the same
/// function), so `Quellmar::igtlToMesh(...)` and `IGTL::igtlToMesh(...)` name one function.
namespace Quellmar::IGTL
{
	/// OpenIGTLink scalar type of a host pixel type (OpenGL type code); 0 where there is none.
	int typeConvertToIGTLink(unsigned int pixelType);
	/// Host pixel type of an OpenIGTLink scalar type; empty where there is none.
	std::optional<PixelType> typeConvertToQuellmar(unsigned int igtlType);

	/// Element (i, j) to element (i, j), widened to double.
	Eigen::Matrix4d igtlMatrixToMat4(const igtl::Matrix4x4& matrix);
	/// The matrix of a TRANSFORM message (or of a TRACKING_QLM message, which is one).
	Eigen::Matrix4d igtlToMatrix(const igtl::TransformMessage& message);
	/// Element (i, j) to element (i, j), rounded to float.
	void mat4ToIgtlMatrix(const Eigen::Matrix4d& matrix, igtl::Matrix4x4& result);

	/// A new IMAGE message of the whole image: device name cut to 20 characters, dimensions,
	/// spacing, scalar type, components, the given matrix, the pixels copied as they are (the
	/// endian field tells this machine's byte order) and the time stamp in seconds.
	/// Empty for a pixel type without OpenIGTLink counterpart, an empty image, a dimension above
	/// 65535, more than 255 channels, or a message the library cannot hold (2 GiB).
	igtl::SmartPointer<igtl::ImageMessage> imageToIgtl(const MemImage& image, const std::string& deviceName, const Eigen::Matrix4d& matrix,
													   std::uint64_t timestampMs);
	/// A new image with the message's pixels (a deep copy, swapped into this machine's byte order
	/// where the message's differs) and spacing; the message's matrix is not read. Empty when the
	/// message fails the IMAGE body rules (see `checkImageBody`) or has no host pixel type.
	std::shared_ptr<MemImage> msgToMemImageMap(const igtl::ImageMessage& message);

	/// A new POLYDATA message of the mesh's vertices, triangles, vertex normals ("normals") and
	/// vertex colours ("vertex colors"), and an empty scalar attribute named `tagName` unless it is
	/// empty. Empty when the message would be too large for the library.
	igtl::SmartPointer<igtl::PolyDataMessage> meshToIgtl(const Mesh& mesh, const std::string& deviceName, const std::string& tagName);
	/// Adds the message's points and polygons to the mesh (indices used as they are) and applies
	/// the first point- or cell-normal and point- or cell-colour attribute, then computes the vertex
	/// normals. Polygon cells of fewer than three indices, with an index outside the mesh's vertices
	/// or using one vertex twice are skipped; attribute elements beyond the vertices or faces are
	/// ignored. False, the mesh untouched, when no polygon makes a face.
	bool igtlToMesh(const igtl::PolyDataMessage& message, Mesh* mesh);
	/// A new mesh filled as above; null where that returns false.
	std::unique_ptr<Mesh> igtlToMesh(const igtl::PolyDataMessage& message);

	/// A new POLYDATA message of the cloud's points, normals ("vertex normals") and colours
	/// ("vertex colors", alpha 1), and the tag attribute as for meshes. No cells. Empty when the
	/// message would be too large for the library.
	igtl::SmartPointer<igtl::PolyDataMessage> pointCloudToIgtl(const PointCloud& cloud, const std::string& deviceName, const std::string& tagName);
	/// Sets the cloud's points and, when the first point-normal or point-RGBA attribute has one
	/// element per point, its normals or colours (alpha dropped). False, the cloud untouched, when
	/// the message has no points.
	bool igtlToPointCloud(const igtl::PolyDataMessage& message, PointCloud* cloud);
	/// A new, empty cloud filled as above; null where that returns false.
	std::unique_ptr<PointCloud> igtlToPointCloud(const igtl::PolyDataMessage& message);

	/// One instrument per tracking element, in order: ID "igtl-" + index, the element's name,
	/// its pose, quality 1, active, and the message time in milliseconds (rounded half up).
	std::vector<TrackingInstrument> igtlToInstruments(const igtl::TrackingDataMessage& message);
}

namespace Quellmar
{
	using IGTL::typeConvertToIGTLink;
	using IGTL::typeConvertToQuellmar;
	using IGTL::igtlMatrixToMat4;
	using IGTL::igtlToMatrix;
	using IGTL::mat4ToIgtlMatrix;
	using IGTL::imageToIgtl;
	using IGTL::msgToMemImageMap;
	using IGTL::meshToIgtl;
	using IGTL::igtlToMesh;
	using IGTL::pointCloudToIgtl;
	using IGTL::igtlToPointCloud;
	using IGTL::igtlToInstruments;
}
