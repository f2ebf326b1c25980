#pragma once

#include <Eigen/Core>

namespace Quellmar::Math
{
	/// The 4x4 homogeneous matrix that translates by `translation`.
	Eigen::Matrix4d translationMatrix(const Eigen::Vector3d& translation);

	/// The 4x4 homogeneous matrix that rotates by `angle` radians (right-handed) about `axis`.
	/// The axis need not be normalised; a zero or non-finite axis gives the identity.
	Eigen::Matrix4d rotationMatrix(const Eigen::Vector3d& axis, double angle);

	/// The 3x3 matrix that maps normals along with points mapped by the linear part `linear`:
	/// the inverse transpose, or for a singular `linear` its cofactor matrix (which still maps
	/// the normals of the surviving directions). The results need re-normalising.
	Eigen::Matrix3d normalMatrix(const Eigen::Matrix3d& linear);
}
