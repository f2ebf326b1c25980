/*
 * Builds spheres and checks them vertex by vertex and face by face, then moves one by a rigid
 * matrix and puts it through the same geometric checks around its new centre. Refused input is
 * checked by the return value and by the number of log entries, so a capture has to be alive
 * before the refused call. The last test compares the matrix helpers with results known by hand or
 * computed by Eigen.
 */
#include "host/geometry/Math.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/MeshCreator.h"
#include "host/geometry/MeshProcessing.h"

#include "support/LogCapture.h"

#include <Eigen/LU>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Quellmar;

namespace
{
	/// Every vertex on the sphere, every normal the outward unit radius, every face outward.
	void expectSphere(const Mesh& mesh, double radius, const Eigen::Vector3d& center = Eigen::Vector3d::Zero())
	{
		// Without these guards an empty mesh would pass, since neither loop below would run.
		ASSERT_GT(mesh.numberOfVertices(), 0);
		ASSERT_GT(mesh.numberOfFaces(), 0);
		ASSERT_TRUE(mesh.hasVertexNormals());
		for (int v = 0; v < mesh.numberOfVertices(); ++v)
		{
			const Eigen::Vector3d r = mesh.vertex(v) - center;
			// The tolerance scales with the radius: 1e-8 for radius 10.
			EXPECT_NEAR(r.norm(), radius, 1e-9 * radius) << v;
			EXPECT_TRUE(mesh.vertexNormal(v).isApprox(r / radius, 1e-9)) << v;
		}
		for (int f = 0; f < mesh.numberOfFaces(); ++f)
		{
			const Eigen::Vector3i face = mesh.faceVertices(f);
			const Eigen::Vector3d centroid = (mesh.vertex(face[0]) + mesh.vertex(face[1]) + mesh.vertex(face[2])) / 3.0 - center;
			// Seen from the centre, the centroid of an outward face lies on the side its normal
			// points to; a reversed winding makes the product negative.
			EXPECT_GT(mesh.faceNormal(f).dot(centroid), 0.0) << f;
		}
	}
}

TEST(MeshCreator, SphereIsClosedWithOutwardNormals)
{
	auto mesh = MeshCreator::createSphere(10.0, 32, false);
	ASSERT_TRUE(mesh);
	expectSphere(*mesh, 10.0);
	// The tolerance is relative to the vector's length: about 17.3 * 0.01 = 0.17 here, room for a
	// tessellation without a vertex at each extreme.
	EXPECT_TRUE(mesh->bounds().lower().isApprox(Eigen::Vector3d(-10, -10, -10), 1e-2));
	EXPECT_TRUE(mesh->bounds().upper().isApprox(Eigen::Vector3d(10, 10, 10), 1e-2));

	// closed: every edge is shared by exactly two faces, in opposite directions
	std::map<std::pair<int, int>, int> edges;
	// A face (0, 1, 2) enters the directed edges 0-1, 1-2 and 2-0.
	for (const auto& f : mesh->faces())
		for (int c = 0; c < 3; ++c)
			++edges[{f[c], f[(c + 1) % 3]}];
	for (const auto& [edge, count] : edges)
	{
		EXPECT_EQ(count, 1);
		EXPECT_EQ(edges.count({edge.second, edge.first}), 1u);
	}

	// the computed normals agree with the given ones
	Mesh recomputed(*mesh);
	// Computed on a copy, so that the given normals remain for the comparison; 0.99 allows about 8
	// degrees between them.
	recomputed.computeVertexNormals(Mesh::AngleAndArea);
	for (int v = 0; v < mesh->numberOfVertices(); ++v)
		EXPECT_GT(recomputed.vertexNormal(v).dot(mesh->vertexNormal(v)), 0.99);
}

TEST(MeshCreator, FlatShadedSphereAndResolutionLimits)
{
	auto flat = MeshCreator::createSphere(2.0, 8, true);
	ASSERT_TRUE(flat);
	// Neighbouring faces have different normals, so flat shading can share no vertex between them.
	EXPECT_EQ(flat->numberOfVertices(), 3 * flat->numberOfFaces());
	for (int f = 0; f < flat->numberOfFaces(); ++f)
		for (int c = 0; c < 3; ++c)
			EXPECT_TRUE(flat->vertexNormal(flat->faceVertices(f)[c]).isApprox(flat->faceNormal(f)));

	// A resolution below any usable value must still give a valid sphere, not null.
	auto coarse = MeshCreator::createSphere(1.0, -5, false);
	ASSERT_TRUE(coarse);
	expectSphere(*coarse, 1.0);
}

