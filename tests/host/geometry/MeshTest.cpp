/*
 * Drives a mesh through its public interface, mostly from a square of four vertices and two
 * triangles whose numbering the expected values depend on. Geometry comes first; normals and
 * colours per vertex or per half-edge are lists laid beside it, which must keep matching lengths
 * as vertices and faces are added. Refused changes have to leave the mesh as it was. The last
 * tests export the mesh into single-precision buffers, with vertices either shared between faces
 * or repeated for each corner.
 */
#include "host/geometry/Mesh.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Quellmar;

namespace
{
	/// A unit square in the z = 0 plane made of two counter-clockwise triangles (normal +z).
	Mesh makeSquare(const std::string& name = "square")
	{
		// The vertices run counter-clockwise and the diagonal joins 0 and 2, so these two belong
		// to both faces, while 1 is only in face 0 and 3 only in face 1.
		Mesh mesh(name);
		mesh.addVertex({0, 0, 0});
		mesh.addVertex({1, 0, 0});
		mesh.addVertex({1, 1, 0});
		mesh.addVertex({0, 1, 0});
		EXPECT_EQ(mesh.addTriangle(0, 1, 2), 0);
		EXPECT_EQ(mesh.addTriangle(0, 2, 3), 1);
		return mesh;
	}
}

TEST(Mesh, NewMeshIsEmptyWithKindAndConvention)
{
	Mesh mesh;
	EXPECT_EQ(mesh.kind(), Data::Kind::Mesh);
	EXPECT_EQ(mesh.matrixConvention(), 1);
	EXPECT_EQ(mesh.name(), "");
	EXPECT_EQ(mesh.numberOfVertices(), 0);
	EXPECT_EQ(mesh.numberOfFaces(), 0);
	// An absent list is reported as a null pointer, so callers can tell it from one with entries.
	EXPECT_EQ(mesh.verticesPointer(), nullptr);
	EXPECT_EQ(mesh.vertexNormalsPointer(), nullptr);
	EXPECT_FALSE(mesh.hasVertexNormals());
	EXPECT_FALSE(mesh.hasVertexColors());
	EXPECT_FALSE(mesh.hasHalfedgeNormals());
	EXPECT_FALSE(mesh.hasHalfedgeColors());
	EXPECT_TRUE(mesh.bounds().isEmpty());
}

TEST(Mesh, VerticesFacesAndBounds)
{
	Mesh mesh = makeSquare();
	EXPECT_EQ(mesh.numberOfVertices(), 4);
	EXPECT_EQ(mesh.numberOfFaces(), 2);
	EXPECT_EQ(mesh.faceVertices(1), Eigen::Vector3i(0, 2, 3));
	// Reading out of range is answered with a placeholder: -1 for each index of a face, the zero
	// vector for a vertex.
	EXPECT_EQ(mesh.faceVertices(2), Eigen::Vector3i::Constant(-1));
	EXPECT_EQ(mesh.verticesPointer()[2], Eigen::Vector3d(1, 1, 0));
	EXPECT_EQ(mesh.vertex(9), Eigen::Vector3d::Zero());
	EXPECT_TRUE(mesh.faceNormal(0).isApprox(Eigen::Vector3d(0, 0, 1)));
	EXPECT_EQ(mesh.bounds().lower(), Eigen::Vector3d(0, 0, 0));
	EXPECT_EQ(mesh.bounds().upper(), Eigen::Vector3d(1, 1, 0));
	// The bounds were already read above, so a stored result must be renewed when a vertex moves.
	// The refused vertex 4 must not affect them.
	EXPECT_TRUE(mesh.setVertex(3, {0, 2, 5}));
	EXPECT_FALSE(mesh.setVertex(4, {0, 0, 0}));
	EXPECT_EQ(mesh.bounds().upper(), Eigen::Vector3d(1, 2, 5));
}

