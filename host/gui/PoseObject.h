#pragma once

#include "host/gui/ViewObject.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Quellmar::GUI
{
	/// A set of named poses (4x4 matrices mapping the pose's frame to world coordinates), drawn
	/// by 3D views as coordinate triads with their names: how tracking poses are shown.
	/// Other views draw nothing for it.
	class PoseObject : public ViewObject
	{
	public:
		struct Pose
		{
			std::string name;
			Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
		};

		/// `axisLength` is the length of the drawn axes in world units.
		explicit PoseObject(double axisLength = 20.0);

		void setPoses(std::vector<Pose> poses) { m_poses = std::move(poses); }
		const std::vector<Pose>& poses() const { return m_poses; }
		double axisLength() const { return m_axisLength; }
		void setAxisLength(double length) { m_axisLength = length; }

		void paint(QPainter& painter, const View& view) const override;
		Geometry::AlignedBox bounds() const override;

	private:
		std::vector<Pose> m_poses;
		double m_axisLength;
	};
}
