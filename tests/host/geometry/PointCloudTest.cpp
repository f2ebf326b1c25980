/*
 * Checks point clouds through values worked out by hand: construction and out-of-range access,
 * deep copies, and transformation by a 4 x 4 matrix. The transform cases carry most of the
 * reasoning, because points and normals follow different rules: points take the whole matrix,
 * while normals ignore translation, stay perpendicular to the surface and keep unit length.
 */
#include "host/geometry/Math.h"
#include "host/geometry/PointCloud.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Quellmar;

TEST(PointCloud, ConstructionAndAccess)
{
	PointCloud empty(0, 0, "");
	EXPECT_EQ(empty.kind(), Data::Kind::PointCloud);
	EXPECT_EQ(empty.matrixConvention(), 1);
	EXPECT_EQ(empty.size(), 0);
	EXPECT_TRUE(empty.isEmpty());
	EXPECT_FALSE(empty.hasNormals());
	EXPECT_FALSE(empty.hasColors());
	EXPECT_FALSE(empty.isOrganized());
	EXPECT_TRUE(empty.bounds().isEmpty());

	PointCloud cloud({{0, 0, 0}, {1, 2, 3}, {-1, 0, 4}, {2, 2, 2}}, 2, 2, "cloud");
	EXPECT_EQ(cloud.name(), "cloud");
	EXPECT_EQ(cloud.size(), 4);
	EXPECT_TRUE(cloud.isOrganized());
	EXPECT_EQ(cloud.point(1), Eigen::Vector3d(1, 2, 3));
	// With four points the valid indices are 0 to 3. Reading index 4 yields zero and writing to it
	// is refused, so neither access grows the cloud.
	EXPECT_EQ(cloud.point(4), Eigen::Vector3d::Zero());
	EXPECT_FALSE(cloud.setPoint(4, {1, 1, 1}));
	EXPECT_EQ(cloud.bounds().lower(), Eigen::Vector3d(-1, 0, 0));
	EXPECT_EQ(cloud.bounds().upper(), Eigen::Vector3d(2, 2, 4));
	// A fifth point no longer fits the 2 x 2 grid, so the cloud stops being organized.
	cloud.addPoint({0, 0, 0});
	EXPECT_FALSE(cloud.isOrganized());
	// A negative width becomes 0, while the height is kept even though 0 x 5 does not match the
	// five points.
	cloud.setDimensions(-3, 5);
	EXPECT_EQ(cloud.width(), 0);
	EXPECT_EQ(cloud.height(), 5);

	// attribute lists are independent of the point count
	cloud.setNormals({{0, 0, 1}});
	cloud.setColors({{1, 0, 0}, {0, 1, 0}});
	EXPECT_TRUE(cloud.hasNormals());
	EXPECT_EQ(cloud.colors().size(), 2u);
	cloud.setColors({});
	EXPECT_FALSE(cloud.hasColors());
	cloud.clear();
	EXPECT_TRUE(cloud.isEmpty());
	EXPECT_FALSE(cloud.hasNormals());
	EXPECT_EQ(cloud.name(), "cloud");
}

TEST(PointCloud, CopyIsDeep)
{
	PointCloud cloud({{1, 2, 3}, {4, 5, 6}}, 0, 0, "source");
	cloud.setNormals({{0, 0, 1}, {0, 1, 0}});
	cloud.setColors({{1, 0, 0}, {0, 0, 1}});
	PointCloud copy(cloud);
	EXPECT_EQ(copy, cloud);
	copy.setPoint(0, {0, 0, 0});
	copy.setColors({});
	EXPECT_NE(copy, cloud);
	EXPECT_EQ(cloud.point(0), Eigen::Vector3d(1, 2, 3));
	EXPECT_TRUE(cloud.hasColors());

	PointCloud assigned;
	assigned = cloud;
	EXPECT_EQ(assigned, cloud);
	EXPECT_EQ(assigned.name(), "source");
}

TEST(PointCloud, TransformMovesPointsAndTurnsNormals)
{
	PointCloud cloud({{1, 0, 0}, {0, 2, 0}});
	cloud.setNormals({{1, 0, 0}, {0, 0, 0}});
	// The rightmost factor acts first: (1, 0, 0) turns to (0, 1, 0) and then moves to (10, 1, 0).
	// The axis has length 5, yet the turn is a plain quarter, so the axis length must not scale
	// anything.
	const Eigen::Matrix4d m = Math::translationMatrix({10, 0, 0}) * Math::rotationMatrix({0, 0, 5}, M_PI / 2);
	cloud.transformPointCloud(m);
	EXPECT_TRUE(cloud.point(0).isApprox(Eigen::Vector3d(10, 1, 0)));
	EXPECT_TRUE(cloud.point(1).isApprox(Eigen::Vector3d(8, 0, 0)));
	EXPECT_TRUE(cloud.normals()[0].isApprox(Eigen::Vector3d(0, 1, 0)));
	// A zero normal has no direction and must stay zero; dividing by its length would give NaN.
	EXPECT_EQ(cloud.normals()[1], Eigen::Vector3d::Zero());

	// a non-uniform scale keeps normals perpendicular to the surface, and unit length
	PointCloud plane({{1, -1, 0}});
	plane.setNormals({Eigen::Vector3d(1, 1, 0).normalized()});   // normal of the line x + y = 0
	Eigen::Matrix4d scale = Eigen::Matrix4d::Identity();
	scale(0, 0) = 2;
	plane.transformPointCloud(scale);
	const Eigen::Vector3d along = Eigen::Vector3d(2, -1, 0);   // the scaled line direction
	// Scaling x by 2 takes the normal's direction to (0.5, 1, 0), whose dot product with (2, -1,
	// 0) is 1 - 1 = 0. Multiplying by the matrix itself would give (2, 1, 0) and a dot product of
	// 3.
	EXPECT_NEAR(plane.normals()[0].dot(along), 0.0, 1e-12);
	EXPECT_NEAR(plane.normals()[0].norm(), 1.0, 1e-12);

	// a pure translation leaves normals exactly as they were
	PointCloud moved({{0, 0, 0}});
	moved.setNormals({{0, 0.6, 0.8}});
	moved.transformPointCloud(Math::translationMatrix({1, 2, 3}));
	// The comparison is exact, so even the rounding of a needless renormalisation would show.
	EXPECT_EQ(moved.normals()[0], Eigen::Vector3d(0, 0.6, 0.8));
	EXPECT_EQ(moved.point(0), Eigen::Vector3d(1, 2, 3));
}