TEST(Mesh, FacesWithBadIndicesAreRefused)
{
	struct Case
	{
		std::vector<int> indices;
		bool refuseDegenerate;
		bool accepted;
	};
	const Case cases[] = {
		{{0, 1, 2}, true, true},
		{{0, 1, 4}, true, false},    // vertex out of range
		{{-1, 1, 2}, true, false},   // negative index
		{{0, 1}, true, false},       // too few
		{{0, 1, 2, 3}, true, false}, // too many
		{{0, 1, 1}, true, false},    // degenerate, refused
		{{0, 1, 1}, false, true},    // degenerate, allowed
	};
	for (const Case& c : cases)
	{
		Quellmar::Test::LogCapture cap;
		Mesh mesh = makeSquare();
		// Starts as the opposite of the expected value, so the test fails if the call leaves it
		// unwritten, on success as well as on refusal.
		bool error = !c.accepted;
		const int face = mesh.addFace(c.indices, c.refuseDegenerate, &error);
		EXPECT_EQ(face >= 0, c.accepted) << ::testing::PrintToString(c.indices);
		EXPECT_EQ(error, !c.accepted);
		// The square brings two faces; a refused one must not be left behind.
		EXPECT_EQ(mesh.numberOfFaces(), c.accepted ? 3 : 2);
		EXPECT_EQ(cap.atLeast(Log::Warning).size(), c.accepted ? 0u : 1u) << cap.dump();
	}
}

TEST(Mesh, AddFaceThroughIndexMap)
{
	Mesh mesh = makeSquare();
	const std::vector<int> map = {3, 2, 1};
	// The indices go through the map first: 2, 1, 0 become map[2] = 1, map[1] = 2, map[0] = 3.
	EXPECT_EQ(mesh.addFace({2, 1, 0}, true, nullptr, &map), 2);
	EXPECT_EQ(mesh.faceVertices(2), Eigen::Vector3i(1, 2, 3));
	Quellmar::Test::LogCapture cap;
	// The mesh does have a vertex 3, but the map ends at index 2, and it is the map that decides
	// here.
	EXPECT_EQ(mesh.addFace({0, 1, 3}, true, nullptr, &map), -1);   // 3 is not in the map
	EXPECT_EQ(mesh.numberOfFaces(), 3);
}

TEST(Mesh, SetGeometryChecksIndices)
{
	Mesh mesh = makeSquare();
	mesh.setVertexColor(0, Eigen::Vector4f(1, 0, 0, 1));
	Quellmar::Test::LogCapture cap;
	// Index 2 does not exist among two vertices. The refusal must come before anything is
	// replaced, so the old vertices and colours survive.
	EXPECT_FALSE(mesh.setGeometry({{0, 0, 0}, {1, 0, 0}}, {{0, 1, 2}}));
	EXPECT_EQ(mesh.numberOfVertices(), 4);
	EXPECT_TRUE(mesh.hasVertexColors());
	EXPECT_TRUE(mesh.setGeometry({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}));
	EXPECT_EQ(mesh.numberOfVertices(), 3);
	EXPECT_EQ(mesh.numberOfFaces(), 1);
	// Colours belonged to the old vertices, so an accepted new geometry drops them.
	EXPECT_FALSE(mesh.hasVertexColors());
}

