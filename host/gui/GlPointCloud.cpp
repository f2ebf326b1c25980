/*
 * Turns colour, material mode and dot size into an ImageView3D point style and lets the view draw
 * the cloud with the cloud's own matrix. The colour is passed in both material modes, since it
 * also serves clouds without colours of their own.
 */
#include "host/gui/GlPointCloud.h"

#include "host/geometry/PointCloud.h"
#include "host/gui/ImageView3D.h"

#include <algorithm>
#include <cmath>

namespace Quellmar
{
	GlPointCloud::GlPointCloud(const PointCloud* cloud, bool uniformColor)
		: m_cloud(cloud)
		, m_materialMode(uniformColor ? UniformColor : PointColors)
	{
	}

	GlPointCloud::~GlPointCloud() = default;

	void GlPointCloud::setMaterialMode(int mode)
	{
		if (mode == PointColors || mode == UniformColor)
			m_materialMode = mode;
	}

	void GlPointCloud::paint(QPainter& painter, const GUI::View& view) const
	{
		const auto* view3d = dynamic_cast<const ImageView3D*>(&view);
		if (!view3d || !m_cloud)
			return;
		ImageView3D::PointStyle style;
		style.color = QColor(GUI::colorChannelByte(m_color.x()), GUI::colorChannelByte(m_color.y()), GUI::colorChannelByte(m_color.z()));
		style.pointColors = m_materialMode == PointColors;
		// Only non-finite sizes are replaced here; a finite size below 1 is handed to the view as
		// it is.
		style.diameter = std::isfinite(m_pointSize) ? static_cast<double>(m_pointSize) : 1.0;
		view3d->paintPointCloud(painter, *m_cloud, m_cloud->matrix(), style);
	}

	Geometry::AlignedBox GlPointCloud::bounds() const
	{
		return m_cloud ? ImageView3D::worldBounds(*m_cloud) : Geometry::AlignedBox();
	}
}
