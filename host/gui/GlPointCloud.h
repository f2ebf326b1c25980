#pragma once

#include "host/gui/ViewObject.h"

#include <Eigen/Core>

namespace Quellmar
{
	class PointCloud;

	/// A point cloud drawn as dots, as an object of a 3D view (`GlView::addObject`). The cloud
	/// is not owned; whoever sets it keeps it alive while it is set, and sets null before
	/// releasing it. A hidden object, or one without a cloud, draws nothing and reads nothing.
	/// Other views than 3D views draw nothing for it. GUI thread.
	class GlPointCloud : public GUI::ViewObject
	{
	public:
		/// Where the dots take their colour from.
		enum MaterialMode
		{
			PointColors = 0,   ///< the cloud's own colours when it has one per point, else `color`
			UniformColor = 1   ///< always `color`
		};

		/// `cloud` may be null. With `uniformColor` set the material mode starts at `UniformColor`.
		explicit GlPointCloud(const PointCloud* cloud = nullptr, bool uniformColor = false);
		~GlPointCloud() override;
		GlPointCloud(const GlPointCloud&) = delete;
		GlPointCloud& operator=(const GlPointCloud&) = delete;

		/// The cloud to draw, placed by its own matrix; null draws nothing.
		void setPointCloud(const PointCloud* cloud) { m_cloud = cloud; }
		const PointCloud* pointCloud() const { return m_cloud; }

		/// 0 (`PointColors`) or 1 (`UniformColor`); other values are ignored.
		void setMaterialMode(int mode);
		int materialMode() const { return m_materialMode; }

		/// Red, green and blue from 0 to 1 (clamped when drawn).
		void setColor(const Eigen::Vector3d& color) { m_color = color; }
		const Eigen::Vector3d& color() const { return m_color; }

		/// Dot diameter in pixels; values below 1 (and non-finite ones) draw 1-pixel dots.
		void setPointSize(float size) { m_pointSize = size; }
		float pointSize() const { return m_pointSize; }

		void paint(QPainter& painter, const GUI::View& view) const override;
		/// The cloud's box in world coordinates; empty without a cloud.
		Geometry::AlignedBox bounds() const override;

	private:
		const PointCloud* m_cloud = nullptr;
		int m_materialMode = PointColors;
		Eigen::Vector3d m_color = Eigen::Vector3d(90.0, 220.0, 255.0) / 255.0;
		float m_pointSize = 4.0f;
	};
}
