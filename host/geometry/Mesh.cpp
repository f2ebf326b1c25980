/*
 * Holds a triangle mesh as parallel lists and keeps their sizes in step through every edit. Faces
 * enter through addFace or setGeometry, which check their indices against the vertices, and
 * vertices are only ever removed all together with the faces; that is why the other methods index
 * m_vertices with face entries unchecked. Corner c of face f sits at 3f + c in the half-edge
 * lists. computeVertexNormals turns faces and corner normals into vertex normals, and
 * requestRenderingBuffers copies the result out, with vertices either shared between faces or
 * split per corner.
 */
#include "host/geometry/Mesh.h"

#include "host/core/Log.h"
#include "host/geometry/VectorLists.h"

#include <cmath>
#include <string>

namespace Quellmar
{
	namespace
	{
		const char* const kMeshCategory = "Mesh";

		const Eigen::Vector4f& neutralColor()
		{
			static const Eigen::Vector4f white(1.0f, 1.0f, 1.0f, 1.0f);
			return white;
		}

		/// The angle at corner p between the edges towards a and b; 0 for a degenerate corner.
		double cornerAngle(const Eigen::Vector3d& p, const Eigen::Vector3d& a, const Eigen::Vector3d& b)
		{
			// The cross product's length is |u||v| sin and the dot product |u||v| cos, so the edge
			// lengths cancel in atan2 and nothing needs normalising. With u = (1, 0, 0) and v =
			// (0, 2, 0) they are 2 and 0, which gives pi/2.
			const Eigen::Vector3d u = a - p;
			const Eigen::Vector3d v = b - p;
			const double cross = u.cross(v).norm();
			const double dot = u.dot(v);
			if (cross == 0.0 && dot == 0.0)
				return 0.0;
			return std::atan2(cross, dot);
		}
	}

	Mesh::Mesh(const std::string& name)
		: Data(name)
	{
	}

	Mesh::~Mesh() = default;

	Data::Kind Mesh::kind() const
	{
		return Kind::Mesh;
	}

	int Mesh::matrixConvention() const
	{
		return 1;
	}

	Geometry::AlignedBox Mesh::bounds() const
	{
		return Geometry::VectorLists::bounds(m_vertices);
	}

	bool Mesh::operator==(const Mesh& other) const
	{
		using Geometry::VectorLists::same;
		// The matrix, modality and components that a copy takes along are not compared, so two
		// equal meshes may still be placed differently in the world.
		return name() == other.name() && same(m_vertices, other.m_vertices) && same(m_faces, other.m_faces) &&
			same(m_vertexNormals, other.m_vertexNormals) && same(m_halfedgeNormals, other.m_halfedgeNormals) &&
			same(m_vertexColors, other.m_vertexColors) && same(m_halfedgeColors, other.m_halfedgeColors);
	}

	void Mesh::clear()
	{
		m_vertices.clear();
		m_faces.clear();
		m_vertexNormals.clear();
		m_halfedgeNormals.clear();
		m_vertexColors.clear();
		m_halfedgeColors.clear();
	}

	int Mesh::addVertex(const Eigen::Vector3d& position)
	{
		m_vertices.push_back(position);
		// Only a present list grows. Pushing onto an absent one would make it count as present
		// while holding fewer entries than there are vertices.
		if (!m_vertexNormals.empty())
			m_vertexNormals.push_back(Eigen::Vector3d::Zero());
		if (!m_vertexColors.empty())
			m_vertexColors.push_back(neutralColor());
		return static_cast<int>(m_vertices.size()) - 1;
	}

	Eigen::Vector3d Mesh::vertex(int index) const
	{
		return Geometry::VectorLists::entryOr(m_vertices, index, Eigen::Vector3d::Zero().eval());
	}

	// Stored normals stay as they were, so after moving vertices the caller has to run
	// computeVertexNormals again if they should follow the new shape.
	bool Mesh::setVertex(int index, const Eigen::Vector3d& position)
	{
		return Geometry::VectorLists::setEntry(m_vertices, index, position);
	}

