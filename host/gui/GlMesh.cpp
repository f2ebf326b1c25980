/*
 * Turns the object's look settings into an ImageView3D mesh style and passes it on with the mesh
 * and the mesh's matrix; the view does the drawing. Settings are read at paint time, so a setter
 * takes effect with the next paint.
 */
#include "host/gui/GlMesh.h"

#include "host/geometry/Mesh.h"
#include "host/gui/ImageView3D.h"

#include <algorithm>

namespace Quellmar
{
	GlMesh::GlMesh() = default;

	GlMesh::~GlMesh() = default;

	void GlMesh::setLighting(bool enabled, bool flatShading)
	{
		m_lighting = enabled;
		m_flatShading = flatShading;
	}

	void GlMesh::setRenderMode(RenderMode3d mode)
	{
		// Compares against the first and last enumerators, so a number cast to the enum cannot
		// leave an unknown mode behind.
		if (mode >= Geometry::Surface && mode <= Geometry::Intersection)
			m_renderMode = mode;
	}

	void GlMesh::paint(QPainter& painter, const GUI::View& view) const
	{
		const auto* view3d = dynamic_cast<const ImageView3D*>(&view);
		if (!view3d || !m_mesh)
			return;
		ImageView3D::MeshStyle style;
		style.renderMode = m_renderMode;
		style.color = QColor(GUI::colorChannelByte(m_color.x()), GUI::colorChannelByte(m_color.y()), GUI::colorChannelByte(m_color.z()));
		style.lighting = m_lighting;
		style.flatShading = m_flatShading;
		// Otherwise edgeColor keeps the default of the style.
		if (m_customWireframeColor)
			style.edgeColor = QColor(GUI::colorChannelByte(m_wireframeColor.x()), GUI::colorChannelByte(m_wireframeColor.y()), GUI::colorChannelByte(m_wireframeColor.z()),
				GUI::colorChannelByte(m_wireframeColor.w()));
		view3d->paintMesh(painter, *m_mesh, m_mesh->matrix(), style);
	}

	Geometry::AlignedBox GlMesh::bounds() const { return m_mesh ? ImageView3D::worldBounds(*m_mesh) : Geometry::AlignedBox(); }
}
