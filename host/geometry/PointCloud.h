#pragma once

#include "host/core/Data.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Quellmar
{
	/// A set of 3D points with optional normals and colours (RGB in double precision, 0 to 1).
	///
	/// The normal and colour lists are independent of the point list: a producer may hand over
	/// lists of any length, and consumers pair entry i with point i only where both exist.
	/// `hasNormals` and `hasColors` tell whether the lists are non-empty.
	///
	/// A cloud may be organised as a grid of `width` x `height` points in row-major order (as a
	/// depth camera gives them); 0 for both means unorganised. The grid is a description only:
	/// `isOrganized` is true when it matches the number of points.
	///
	/// Copies are deep. Not thread-safe: the owner serialises all use (the name, as for every
	/// data object, may be read from any thread).
	class PointCloud : public Data
	{
	public:
		/// An empty cloud with the given grid description (negative values count as 0).
		explicit PointCloud(int width = 0, int height = 0, const std::string& name = std::string());
		/// A cloud of the given points.
		explicit PointCloud(std::vector<Eigen::Vector3d> points, int width = 0, int height = 0,
							const std::string& name = std::string());
		/// A deep copy: name, modality, matrix, components, points and attributes.
		PointCloud(const PointCloud& other) = default;
		PointCloud& operator=(const PointCloud& other) = default;
		~PointCloud() override;

		Kind kind() const override;
		/// 1: `matrix` maps cloud coordinates to world coordinates.
		int matrixConvention() const override;
		/// The box around all points, in cloud coordinates; empty without points.
		Geometry::AlignedBox bounds() const override;

		/// Same name, grid, points, normals and colours (exact comparison).
		bool operator==(const PointCloud& other) const;
		bool operator!=(const PointCloud& other) const { return !(*this == other); }

		int size() const { return static_cast<int>(m_points.size()); }
		bool isEmpty() const { return m_points.empty(); }
		/// Removes points, normals and colours; name and grid description stay.
		void clear();

		const std::vector<Eigen::Vector3d>& points() const { return m_points; }
		void setPoints(std::vector<Eigen::Vector3d> points) { m_points = std::move(points); }
		/// Zero for an index out of range.
		Eigen::Vector3d point(int index) const;
		/// False (nothing changed) for an index out of range.
		bool setPoint(int index, const Eigen::Vector3d& point);
		void addPoint(const Eigen::Vector3d& point) { m_points.push_back(point); }

		bool hasNormals() const { return !m_normals.empty(); }
		const std::vector<Eigen::Vector3d>& normals() const { return m_normals; }
		/// Replaces the normals; an empty list removes them.
		void setNormals(std::vector<Eigen::Vector3d> normals) { m_normals = std::move(normals); }

		bool hasColors() const { return !m_colors.empty(); }
		const std::vector<Eigen::Vector3d>& colors() const { return m_colors; }
		/// Replaces the colours; an empty list removes them.
		void setColors(std::vector<Eigen::Vector3d> colors) { m_colors = std::move(colors); }

		int width() const { return m_width; }
		int height() const { return m_height; }
		/// Sets the grid description (negative values count as 0).
		void setDimensions(int width, int height);
		/// True when the grid is set and width x height equals the number of points.
		bool isOrganized() const;

		/// Applies a homogeneous 4x4 transformation to every point and, with the matching
		/// normal transformation, to every normal (re-normalised; zero normals stay zero).
		/// The data-to-world matrix is not touched.
		void transformPointCloud(const Eigen::Matrix4d& transformation);

	private:
		std::vector<Eigen::Vector3d> m_points;
		std::vector<Eigen::Vector3d> m_normals;
		std::vector<Eigen::Vector3d> m_colors;
		int m_width = 0;
		int m_height = 0;
	};
}