	int Mesh::addFace(const std::vector<int>& vertexIndices, bool refuseDegenerate, bool* topologyError, const std::vector<int>* indexMap)
	{
		// Returns -1 so that each check below can report, log and leave in one statement.
		const auto refuse = [&](const std::string& why) {
			if (topologyError)
				*topologyError = true;
			QLM_LOG_WARN(kMeshCategory, "Face refused: " + why);
			return -1;
		};
		// Reset on every call, so a caller adding many faces must read the flag after each one; a
		// later success wipes an earlier error.
		if (topologyError)
			*topologyError = false;
		if (vertexIndices.size() != 3)
			return refuse("a face needs exactly 3 vertex indices, got " + std::to_string(vertexIndices.size()));

		Eigen::Vector3i face;
		for (int corner = 0; corner < 3; ++corner)
		{
			int index = vertexIndices[static_cast<size_t>(corner)];
			// With a map the index is checked twice, first as a position in the map and then, once
			// translated, as a vertex. With the map {5, 7, 9}, index 1 becomes 7 and needs at
			// least 8 vertices.
			if (indexMap)
			{
				if (index < 0 || static_cast<size_t>(index) >= indexMap->size())
					return refuse("index " + std::to_string(index) + " is not in the index map");
				index = (*indexMap)[static_cast<size_t>(index)];
			}
			if (index < 0 || index >= numberOfVertices())
				return refuse("vertex index " + std::to_string(index) + " out of range (" + std::to_string(numberOfVertices()) + " vertices)");
			face[corner] = index;
		}
		// Compares the translated indices, so different inputs that the map sends to one vertex
		// count as degenerate: the map {4, 4, 6} turns 0, 1, 2 into (4, 4, 6).
		if (refuseDegenerate && (face[0] == face[1] || face[1] == face[2] || face[0] == face[2]))
			return refuse("degenerate triangle (" + std::to_string(face[0]) + ", " + std::to_string(face[1]) + ", " + std::to_string(face[2]) + ")");

		// Reached only after all checks, so a refused face leaves the mesh untouched.
		m_faces.push_back(face);
		if (!m_halfedgeNormals.empty())
			m_halfedgeNormals.insert(m_halfedgeNormals.end(), 3, Eigen::Vector3d::Zero());
		if (!m_halfedgeColors.empty())
			m_halfedgeColors.insert(m_halfedgeColors.end(), 3, neutralColor());
		return static_cast<int>(m_faces.size()) - 1;
	}

	int Mesh::addTriangle(int a, int b, int c)
	{
		// Takes the defaults of addFace, so degenerate triangles are refused and the only sign of
		// it is -1 and the log.
		return addFace({a, b, c});
	}

	Eigen::Vector3i Mesh::faceVertices(int face) const
	{
		if (face < 0 || face >= numberOfFaces())
			return Eigen::Vector3i::Constant(-1);
		return m_faces[static_cast<size_t>(face)];
	}

	Eigen::Vector3d Mesh::faceNormal(int face) const
	{
		if (face < 0 || face >= numberOfFaces())
			return Eigen::Vector3d::Zero();
		const Eigen::Vector3i& f = m_faces[static_cast<size_t>(face)];
		const Eigen::Vector3d n = (m_vertices[static_cast<size_t>(f[1])] - m_vertices[static_cast<size_t>(f[0])])
									  .cross(m_vertices[static_cast<size_t>(f[2])] - m_vertices[static_cast<size_t>(f[0])]);
		// This length is twice the triangle's area, so it is zero when the corners coincide or lie
		// on one line.
		const double length = n.norm();
		if (!(length > 0.0) || !std::isfinite(length))
			return Eigen::Vector3d::Zero();
		return n / length;
	}

	bool Mesh::setGeometry(std::vector<Eigen::Vector3d> vertices, std::vector<Eigen::Vector3i> faces)
	{
		const int count = static_cast<int>(vertices.size());
		// All faces are checked before anything is replaced, which is what keeps the old geometry
		// intact on refusal. Unlike addFace by default, this accepts a face that repeats a vertex,
		// so code that reads faces must cope with zero area.
		for (size_t f = 0; f < faces.size(); ++f)
		{
			if ((faces[f].array() < 0).any() || (faces[f].array() >= count).any())
			{
				QLM_LOG_WARN(kMeshCategory, "Geometry refused: face " + std::to_string(f) + " refers to a vertex out of range (" +
											  std::to_string(count) + " vertices)");
				return false;
			}
		}
		// The attribute lists were sized for the old geometry and would no longer match the new
		// counts.
		clear();
		m_vertices = std::move(vertices);
		m_faces = std::move(faces);
		return true;
	}