TEST(MeshCreator, InvalidRadiusGivesNull)
{
	// NaN fails every comparison and infinity is greater than zero, so a plain test for a positive
	// radius does not cover all four.
	for (double radius : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
	{
		Quellmar::Test::LogCapture cap;
		EXPECT_FALSE(MeshCreator::createSphere(radius, 16));
		EXPECT_EQ(cap.atLeast(Log::Error).size(), 1u);
	}
}

TEST(MeshProcessing, BurnInTransformation)
{
	auto mesh = MeshCreator::createSphere(3.0, 12, false);
	ASSERT_TRUE(mesh);
	// A direction must be turned but not shifted, which this half-edge normal shows below.
	mesh->setHalfedgeNormal(mesh->faceVertices(0)[0], 0, {1, 0, 0});
	// The rotation acts first, about the origin where the sphere is centred, so the centre ends
	// exactly at the translation (5, -2, 1).
	const Eigen::Matrix4d m = Math::translationMatrix({5, -2, 1}) * Math::rotationMatrix({1, 1, 0}, 0.7);
	ASSERT_TRUE(MeshProcessing::Misc::burnInTransformation(mesh.get(), m));
	expectSphere(*mesh, 3.0, Eigen::Vector3d(5, -2, 1));
	EXPECT_EQ(mesh->matrix(), Eigen::Matrix4d::Identity());
	const Eigen::Vector3d turned = m.block<3, 3>(0, 0) * Eigen::Vector3d(1, 0, 0);
	EXPECT_TRUE(mesh->halfedgeNormal(mesh->faceVertices(0)[0], 0).isApprox(turned));

	// steps accumulate
	Mesh moved(*mesh);
	// Each step adds 1 to x: the centre goes from 5 to 7.
	MeshProcessing::Misc::burnInTransformation(moved, Math::translationMatrix({1, 0, 0}));
	MeshProcessing::Misc::burnInTransformation(moved, Math::translationMatrix({1, 0, 0}));
	expectSphere(moved, 3.0, Eigen::Vector3d(7, -2, 1));

	Quellmar::Test::LogCapture cap;
	EXPECT_FALSE(MeshProcessing::Misc::burnInTransformation(nullptr, m));
	Eigen::Matrix4d bad = Eigen::Matrix4d::Identity();
	bad(0, 3) = std::numeric_limits<double>::quiet_NaN();
	// Kept to show that a refused matrix leaves the mesh unchanged.
	const Mesh before(moved);
	EXPECT_FALSE(MeshProcessing::Misc::burnInTransformation(moved, bad));
	EXPECT_EQ(moved, before);
	// One entry for the null mesh and one for the NaN matrix.
	EXPECT_EQ(cap.atLeast(Log::Warning).size(), 2u);
}

TEST(MathHelpers, TranslationAndRotation)
{
	const Eigen::Matrix4d t = Math::translationMatrix({1, 2, 3});
	EXPECT_EQ(Eigen::Matrix3d(t.topLeftCorner(3, 3)), Eigen::Matrix3d::Identity());
	EXPECT_EQ(Eigen::Vector4d(t.col(3)), Eigen::Vector4d(1, 2, 3, 1));
	EXPECT_EQ(Eigen::Vector4d(t.row(3)), Eigen::Vector4d(0, 0, 0, 1));

	// the axis is normalised inside: (0, 0, 7) is the z axis
	const Eigen::Matrix4d r = Math::rotationMatrix({0, 0, 7}, M_PI / 2);
	EXPECT_TRUE((r * Eigen::Vector4d(1, 0, 0, 1)).isApprox(Eigen::Vector4d(0, 1, 0, 1)));
	EXPECT_TRUE(Eigen::Matrix3d(r.topLeftCorner(3, 3)).isUnitary());
	EXPECT_EQ(Eigen::Vector4d(r.col(3)), Eigen::Vector4d(0, 0, 0, 1));
	const Eigen::Matrix4d rx = Math::rotationMatrix({-2, 0, 0}, 0.3);
	// (-2, 0, 0) normalises to (-1, 0, 0), and turning about the opposite axis equals turning by
	// the opposite angle.
	EXPECT_TRUE(rx.isApprox(Math::rotationMatrix({1, 0, 0}, -0.3)));

	// An axis without a direction cannot be normalised; the expected result is no rotation, not a
	// matrix of NaN.
	EXPECT_EQ(Math::rotationMatrix({0, 0, 0}, 1.0), Eigen::Matrix4d::Identity());
	EXPECT_EQ(Math::rotationMatrix({std::numeric_limits<double>::quiet_NaN(), 0, 0}, 1.0), Eigen::Matrix4d::Identity());

	// normal matrix: inverse transpose, or the cofactor matrix when singular
	Eigen::Matrix3d a;
	a << 2, 1, 0, 0, 3, 0, 1, 0, 1;
	EXPECT_TRUE(Math::normalMatrix(a).isApprox(Eigen::Matrix3d(a.inverse().transpose())));
	Eigen::Matrix3d flat = Eigen::Matrix3d::Identity();
	flat(2, 2) = 0;
	// For diag(1, 1, 0) no inverse exists, but the cofactor matrix is diag(0, 0, 1), which keeps
	// the normal of the flattened plane.
	EXPECT_TRUE((Math::normalMatrix(flat) * Eigen::Vector3d(0, 0, 1)).isApprox(Eigen::Vector3d(0, 0, 1)));
}
