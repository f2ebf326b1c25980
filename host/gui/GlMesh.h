#pragma once

#include "host/geometry/RenderMode3d.h"
#include "host/gui/ViewObject.h"

#include <Eigen/Core>

namespace Quellmar
{
	class Mesh;

	/// A mesh drawn as an object of a 3D view (`GlView::addObject`), with its own look: render
	/// mode, colour and lighting. The mesh is not owned; whoever sets it keeps it alive while it
	/// is set, and sets null before releasing it. A hidden object, or one without a mesh, draws
	/// nothing and reads nothing. Other views than 3D views draw nothing for it. GUI thread.
	class GlMesh : public GUI::ViewObject
	{
	public:
		using RenderMode3d = Geometry::RenderMode3d;

		GlMesh();
		~GlMesh() override;
		GlMesh(const GlMesh&) = delete;
		GlMesh& operator=(const GlMesh&) = delete;

		/// The mesh to draw, placed by its own matrix; null draws nothing.
		void setMesh(const Mesh* mesh) { m_mesh = mesh; }
		const Mesh* mesh() const { return m_mesh; }

		/// Shading by the light. With `flatShading` off, faces are shaded by their vertex normals
		/// where the mesh has them, else by their plane.
		void setLighting(bool enabled, bool flatShading);
		bool lighting() const { return m_lighting; }
		bool flatShading() const { return m_flatShading; }

		/// Surface, surface and wireframe, wireframe, or the intersection with a slice plane
		/// (3D views have none: nothing is drawn). Values outside 0 to 3 are ignored.
		void setRenderMode(RenderMode3d mode);
		RenderMode3d renderMode() const { return m_renderMode; }

		/// Colour of the surface, red, green and blue from 0 to 1 (clamped when drawn); used
		/// where the mesh has no vertex colours.
		void setColor(const Eigen::Vector3d& color) { m_color = color; }
		const Eigen::Vector3d& color() const { return m_color; }

		/// Whether the edges are drawn in `wireframeColor` instead of a shade of the surface.
		void setCustomWireframeColor(bool enabled) { m_customWireframeColor = enabled; }
		bool customWireframeColor() const { return m_customWireframeColor; }
		/// Edge colour (red, green, blue, alpha from 0 to 1, clamped), used only while
		/// `customWireframeColor` is on.
		void setWireframeColor(const Eigen::Vector4f& color) { m_wireframeColor = color; }
		const Eigen::Vector4f& wireframeColor() const { return m_wireframeColor; }

		void paint(QPainter& painter, const GUI::View& view) const override;
		/// The mesh's box in world coordinates; empty without a mesh.
		Geometry::AlignedBox bounds() const override;

	private:
		const Mesh* m_mesh = nullptr;
		bool m_lighting = true;
		bool m_flatShading = true;
		RenderMode3d m_renderMode = Geometry::Surface;
		Eigen::Vector3d m_color = Eigen::Vector3d(200.0, 170.0, 120.0) / 255.0;
		bool m_customWireframeColor = false;
		Eigen::Vector4f m_wireframeColor = Eigen::Vector4f(0.0f, 0.0f, 0.0f, 1.0f);
	};
}