	Eigen::Vector3d Mesh::vertexNormal(int vertex) const
	{
		if (m_vertexNormals.empty() || vertex < 0 || vertex >= numberOfVertices())
			return Eigen::Vector3d::Zero();
		return m_vertexNormals[static_cast<size_t>(vertex)];
	}

	bool Mesh::setVertexNormal(int vertex, const Eigen::Vector3d& normal)
	{
		if (vertex < 0 || vertex >= numberOfVertices())
			return false;
		// The range check above guarantees at least one vertex here, so the list really becomes
		// non-empty.
		if (m_vertexNormals.empty())
			m_vertexNormals.assign(m_vertices.size(), Eigen::Vector3d::Zero());
		m_vertexNormals[static_cast<size_t>(vertex)] = normal;
		return true;
	}

	bool Mesh::setVertexNormals(std::vector<Eigen::Vector3d> normals)
	{
		if (!normals.empty() && normals.size() != m_vertices.size())
			return false;
		m_vertexNormals = std::move(normals);
		return true;
	}

	void Mesh::removeVertexNormals()
	{
		m_vertexNormals.clear();
	}

	// Adds up weighted unit directions per vertex over all faces, then normalises each sum.
	// Existing vertex normals are not read, only replaced; half-edge normals are read and kept.
	void Mesh::computeVertexNormals(VertexNormalWeighting weighting)
	{
		std::vector<Eigen::Vector3d> sums(m_vertices.size(), Eigen::Vector3d::Zero());
		const bool withHalfedge = !m_halfedgeNormals.empty();
		for (size_t f = 0; f < m_faces.size(); ++f)
		{
			const Eigen::Vector3i& face = m_faces[f];
			const Eigen::Vector3d& p0 = m_vertices[static_cast<size_t>(face[0])];
			const Eigen::Vector3d& p1 = m_vertices[static_cast<size_t>(face[1])];
			const Eigen::Vector3d& p2 = m_vertices[static_cast<size_t>(face[2])];
			// One cross product serves both direction and area: a right triangle with legs 3 and 4
			// gives a length of 12 and so an area weight of 6.
			const Eigen::Vector3d cross = (p1 - p0).cross(p2 - p0);
			const double doubleArea = cross.norm();
			const bool usableGeometry = doubleArea > 0.0 && std::isfinite(doubleArea);
			const Eigen::Vector3d geometric = usableGeometry ? Eigen::Vector3d(cross / doubleArea) : Eigen::Vector3d::Zero();
			// Lets the angle at corner c be taken towards the other two by index; for c = 2 these
			// are corners 0 and 1.
			const Eigen::Vector3d* corners[3] = {&p0, &p1, &p2};
			for (int c = 0; c < 3; ++c)
			{
				Eigen::Vector3d direction = geometric;
				if (withHalfedge)
				{
					// Scaled to unit length so that a long half-edge normal gains no extra weight;
					// a zero or non-finite one leaves the geometric normal in use.
					const Eigen::Vector3d& given = m_halfedgeNormals[3 * f + static_cast<size_t>(c)];
					const double length = given.norm();
					if (length > 0.0 && std::isfinite(length))
						direction = given / length;
				}
				// A tolerance of 0 makes this an exact test. The direction is still zero only when
				// the face has no usable area and no normal was given for this corner.
				if (direction.isZero(0.0))
					continue;
				double weight = 1.0;
				switch (weighting)
				{
				case Uniform:
					break;
				case FaceArea:
					weight = 0.5 * doubleArea;
					break;
				case CornerAngle:
					weight = cornerAngle(*corners[c], *corners[(c + 1) % 3], *corners[(c + 2) % 3]);
					break;
				// Shares its branch with default, so a value outside the enum is weighed by angle
				// and area too.
				case AngleAndArea:
				default:
					weight = 0.5 * doubleArea * cornerAngle(*corners[c], *corners[(c + 1) % 3], *corners[(c + 2) % 3]);
					break;
				}
				// a face without area still counts when its normal was given explicitly
				if (!usableGeometry && weighting != Uniform)
					weight = 1.0;
				// A single NaN or infinite weight would spoil the whole sum of this vertex.
				if (std::isfinite(weight))
					sums[static_cast<size_t>(face[c])] += weight * direction;
			}
		}
		for (auto& n : sums)
		{
			// The sum can vanish even with usable faces, for instance when two equally weighted
			// normals point in opposite directions; the vertex then gets zero instead of a
			// division by zero.
			const double length = n.norm();
			if (length > 0.0 && std::isfinite(length))
				n /= length;
			else
				n.setZero();
		}
		m_vertexNormals = std::move(sums);
		if (m_vertices.empty())
			m_vertexNormals.clear();
	}

