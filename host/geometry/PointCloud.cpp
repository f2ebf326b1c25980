/*
 * Implements a point cloud as three separate lists (points, normals, colours) plus a grid
 * description that is not tied to their lengths. Indexed access, bounds and comparison go through
 * the shared vector list helpers, while transformPointCloud rewrites points and normals in place.
 */
#include "host/geometry/PointCloud.h"

#include "host/geometry/Math.h"
#include "host/geometry/VectorLists.h"

#include <algorithm>
#include <cmath>

namespace Quellmar
{
	PointCloud::PointCloud(int width, int height, const std::string& name)
		: Data(name)
		, m_width(std::max(width, 0))
		, m_height(std::max(height, 0))
	{
	}

	PointCloud::PointCloud(std::vector<Eigen::Vector3d> points, int width, int height, const std::string& name)
		: Data(name)
		, m_points(std::move(points))
		, m_width(std::max(width, 0))
		, m_height(std::max(height, 0))
	{
	}

	PointCloud::~PointCloud() = default;

	Data::Kind PointCloud::kind() const
	{
		return Kind::PointCloud;
	}

	int PointCloud::matrixConvention() const
	{
		return 1;
	}

	Geometry::AlignedBox PointCloud::bounds() const
	{
		return Geometry::VectorLists::bounds(m_points);
	}

	bool PointCloud::operator==(const PointCloud& other) const
	{
		using Geometry::VectorLists::same;
		// The name and grid are compared first, which spares walking the lists when they differ. A
		// cloud holding a NaN coordinate is not equal even to itself.
		return name() == other.name() && m_width == other.m_width && m_height == other.m_height && same(m_points, other.m_points) &&
			same(m_normals, other.m_normals) && same(m_colors, other.m_colors);
	}

	void PointCloud::clear()
	{
		m_points.clear();
		m_normals.clear();
		m_colors.clear();
	}

	Eigen::Vector3d PointCloud::point(int index) const
	{
		// eval() turns Eigen's Zero expression into a real Vector3d, so that both arguments give
		// the template the same type.
		return Geometry::VectorLists::entryOr(m_points, index, Eigen::Vector3d::Zero().eval());
	}

	bool PointCloud::setPoint(int index, const Eigen::Vector3d& point)
	{
		return Geometry::VectorLists::setEntry(m_points, index, point);
	}

	void PointCloud::setDimensions(int width, int height)
	{
		m_width = std::max(width, 0);
		m_height = std::max(height, 0);
	}

	bool PointCloud::isOrganized() const
	{
		// Multiplied as long long because the product can exceed int: 65536 x 65536 is 4294967296.
		return m_width > 0 && m_height > 0 && static_cast<long long>(m_width) * m_height == static_cast<long long>(m_points.size());
	}

	void PointCloud::transformPointCloud(const Eigen::Matrix4d& transformation)
	{
		const Eigen::Matrix3d linear = transformation.block<3, 3>(0, 0);
		const Eigen::Vector3d translation = transformation.block<3, 1>(0, 3);
		const Eigen::RowVector3d projective = transformation.block<1, 3>(3, 0);
		const double w = transformation(3, 3);
		// Compared exactly, so the division is skipped only when the divisor would be 1 for each
		// finite point.
		const bool affine = projective.isZero(0.0) && w == 1.0;
		for (auto& p : m_points)
		{
			// Kept apart from p, because the projective divisor below still needs the old
			// coordinates.
			const Eigen::Vector3d mapped = linear * p + translation;
			if (affine)
				p = mapped;
			else
				p = mapped / (projective.dot(p) + w);
		}
		if (m_normals.empty())
			return;
		const Eigen::Matrix3d normalMatrix = Math::normalMatrix(linear);
		for (auto& n : m_normals)
		{
			const Eigen::Vector3d mapped = normalMatrix * n;
			const double length = mapped.norm();
			// Normals that map to zero or non-finite length are stored as zero, so the list keeps
			// its length and its pairing with the points.
			n = (length > 0.0 && std::isfinite(length)) ? Eigen::Vector3d(mapped / length) : Eigen::Vector3d::Zero();
		}
	}
}
