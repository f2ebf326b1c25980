/*
 * Draws each pose as three coloured axis lines with its name beside the origin, in 3D views only,
 * and reports a box around them for the view. Both read the same pose list and axis length.
 */
#include "host/gui/PoseObject.h"

#include "host/gui/ImageView3D.h"

#include <Eigen/Geometry>

#include <QPainter>

namespace Quellmar::GUI
{
	PoseObject::PoseObject(double axisLength)
		: m_axisLength(axisLength)
	{
	}

	void PoseObject::paint(QPainter& painter, const View& view) const
	{
		const auto* view3d = dynamic_cast<const ImageView3D*>(&view);
		if (!view3d)
			return;
		const QColor colors[3] = {QColor(255, 80, 80), QColor(80, 235, 80), QColor(90, 140, 255)};
		for (const Pose& pose : m_poses)
		{
			const Eigen::Vector3d origin = pose.matrix.block<3, 1>(0, 3);
			const QPointF o = view3d->project(origin);
			for (int axis = 0; axis < 3; ++axis)
			{
				const Eigen::Vector3d tip = (pose.matrix * (Eigen::Vector3d::Unit(axis) * m_axisLength).homogeneous()).hnormalized();
				painter.setPen(QPen(colors[axis], 2.5));
				painter.drawLine(o, view3d->project(tip));
			}
			painter.setPen(QColor(240, 240, 240));
			painter.drawText(o + QPointF(6, -6), QString::fromStdString(pose.name));
		}
	}

	Geometry::AlignedBox PoseObject::bounds() const
	{
		Geometry::AlignedBox box;
		for (const Pose& pose : m_poses)
		{
			const Eigen::Vector3d origin = pose.matrix.block<3, 1>(0, 3);
			// A cube around the origin covers the axes under any rotation, provided the matrix
			// does not scale. Origin x = 10 with length 20 spans -10 to 30.
			box.extend(origin - Eigen::Vector3d::Constant(m_axisLength));
			box.extend(origin + Eigen::Vector3d::Constant(m_axisLength));
		}
		return box;
	}
}