	int Mesh::cornerOf(int vertex, int face) const
	{
		if (face < 0 || face >= numberOfFaces())
			return -1;
		// The first match wins. In a face such as (4, 4, 6), vertex 4 always means corner 0, so
		// corner 1 can only be given its own attributes through the setters that take a whole
		// list.
		const Eigen::Vector3i& f = m_faces[static_cast<size_t>(face)];
		for (int c = 0; c < 3; ++c)
			if (f[c] == vertex)
				return c;
		return -1;
	}

	Eigen::Vector3d Mesh::halfedgeNormal(int vertex, int face) const
	{
		const int corner = cornerOf(vertex, face);
		if (corner < 0 || m_halfedgeNormals.empty())
			return Eigen::Vector3d::Zero();
		// Corner 1 of face 2 is entry 7.
		return m_halfedgeNormals[3 * static_cast<size_t>(face) + static_cast<size_t>(corner)];
	}

	bool Mesh::setHalfedgeNormal(int vertex, int face, const Eigen::Vector3d& normal)
	{
		const int corner = cornerOf(vertex, face);
		if (corner < 0)
			return false;
		// The zeros mean "not set", so the other corners go on using the geometric normal in
		// computeVertexNormals and their fallbacks in requestRenderingBuffers.
		if (m_halfedgeNormals.empty())
			m_halfedgeNormals.assign(3 * m_faces.size(), Eigen::Vector3d::Zero());
		m_halfedgeNormals[3 * static_cast<size_t>(face) + static_cast<size_t>(corner)] = normal;
		return true;
	}

	bool Mesh::setHalfedgeNormals(std::vector<Eigen::Vector3d> normals)
	{
		// The size is compared with the current face count, so the faces must be in place before
		// this is called.
		if (!normals.empty() && normals.size() != 3 * m_faces.size())
			return false;
		m_halfedgeNormals = std::move(normals);
		return true;
	}

	void Mesh::removeHalfedgeNormals()
	{
		m_halfedgeNormals.clear();
	}

	Eigen::Vector4f Mesh::vertexColor(int vertex) const
	{
		if (m_vertexColors.empty() || vertex < 0 || vertex >= numberOfVertices())
			return neutralColor();
		return m_vertexColors[static_cast<size_t>(vertex)];
	}

	bool Mesh::setVertexColor(int vertex, const Eigen::Vector4f& color)
	{
		if (vertex < 0 || vertex >= numberOfVertices())
			return false;
		if (m_vertexColors.empty())
			m_vertexColors.assign(m_vertices.size(), neutralColor());
		m_vertexColors[static_cast<size_t>(vertex)] = color;
		return true;
	}

	bool Mesh::setVertexColor(int vertex, const Eigen::Vector3f& color, float alpha)
	{
		return setVertexColor(vertex, Eigen::Vector4f(color[0], color[1], color[2], alpha));
	}

	bool Mesh::setVertexColors(std::vector<Eigen::Vector4f> colors)
	{
		if (!colors.empty() && colors.size() != m_vertices.size())
			return false;
		m_vertexColors = std::move(colors);
		return true;
	}

	void Mesh::removeVertexColors()
	{
		m_vertexColors.clear();
	}

	Eigen::Vector4f Mesh::halfedgeColor(int vertex, int face) const
	{
		const int corner = cornerOf(vertex, face);
		// Does not fall back to the vertex colour; that choice is made only in
		// requestRenderingBuffers.
		if (corner < 0 || m_halfedgeColors.empty())
			return neutralColor();
		return m_halfedgeColors[3 * static_cast<size_t>(face) + static_cast<size_t>(corner)];
	}

	bool Mesh::setHalfedgeColor(int vertex, int face, const Eigen::Vector4f& color)
	{
		const int corner = cornerOf(vertex, face);
		if (corner < 0)
			return false;
		// Colours have no "not set" value. Once this list exists, its white entries replace the
		// vertex colours at every other corner in per-corner rendering.
		if (m_halfedgeColors.empty())
			m_halfedgeColors.assign(3 * m_faces.size(), neutralColor());
		m_halfedgeColors[3 * static_cast<size_t>(face) + static_cast<size_t>(corner)] = color;
		return true;
	}

