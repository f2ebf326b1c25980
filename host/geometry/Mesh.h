#pragma once

#include "host/core/Data.h"
#include "host/core/OutputEigenVectorWrapper.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Quellmar
{
	/// A triangular surface mesh: vertex positions, triangles given by three vertex indices,
	/// and optional per-vertex and per-corner ("half-edge") normals and colours.
	///
	/// Attribute lists are either empty (the mesh has no such attribute) or hold exactly one
	/// entry per vertex (vertex attributes) or three entries per face (half-edge attributes,
	/// in the corner order of `faceVertices`). The mesh keeps them in step: adding a vertex or
	/// a face appends a neutral entry to every present list (a zero normal, an opaque white
	/// colour). A zero half-edge normal counts as "not set".
	///
	/// Colours are RGBA in single precision on a 0 to 1 scale. Every face index refers to an
	/// existing vertex: the mesh refuses faces with indices out of range.
	///
	/// Copies are deep. Not thread-safe: the owner serialises all use (the name, as for every
	/// data object, may be read from any thread).
	class Mesh : public Data
	{
	public:
		/// How `computeVertexNormals` weighs the faces around a vertex.
		enum VertexNormalWeighting
		{
			Uniform = 0,         ///< every incident face counts the same
			FaceArea = 1,        ///< by the area of the face
			CornerAngle = 2,     ///< by the face's angle at the vertex
			AngleAndArea = 3     ///< by angle times area
		};

		explicit Mesh(const std::string& name = std::string());
		/// A deep copy: name, modality, matrix, components and all geometry.
		Mesh(const Mesh& other) = default;
		Mesh& operator=(const Mesh& other) = default;
		~Mesh() override;

		Kind kind() const override;
		/// 1: `matrix` maps mesh coordinates to world coordinates.
		int matrixConvention() const override;
		/// The box around all vertices, in mesh coordinates; empty without vertices.
		Geometry::AlignedBox bounds() const override;

		/// Same name and geometry (vertices, faces and every attribute list; exact comparison).
		bool operator==(const Mesh& other) const;
		bool operator!=(const Mesh& other) const { return !(*this == other); }

		/// Removes all vertices, faces and attributes; the name stays.
		void clear();

		/// \name Vertices
		/// @{
		int numberOfVertices() const { return static_cast<int>(m_vertices.size()); }
		/// Appends a vertex and returns its index.
		int addVertex(const Eigen::Vector3d& position);
		/// The position of a vertex; zero for an index out of range.
		Eigen::Vector3d vertex(int index) const;
		/// Moves a vertex; false (nothing changed) for an index out of range.
		bool setVertex(int index, const Eigen::Vector3d& position);
		const std::vector<Eigen::Vector3d>& vertices() const { return m_vertices; }
		/// The positions as a contiguous array of `numberOfVertices()` entries (null without vertices).
		const Eigen::Vector3d* verticesPointer() const { return m_vertices.empty() ? nullptr : m_vertices.data(); }
		/// @}

		/// \name Faces
		/// @{
		int numberOfFaces() const { return static_cast<int>(m_faces.size()); }
		/// Appends a triangle and returns its index, or -1 when it is refused (with a logged
		/// warning, and `*topologyError` set when given). `vertexIndices` must hold exactly three
		/// indices of existing vertices; with `indexMap`, index i stands for `(*indexMap)[i]`.
		/// With `refuseDegenerate`, a triangle that uses one vertex twice is refused too.
		int addFace(const std::vector<int>& vertexIndices, bool refuseDegenerate = true, bool* topologyError = nullptr,
					const std::vector<int>* indexMap = nullptr);
		/// `addFace` with the three indices.
		int addTriangle(int a, int b, int c);
		/// The three vertex indices of a face; (-1, -1, -1) for a face index out of range.
		Eigen::Vector3i faceVertices(int face) const;
		const std::vector<Eigen::Vector3i>& faces() const { return m_faces; }
		/// The unit normal of a face from its corner positions (counter-clockwise winding);
		/// zero for a degenerate face or a face index out of range.
		Eigen::Vector3d faceNormal(int face) const;
		/// Replaces all geometry. Refused (false, nothing changed, warning logged) when a face
		/// refers to a vertex that does not exist. Every attribute list is removed.
		bool setGeometry(std::vector<Eigen::Vector3d> vertices, std::vector<Eigen::Vector3i> faces);
		/// @}

		/// \name Vertex normals
		/// @{
		bool hasVertexNormals() const { return !m_vertexNormals.empty(); }
		const std::vector<Eigen::Vector3d>& vertexNormals() const { return m_vertexNormals; }
		/// The normals as a contiguous array (one per vertex), or null when the mesh has none.
		const Eigen::Vector3d* vertexNormalsPointer() const { return m_vertexNormals.empty() ? nullptr : m_vertexNormals.data(); }
		/// Zero when the mesh has no vertex normals or the index is out of range.
		Eigen::Vector3d vertexNormal(int vertex) const;
		/// Sets one normal (stored as given); creates the list (zeros) on first use. False for
		/// an index out of range.
		bool setVertexNormal(int vertex, const Eigen::Vector3d& normal);
		/// Replaces all vertex normals; an empty list removes them. False (nothing changed)
		/// unless the list is empty or holds one normal per vertex.
		bool setVertexNormals(std::vector<Eigen::Vector3d> normals);
		void removeVertexNormals();
		/// Computes unit vertex normals from the faces around each vertex, each face
		/// contributing its half-edge normal at the vertex where one is set, else its geometric
		/// normal, weighed as given. Vertices without a usable face get a zero normal.
		void computeVertexNormals(VertexNormalWeighting weighting = AngleAndArea);
		/// @}

		/// \name Half-edge normals (the normal of a face at one of its corners)
		/// @{
		bool hasHalfedgeNormals() const { return !m_halfedgeNormals.empty(); }
		/// Three per face, in the corner order of `faceVertices`.
		const std::vector<Eigen::Vector3d>& halfedgeNormals() const { return m_halfedgeNormals; }
		/// The normal of `face` at its corner `vertex`; zero when not set or not a corner.
		Eigen::Vector3d halfedgeNormal(int vertex, int face) const;
		/// Sets the normal of `face` at its corner `vertex`; creates the list on first use.
		/// False when `vertex` is not a corner of `face`.
		bool setHalfedgeNormal(int vertex, int face, const Eigen::Vector3d& normal);
		/// Replaces all half-edge normals; an empty list removes them. False (nothing changed)
		/// unless the list is empty or holds three normals per face.
		bool setHalfedgeNormals(std::vector<Eigen::Vector3d> normals);
		void removeHalfedgeNormals();
		/// @}

		/// \name Vertex colours (RGBA, 0 to 1)
		/// @{
		bool hasVertexColors() const { return !m_vertexColors.empty(); }
		const std::vector<Eigen::Vector4f>& vertexColors() const { return m_vertexColors; }
		/// Opaque white when the mesh has no vertex colours or the index is out of range.
		Eigen::Vector4f vertexColor(int vertex) const;
		/// Sets one colour; creates the list (opaque white) on first use. False for an index
		/// out of range.
		bool setVertexColor(int vertex, const Eigen::Vector4f& color);
		bool setVertexColor(int vertex, const Eigen::Vector3f& color, float alpha);
		/// Replaces all vertex colours; an empty list removes them. False (nothing changed)
		/// unless the list is empty or holds one colour per vertex.
		bool setVertexColors(std::vector<Eigen::Vector4f> colors);
		void removeVertexColors();
		/// @}

		/// \name Half-edge colours (the colour of a face at one of its corners)
		/// @{
		bool hasHalfedgeColors() const { return !m_halfedgeColors.empty(); }
		const std::vector<Eigen::Vector4f>& halfedgeColors() const { return m_halfedgeColors; }
		Eigen::Vector4f halfedgeColor(int vertex, int face) const;
		bool setHalfedgeColor(int vertex, int face, const Eigen::Vector4f& color);
		/// Replaces all half-edge colours; an empty list removes them. False (nothing changed)
		/// unless the list is empty or holds three colours per face.
		bool setHalfedgeColors(std::vector<Eigen::Vector4f> colors);
		void removeHalfedgeColors();
		/// @}

		/// Hands out the arrays a renderer (or an exporter) needs.
		///
		/// Without `perCorner` the rendered vertices are the mesh's vertices: `positions` gets
		/// every vertex, `triangles` every face, `normals` the vertex normals and `colors` the
		/// vertex colours (each empty when the mesh has none). With `perCorner` every face gets
		/// three vertices of its own (triangle f is (3f, 3f + 1, 3f + 2)): normals are the
		/// half-edge normal where set, else the vertex normal, else the face normal; colours
		/// are the half-edge colour where the mesh has them, else the vertex colour, else none.
		///
		/// Optional outputs that are not wanted are left untouched; the mesh has no texture
		/// coordinates, so a wanted `textureCoordinates` comes back empty. When given,
		/// `vertexSource` receives the mesh vertex of each rendered vertex and `faceSource` the
		/// face of each rendered triangle (cleared first when the flag after it is true,
		/// appended to otherwise). Every output buffer is cleared before it is filled.
		bool requestRenderingBuffers(bool perCorner, Utils::OutputEigenVectorWrapper<double, 3>& positions,
									 std::vector<Eigen::Vector3i>& triangles,
									 Utils::OptionalOutputEigenVectorWrapper<double, 3>& normals,
									 Utils::OptionalOutputEigenVectorWrapper<float, 4>& colors,
									 Utils::OptionalOutputEigenVectorWrapper<float, 2>& textureCoordinates,
									 std::vector<int>* vertexSource = nullptr, bool clearVertexSource = true,
									 std::vector<int>* faceSource = nullptr, bool clearFaceSource = true) const;

	private:
		/// The corner (0 to 2) of `face` at `vertex`, or -1.
		int cornerOf(int vertex, int face) const;

		std::vector<Eigen::Vector3d> m_vertices;
		std::vector<Eigen::Vector3i> m_faces;
		std::vector<Eigen::Vector3d> m_vertexNormals;
		std::vector<Eigen::Vector3d> m_halfedgeNormals;
		std::vector<Eigen::Vector4f> m_vertexColors;
		std::vector<Eigen::Vector4f> m_halfedgeColors;
	};
}
