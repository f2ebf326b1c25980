#pragma once

#include "host/image/ImageDescriptor.h"
#include "host/math/ImageMathTypes.h"

#include <Eigen/Core>

#include <vector>

namespace Quellmar
{
	class SharedImage;
}

namespace Quellmar::ImageMath::internal
{
	/// Coordinate state of a coordinate term: the descriptors of the image(s) it refers to, the
	/// kind of coordinates, the image-to-world matrices (and their inverses) and what is derived
	/// from them for the evaluation: the per-axis texture scale and, when the term is a projection,
	/// one row per image giving the projected value as an affine function of the pixel index.
	///
	/// The stored descriptors have three double channels (x, y, z) and the image's extent and
	/// spacing. Copies are member by member.
	class CoordinatesImpl
	{
	public:
		/// Coordinates of the pixels of `image`; the world matrix is the identity.
		CoordinatesImpl(const SharedImage& image, CoordinateType type);
		/// From stored inputs: descriptors, image-to-world and world-to-image matrices, the projection
		/// vector (world x, y, z weights and an offset) with its flag, and the coordinate type. The
		/// texture scale and projection rows are derived from the first descriptor and matrix.
		CoordinatesImpl(std::vector<ImageDescriptor> descriptors, std::vector<Eigen::Matrix4d> imageToWorld,
			std::vector<Eigen::Matrix4d> worldToImage, const Eigen::Vector4d& projectionVector, bool projection, CoordinateType type);
		CoordinatesImpl(const CoordinatesImpl&) = default;
		CoordinatesImpl& operator=(const CoordinatesImpl&) = default;
		virtual ~CoordinatesImpl();

		const std::vector<ImageDescriptor>& descriptors() const { return m_descriptors; }
		CoordinateType coordinateType() const { return m_type; }
		const std::vector<Eigen::Matrix4d>& imageToWorldMatrices() const { return m_imageToWorld; }
		const std::vector<Eigen::Matrix4d>& worldToImageMatrices() const { return m_worldToImage; }
		/// 1 / extent per axis (0 for an axis without extent).
		const Eigen::Vector3d& textureScale() const { return m_textureScale; }
		const std::vector<Eigen::Vector4d>& projectionRows() const { return m_projectionRows; }
		const Eigen::Vector4d& projectionVector() const { return m_projectionVector; }
		bool isProjection() const { return m_projection; }

	private:
		void deriveFromInputs();

		std::vector<ImageDescriptor> m_descriptors;
		CoordinateType m_type;
		std::vector<Eigen::Matrix4d> m_imageToWorld;
		std::vector<Eigen::Matrix4d> m_worldToImage;
		Eigen::Vector3d m_textureScale = Eigen::Vector3d::Zero();
		std::vector<Eigen::Vector4d> m_projectionRows;
		Eigen::Vector4d m_projectionVector = Eigen::Vector4d::Zero();
		bool m_projection = false;
	};
}