TEST(Mesh, AttributeListsFollowVerticesAndFaces)
{
	Mesh mesh = makeSquare();
	// Setting a single entry creates the whole list: the other vertices get a zero normal or
	// opaque white.
	EXPECT_TRUE(mesh.setVertexNormal(1, {0, 0, 1}));
	EXPECT_TRUE(mesh.setVertexColor(2, Eigen::Vector3f(1, 0, 0), 0.5f));
	EXPECT_TRUE(mesh.setHalfedgeNormal(2, 1, {0, 1, 0}));
	EXPECT_TRUE(mesh.setHalfedgeColor(3, 1, Eigen::Vector4f(0, 0, 1, 1)));
	ASSERT_EQ(mesh.vertexNormals().size(), 4u);
	ASSERT_EQ(mesh.vertexColors().size(), 4u);
	// Two faces with three corners each give six entries.
	ASSERT_EQ(mesh.halfedgeNormals().size(), 6u);
	ASSERT_EQ(mesh.halfedgeColors().size(), 6u);
	EXPECT_EQ(mesh.vertexNormal(0), Eigen::Vector3d::Zero());
	EXPECT_EQ(mesh.vertexColor(2), Eigen::Vector4f(1, 0, 0, 0.5f));
	EXPECT_EQ(mesh.vertexColor(0), Eigen::Vector4f(1, 1, 1, 1));
	EXPECT_EQ(mesh.halfedgeNormal(2, 1), Eigen::Vector3d(0, 1, 0));
	// A half-edge is named by vertex and face but stored at 3 * face + corner: vertex 2 is corner
	// 1 of face 1 (0, 2, 3), hence 3 * 1 + 1 = 4.
	EXPECT_EQ(mesh.halfedgeNormals()[4], Eigen::Vector3d(0, 1, 0));   // corner 1 of face 1
	EXPECT_EQ(mesh.halfedgeColor(3, 1), Eigen::Vector4f(0, 0, 1, 1));

	// not a corner of that face, or out of range
	EXPECT_FALSE(mesh.setHalfedgeNormal(1, 1, {1, 0, 0}));
	EXPECT_FALSE(mesh.setHalfedgeColor(0, 7, Eigen::Vector4f::Zero()));
	EXPECT_FALSE(mesh.setVertexNormal(4, {1, 0, 0}));
	EXPECT_FALSE(mesh.setVertexColor(-1, Eigen::Vector4f::Zero()));

	// Lists that exist grow with the geometry: one entry per new vertex, three per new face.
	const int v = mesh.addVertex({2, 2, 2});
	EXPECT_EQ(mesh.vertexNormals().size(), 5u);
	EXPECT_EQ(mesh.vertexColors().size(), 5u);
	EXPECT_EQ(mesh.vertexColor(v), Eigen::Vector4f(1, 1, 1, 1));
	mesh.addTriangle(1, 2, v);
	EXPECT_EQ(mesh.halfedgeNormals().size(), 9u);
	EXPECT_EQ(mesh.halfedgeColors().size(), 9u);

	// whole-list setters accept only matching lengths
	EXPECT_FALSE(mesh.setVertexNormals(std::vector<Eigen::Vector3d>(3)));
	// There are now 5 vertices and 9 half-edges, so lists of 3 and 8 do not fit.
	EXPECT_FALSE(mesh.setHalfedgeColors(std::vector<Eigen::Vector4f>(8)));
	// An empty list is the exception to the length rule: it removes the attribute.
	EXPECT_TRUE(mesh.setVertexColors({}));
	EXPECT_FALSE(mesh.hasVertexColors());

	mesh.removeVertexNormals();
	mesh.removeHalfedgeNormals();
	mesh.removeHalfedgeColors();
	EXPECT_FALSE(mesh.hasVertexNormals());
	EXPECT_FALSE(mesh.hasHalfedgeNormals());
	EXPECT_FALSE(mesh.hasHalfedgeColors());
	mesh.clear();
	EXPECT_EQ(mesh.numberOfVertices(), 0);
	EXPECT_EQ(mesh.numberOfFaces(), 0);
	// Clearing takes the geometry away but keeps the name.
	EXPECT_EQ(mesh.name(), "square");
}

