#include "host/gui/GlMesh.h"

#include "host/geometry/Mesh.h"
#include "host/gui/ImageView3D.h"

#include <algorithm>

namespace Quellmar
{
	namespace
	{
		int channel(double value) { return std::clamp(static_cast<int>(value * 255.0 + 0.5), 0, 255); }
	}

	GlMesh::GlMesh() = default;

	GlMesh::~GlMesh() = default;

	void GlMesh::setLighting(bool enabled, bool flatShading)
	{
		m_lighting = enabled;
		m_flatShading = flatShading;
	}

	void GlMesh::setRenderMode(RenderMode3d mode)
	{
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
		style.color = QColor(channel(m_color.x()), channel(m_color.y()), channel(m_color.z()));
		style.lighting = m_lighting;
		style.flatShading = m_flatShading;
		if (m_customWireframeColor)
			style.edgeColor = QColor(channel(m_wireframeColor.x()), channel(m_wireframeColor.y()), channel(m_wireframeColor.z()),
				channel(m_wireframeColor.w()));
		view3d->paintMesh(painter, *m_mesh, m_mesh->matrix(), style);
	}

	Geometry::AlignedBox GlMesh::bounds() const { return m_mesh ? ImageView3D::worldBounds(*m_mesh) : Geometry::AlignedBox(); }
}
