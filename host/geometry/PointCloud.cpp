#include "host/geometry/PointCloud.h"

#include "host/geometry/Math.h"

#include <algorithm>
#include <cmath>

namespace Quellmar
{
	namespace
	{
		bool sameList(const std::vector<Eigen::Vector3d>& a, const std::vector<Eigen::Vector3d>& b)
		{
			if (a.size() != b.size())
				return false;
			for (size_t i = 0; i < a.size(); ++i)
				if (a[i] != b[i])
					return false;
			return true;
		}
	}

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
		Geometry::AlignedBox box;
		for (const auto& p : m_points)
			box.extend(p);
		return box;
	}

	bool PointCloud::operator==(const PointCloud& other) const
	{
		return name() == other.name() && m_width == other.m_width && m_height == other.m_height && sameList(m_points, other.m_points) &&
			sameList(m_normals, other.m_normals) && sameList(m_colors, other.m_colors);
	}

	void PointCloud::clear()
	{
		m_points.clear();
		m_normals.clear();
		m_colors.clear();
	}

	Eigen::Vector3d PointCloud::point(int index) const
	{
		if (index < 0 || index >= size())
			return Eigen::Vector3d::Zero();
		return m_points[static_cast<size_t>(index)];
	}

	bool PointCloud::setPoint(int index, const Eigen::Vector3d& point)
	{
		if (index < 0 || index >= size())
			return false;
		m_points[static_cast<size_t>(index)] = point;
		return true;
	}

	void PointCloud::setDimensions(int width, int height)
	{
		m_width = std::max(width, 0);
		m_height = std::max(height, 0);
	}

	bool PointCloud::isOrganized() const
	{
		return m_width > 0 && m_height > 0 && static_cast<long long>(m_width) * m_height == static_cast<long long>(m_points.size());
	}

	void PointCloud::transformPointCloud(const Eigen::Matrix4d& transformation)
	{
		const Eigen::Matrix3d linear = transformation.block<3, 3>(0, 0);
		const Eigen::Vector3d translation = transformation.block<3, 1>(0, 3);
		const Eigen::RowVector3d projective = transformation.block<1, 3>(3, 0);
		const double w = transformation(3, 3);
		const bool affine = projective.isZero(0.0) && w == 1.0;
		for (auto& p : m_points)
		{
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
			n = (length > 0.0 && std::isfinite(length)) ? Eigen::Vector3d(mapped / length) : Eigen::Vector3d::Zero();
		}
	}
}
