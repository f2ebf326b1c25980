/*
 * Builds 4x4 transforms for column vectors, with the translation in the last column, and the 3x3
 * matrix that carries normals through a linear map.
 */
#include "host/geometry/Math.h"

#include <Eigen/Geometry>

#include <cmath>

namespace Quellmar::Math
{
	Eigen::Matrix4d translationMatrix(const Eigen::Vector3d& translation)
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.block<3, 1>(0, 3) = translation;
		return m;
	}

	Eigen::Matrix4d rotationMatrix(const Eigen::Vector3d& axis, double angle)
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		const double length = axis.norm();
		// The negated comparison is also true for a NaN length.
		if (!(length > 0.0) || !std::isfinite(length))
			return m;
		m.block<3, 3>(0, 0) = Eigen::AngleAxisd(angle, axis / length).toRotationMatrix();
		return m;
	}

	Eigen::Matrix3d normalMatrix(const Eigen::Matrix3d& linear)
	{
		// cofactor matrix C with C(i, j) = (-1)^(i+j) * minor(i, j); equals det * inverse transpose
		Eigen::Matrix3d cofactor;
		for (int i = 0; i < 3; ++i)
		{
			for (int j = 0; j < 3; ++j)
			{
				// The cyclic indices already contain the sign: i = 0, j = 1 picks rows 1, 2 and
				// columns 2, 0, which gives the negated minor.
				const int r0 = (i + 1) % 3, r1 = (i + 2) % 3;
				const int c0 = (j + 1) % 3, c1 = (j + 2) % 3;
				cofactor(i, j) = linear(r0, c0) * linear(r1, c1) - linear(r0, c1) * linear(r1, c0);
			}
		}
		const double det = linear.row(0).dot(cofactor.row(0));
		if (det != 0.0 && std::isfinite(det))
			return cofactor / det;
		return cofactor;
	}
}
