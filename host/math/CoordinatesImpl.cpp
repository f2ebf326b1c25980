#include "host/math/CoordinatesImpl.h"

#include "host/image/PixelType.h"
#include "host/image/SharedImage.h"

namespace Quellmar::ImageMath::internal
{
	namespace
	{
		// The stored descriptor of a coordinate term: the image's extent and spacing, three double
		// channels (x, y, z).
		ImageDescriptor coordinateDescriptor(const ImageDescriptor& image)
		{
			ImageDescriptor descriptor = image;
			descriptor.pixelType = PixelTypes::Double;
			descriptor.channels = 3;
			return descriptor;
		}
	}

	CoordinatesImpl::CoordinatesImpl(const SharedImage& image, CoordinateType type)
		: CoordinatesImpl({coordinateDescriptor(image.descriptor())}, {Eigen::Matrix4d::Identity()}, {Eigen::Matrix4d::Identity()},
			  Eigen::Vector4d::Zero(), false, type)
	{
	}

	CoordinatesImpl::CoordinatesImpl(std::vector<ImageDescriptor> descriptors, std::vector<Eigen::Matrix4d> imageToWorld,
		std::vector<Eigen::Matrix4d> worldToImage, const Eigen::Vector4d& projectionVector, bool projection, CoordinateType type)
		: m_descriptors(std::move(descriptors))
		, m_type(type)
		, m_imageToWorld(std::move(imageToWorld))
		, m_worldToImage(std::move(worldToImage))
		, m_projectionVector(projectionVector)
		, m_projection(projection)
	{
		deriveFromInputs();
	}

	CoordinatesImpl::~CoordinatesImpl() = default;

	void CoordinatesImpl::deriveFromInputs()
	{
		m_textureScale = Eigen::Vector3d::Zero();
		m_projectionRows.clear();
		if (m_descriptors.empty())
			return;
		const ImageDescriptor& descriptor = m_descriptors.front();
		const Eigen::Vector3d extent = descriptor.extent();
		for (int axis = 0; axis < 3; ++axis)
			m_textureScale[axis] = extent[axis] > 0.0 ? 1.0 / extent[axis] : 0.0;

		// One projection row per image: the projection vector applied to the world coordinates of
		// the pixel, written as an affine function of the pixel index:
		// world(p) = W * (((p - extent / 2) + 0.5) * spacing, 1) = A p + b.
		for (std::size_t i = 0; i < m_descriptors.size(); ++i)
		{
			const ImageDescriptor& d = m_descriptors[i];
			const Eigen::Matrix4d world = i < m_imageToWorld.size() ? m_imageToWorld[i] : Eigen::Matrix4d::Identity();
			const Eigen::Matrix3d a = world.topLeftCorner<3, 3>() * d.spacing.asDiagonal();
			const Eigen::Vector3d offset = ((Eigen::Vector3d::Constant(0.5) - 0.5 * d.extent()).array() * d.spacing.array()).matrix();
			const Eigen::Vector3d b = world.topLeftCorner<3, 3>() * offset + world.topRightCorner<3, 1>();
			const Eigen::Vector3d weights = m_projectionVector.head<3>();
			Eigen::Vector4d row;
			row.head<3>() = a.transpose() * weights;
			row[3] = weights.dot(b) + m_projectionVector[3];
			m_projectionRows.push_back(row);
		}
	}
}