	bool Mesh::setHalfedgeColors(std::vector<Eigen::Vector4f> colors)
	{
		if (!colors.empty() && colors.size() != 3 * m_faces.size())
			return false;
		m_halfedgeColors = std::move(colors);
		return true;
	}

	void Mesh::removeHalfedgeColors()
	{
		m_halfedgeColors.clear();
	}

	bool Mesh::requestRenderingBuffers(bool perCorner, Utils::OutputEigenVectorWrapper<double, 3>& positions,
									   std::vector<Eigen::Vector3i>& triangles,
									   Utils::OptionalOutputEigenVectorWrapper<double, 3>& normals,
									   Utils::OptionalOutputEigenVectorWrapper<float, 4>& colors,
									   Utils::OptionalOutputEigenVectorWrapper<float, 2>& textureCoordinates,
									   std::vector<int>* vertexSource, bool clearVertexSource, std::vector<int>* faceSource,
									   bool clearFaceSource) const
	{
		positions.clear();
		triangles.clear();
		if (normals.wanted())
			normals.clear();
		if (colors.wanted())
			colors.clear();
		if (textureCoordinates.wanted())
			textureCoordinates.clear();
		if (vertexSource && clearVertexSource)
			vertexSource->clear();
		if (faceSource && clearFaceSource)
			faceSource->clear();

		// Vertices are shared, so only vertex attributes fit here; half-edge normals and colours
		// are not used. The source lists are plain counts from 0, and when appended to an existing
		// list they are not shifted by what it already holds.
		if (!perCorner)
		{
			positions.assign(m_vertices.begin(), m_vertices.end());
			triangles = m_faces;
			if (normals.wanted())
				normals.assign(m_vertexNormals.begin(), m_vertexNormals.end());
			if (colors.wanted())
				colors.assign(m_vertexColors.begin(), m_vertexColors.end());
			if (vertexSource)
				for (int v = 0; v < numberOfVertices(); ++v)
					vertexSource->push_back(v);
			if (faceSource)
				for (int f = 0; f < numberOfFaces(); ++f)
					faceSource->push_back(f);
			return true;
		}

		const size_t cornerCount = 3 * m_faces.size();
		positions.reserve(cornerCount);
		triangles.reserve(m_faces.size());
		// Being true guarantees that at least one colour list exists, which the choice in the loop
		// below relies on when it falls back to the vertex colours.
		const bool withColors = colors.wanted() && (!m_halfedgeColors.empty() || !m_vertexColors.empty());
		if (normals.wanted())
			normals.reserve(cornerCount);
		if (withColors)
			colors.reserve(cornerCount);
		for (size_t f = 0; f < m_faces.size(); ++f)
		{
			const Eigen::Vector3i& face = m_faces[f];
			// Computed once per face, and only when normals are wanted, because up to three
			// corners may need it.
			const Eigen::Vector3d geometric = normals.wanted() ? faceNormal(static_cast<int>(f)) : Eigen::Vector3d::Zero();
			for (int c = 0; c < 3; ++c)
			{
				const size_t v = static_cast<size_t>(face[c]);
				const size_t corner = 3 * f + static_cast<size_t>(c);
				positions.push_back(m_vertices[v]);
				if (normals.wanted())
				{
					// Decided corner by corner, so one face can mix sources. A zero vertex normal
					// is passed on as it is; the face normal steps in only when the mesh has no
					// vertex normals at all.
					if (!m_halfedgeNormals.empty() && !m_halfedgeNormals[corner].isZero(0.0))
						normals.push_back(m_halfedgeNormals[corner]);
					else if (!m_vertexNormals.empty())
						normals.push_back(m_vertexNormals[v]);
					else
						normals.push_back(geometric);
				}
				// Decided for the whole mesh, not per corner: if half-edge colours exist, vertex
				// colours are ignored.
				if (withColors)
					colors.push_back(!m_halfedgeColors.empty() ? m_halfedgeColors[corner] : m_vertexColors[v]);
				if (vertexSource)
					vertexSource->push_back(face[c]);
			}
			// Relies on exactly three positions having been pushed for every face before this one:
			// face 2 gets (6, 7, 8).
			const int first = static_cast<int>(3 * f);
			triangles.emplace_back(first, first + 1, first + 2);
			if (faceSource)
				faceSource->push_back(static_cast<int>(f));
		}
		return true;
	}
}