TEST(Mesh, ComputeVertexNormals)
{
	// Both faces lie in one plane, so every weighting must give the same normal.
	for (auto weighting : {Mesh::Uniform, Mesh::FaceArea, Mesh::CornerAngle, Mesh::AngleAndArea})
	{
		Mesh mesh = makeSquare();
		const int lonely = mesh.addVertex({5, 5, 5});
		mesh.computeVertexNormals(weighting);
		ASSERT_TRUE(mesh.hasVertexNormals());
		for (int v = 0; v < 4; ++v)
			EXPECT_TRUE(mesh.vertexNormal(v).isApprox(Eigen::Vector3d(0, 0, 1))) << weighting << " " << v;
		// A vertex without faces has nothing to average; its normal stays zero and must not become
		// NaN by normalising a zero sum.
		EXPECT_EQ(mesh.vertexNormal(lonely), Eigen::Vector3d::Zero());
	}

	// given half-edge normals take the place of the geometric normal
	Mesh mesh = makeSquare();
	// They point against the geometric normal and are not of unit length, so the result shows both
	// which one was used and that it was normalised.
	for (int f = 0; f < 2; ++f)
		for (int c = 0; c < 3; ++c)
			mesh.setHalfedgeNormal(mesh.faceVertices(f)[c], f, {0, 0, -3});
	mesh.computeVertexNormals(Mesh::AngleAndArea);
	EXPECT_TRUE(mesh.vertexNormal(2).isApprox(Eigen::Vector3d(0, 0, -1)));

	// two faces at right angles: area weighting leans towards the larger face
	Mesh corner;
	corner.addVertex({0, 0, 0});
	corner.addVertex({1, 0, 0});
	corner.addVertex({0, 1, 0});
	corner.addVertex({0, 0, 3});
	corner.addTriangle(0, 1, 2);   // normal +z, area 0.5
	corner.addTriangle(0, 3, 1);   // normal +y, area 1.5
	corner.computeVertexNormals(Mesh::Uniform);
	// Each face counts once: +z plus +y.
	EXPECT_TRUE(corner.vertexNormal(0).isApprox(Eigen::Vector3d(0, 1, 1).normalized()));
	corner.computeVertexNormals(Mesh::FaceArea);
	// Weighted by area the sum is 1.5 * y + 0.5 * z, about (0, 0.95, 0.32) once normalised.
	EXPECT_TRUE(corner.vertexNormal(0).isApprox(Eigen::Vector3d(0, 1.5, 0.5).normalized()));
}

TEST(Mesh, CopyIsDeepAndEqual)
{
	// Each kind of attribute and the matrix are set, so that a copy that forgets one of them does
	// not compare equal.
	Mesh mesh = makeSquare("original");
	mesh.computeVertexNormals();
	mesh.setVertexColor(0, Eigen::Vector4f(0.5f, 0.25f, 0, 1));
	mesh.setHalfedgeNormal(0, 0, {1, 0, 0});
	mesh.setHalfedgeColor(0, 0, Eigen::Vector4f(0, 1, 0, 1));
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m(0, 3) = 7;
	mesh.setMatrix(m);

	Mesh copy(mesh);
	EXPECT_EQ(copy, mesh);
	EXPECT_EQ(copy.name(), "original");
	EXPECT_EQ(copy.matrix(), m);
	// Separate storage; the changes to the copy below must not reach the original.
	EXPECT_NE(copy.verticesPointer(), mesh.verticesPointer());

	copy.setVertex(0, {9, 9, 9});
	copy.setVertexColor(1, Eigen::Vector4f::Zero());
	EXPECT_NE(copy, mesh);
	EXPECT_EQ(mesh.vertex(0), Eigen::Vector3d::Zero());
	EXPECT_EQ(mesh.vertexColor(1), Eigen::Vector4f(1, 1, 1, 1));

	Mesh assigned;
	assigned = mesh;
	EXPECT_EQ(assigned, mesh);
	// The name takes part in the comparison, even when the geometry is equal.
	assigned.setName("other");
	EXPECT_NE(assigned, mesh);
}

namespace
{
	// Plain targets for one export. The two source lists tell, for each exported vertex and face,
	// which one of the mesh it came from.
	struct Buffers
	{
		std::vector<Eigen::Vector3f> positions;
		std::vector<Eigen::Vector3i> triangles;
		std::vector<Eigen::Vector3f> normals;
		std::vector<Eigen::Vector4f> colors;
		std::vector<int> vertexSource;
		std::vector<int> faceSource;
	};

