#pragma once

#include "host/core/AlignedBox.h"
#include "host/gui/GlView.h"
#include "host/gui/View.h"

#include <Eigen/Core>

#include <QColor>
#include <QPointF>

#include <map>
#include <memory>

namespace Quellmar
{
	class DisplayOptions3d;
	class Mesh;
	class PointCloud;

	/// The host's 3D view: draws meshes (flat-shaded triangles with their edges), point clouds
	/// (dots) and the view's objects (tracking poses, ...) with a simple perspective projection,
	/// plus the world axes at the origin, and the volumes of its volume renderer (`glView`): each
	/// as the three orthogonal middle slices of its focused image, placed by spacing and matrix. The camera looks at the centre of everything shown, the origin included;
	/// dragging with the mouse turns it, the wheel zooms.
	class ImageView3D : public GUI::View
	{
		Q_OBJECT

	public:
		explicit ImageView3D(QWidget* parent = nullptr);
		~ImageView3D() override;

		Type type() const override { return Type3D; }
		/// Meshes and point clouds.
		bool canShow(const Data* data) const override;

		/// A `GlVolumeView` (type 2).
		GlView* glView() override { return &m_glView; }
		GlVolumeView& volumeView() { return m_glView; }

		/// The view's own 3D display options for a data object, or null (the data object's own
		/// options apply then).
		DisplayOptions3d* displayOptions(const Data* data) const;
		void setDisplayOptions(const Data* data, std::unique_ptr<DisplayOptions3d> options);

		/// The view position of a world point under the current camera.
		QPointF project(const Eigen::Vector3d& world) const;
		/// The depth of a world point along the viewing direction (larger is farther).
		double depth(const Eigen::Vector3d& world) const;
		/// The on-screen length of a world distance at the scene centre.
		double scale() const;

		/// Camera angles in degrees and zoom factor (1: everything fits).
		void setCamera(double yawDegrees, double pitchDegrees, double zoom = 1.0);
		double yaw() const { return m_yaw; }
		double pitch() const { return m_pitch; }
		double zoom() const { return m_zoom; }

		/// The box around everything shown (visible data in world coordinates and the objects).
		Geometry::AlignedBox sceneBounds() const;

		/// The box of a data object's own bounds placed by its matrix, in world coordinates.
		static Geometry::AlignedBox worldBounds(const Data& data);

		/// How `paintMesh` draws a mesh. The defaults are the look of a mesh shown as data.
		struct MeshStyle
		{
			/// 0 filled triangles with faint edges, 1 filled with clear edges, 2 edges only,
			/// 3 the intersection with a slice plane, which this view has not (nothing drawn).
			int renderMode = 0;
			/// Colour of meshes without vertex colours (and of all when `vertexColors` is off).
			QColor color = QColor(200, 170, 120);
			/// Faces take the colour of their first vertex when the mesh has vertex colours.
			bool vertexColors = true;
			/// Shade faces by their angle to the light; off: every face in its plain colour.
			bool lighting = true;
			/// Shade by the face's plane; off: by the mean of its vertex normals when the mesh
			/// has them.
			bool flatShading = true;
			/// Colour of the edges; invalid: a darker shade of the face colour.
			QColor edgeColor;
		};
		/// Draws a mesh placed by `matrix` (local to world) with the current camera; used for
		/// visible meshes and by mesh view objects. Call only from within a paint of this view.
		void paintMesh(QPainter& painter, const Mesh& mesh, const Eigen::Matrix4d& matrix, const MeshStyle& style) const;

		/// How `paintPointCloud` draws a point cloud.
		struct PointStyle
		{
			/// Colour of clouds without per-point colours (and of all when `pointColors` is off).
			QColor color = QColor(90, 220, 255);
			/// Points take their own colours when the cloud has one per point.
			bool pointColors = true;
			/// Dot diameter in pixels (at least 1 is drawn).
			double diameter = 4.0;
		};
		/// Draws a point cloud placed by `matrix` as dots; see `paintMesh`.
		void paintPointCloud(QPainter& painter, const PointCloud& cloud, const Eigen::Matrix4d& matrix, const PointStyle& style) const;

	protected:
		void paintView(QPainter& painter) override;
		void mousePressEvent(QMouseEvent* event) override;
		void mouseMoveEvent(QMouseEvent* event) override;
		void wheelEvent(QWheelEvent* event) override;

	private:
		void paintVolumes(QPainter& painter) const;
		void updateFrame() const;
		Eigen::Vector3d toCamera(const Eigen::Vector3d& world) const;

		double m_yaw = 35.0;
		double m_pitch = 25.0;
		double m_zoom = 1.0;
		QPointF m_lastMouse;
		// Frame of the current paint (recomputed from the scene before each paint).
		mutable Eigen::Vector3d m_center = Eigen::Vector3d::Zero();
		mutable double m_radius = 1.0;
		GlVolumeView m_glView{*this};
		std::map<const Data*, std::unique_ptr<DisplayOptions3d>> m_viewOptions;
	};
}