	Buffers request(const Mesh& mesh, bool perCorner, bool wantNormals = true, bool wantColors = true)
	{
		Buffers b;
		{
			// The wrappers write to their targets only when destroyed, so this block must end
			// before the buffers are returned.
			Utils::OutputEigenVectorWrapper<double, 3> positions(b.positions);
			Utils::OptionalOutputEigenVectorWrapper<double, 3> normals(b.normals);
			Utils::OptionalOutputEigenVectorWrapper<float, 4> colors(b.colors);
			// Has no target, so texture coordinates are not wanted.
			Utils::OptionalOutputEigenVectorWrapper<float, 2> texcoords;
			normals.setWanted(wantNormals);
			colors.setWanted(wantColors);
			EXPECT_TRUE(mesh.requestRenderingBuffers(perCorner, positions, b.triangles, normals, colors, texcoords, &b.vertexSource,
													 true, &b.faceSource, true));
		}
		return b;
	}
}

TEST(Mesh, RenderingBuffersSharedVertices)
{
	Mesh mesh = makeSquare();
	// Single precision has steps of about 1.2e-7 just above 1, so the extra 1e-10 is lost in the
	// conversion.
	mesh.setVertex(1, {1.0000000001, 0, 0});
	Buffers plain = request(mesh, false);
	ASSERT_EQ(plain.positions.size(), 4u);
	EXPECT_EQ(plain.positions[1], Eigen::Vector3f(1.0f, 0, 0));   // converted to single precision
	EXPECT_EQ(plain.triangles, mesh.faces());
	// Normals were wanted, but the mesh has none, and with shared vertices no face normal takes
	// their place.
	EXPECT_TRUE(plain.normals.empty());
	EXPECT_TRUE(plain.colors.empty());
	EXPECT_EQ(plain.vertexSource, (std::vector<int>{0, 1, 2, 3}));
	EXPECT_EQ(plain.faceSource, (std::vector<int>{0, 1}));

	mesh.computeVertexNormals();
	mesh.setVertexColor(3, Eigen::Vector4f(0, 0, 1, 1));
	Buffers full = request(mesh, false);
	ASSERT_EQ(full.normals.size(), 4u);
	ASSERT_EQ(full.colors.size(), 4u);
	EXPECT_TRUE(full.normals[0].isApprox(Eigen::Vector3f(0, 0, 1)));
	EXPECT_EQ(full.colors[3], Eigen::Vector4f(0, 0, 1, 1));

	// outputs the caller does not want stay as they were
	Buffers unwanted = request(mesh, false, false, false);
	EXPECT_TRUE(unwanted.normals.empty());
	EXPECT_TRUE(unwanted.colors.empty());
}

TEST(Mesh, RenderingBuffersPerCorner)
{
	Mesh mesh = makeSquare();
	// Vertex 2 is corner 1 of face 1, so this normal is expected at exported position 3 + 1 = 4.
	mesh.setHalfedgeNormal(2, 1, {1, 0, 0});
	mesh.setHalfedgeColor(0, 0, Eigen::Vector4f(1, 0, 0, 1));
	Buffers b = request(mesh, true);
	ASSERT_EQ(b.positions.size(), 6u);
	// No vertex is shared: the corners are numbered one after another, three per face.
	EXPECT_EQ(b.triangles, (std::vector<Eigen::Vector3i>{{0, 1, 2}, {3, 4, 5}}));
	EXPECT_EQ(b.positions[4], Eigen::Vector3f(1, 1, 0));   // face 1, corner 1 = vertex 2
	EXPECT_EQ(b.vertexSource, (std::vector<int>{0, 1, 2, 0, 2, 3}));
	EXPECT_EQ(b.faceSource, (std::vector<int>{0, 1}));
	ASSERT_EQ(b.normals.size(), 6u);
	EXPECT_EQ(b.normals[4], Eigen::Vector3f(1, 0, 0));   // the half-edge normal
	// This corner was given no half-edge normal and the mesh has no vertex normals.
	EXPECT_TRUE(b.normals[0].isApprox(Eigen::Vector3f(0, 0, 1)));   // the face normal
	ASSERT_EQ(b.colors.size(), 6u);
	EXPECT_EQ(b.colors[0], Eigen::Vector4f(1, 0, 0, 1));
	EXPECT_EQ(b.colors[1], Eigen::Vector4f(1, 1, 1, 1));
}
