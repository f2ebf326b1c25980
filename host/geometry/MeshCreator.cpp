/*
 * Builds a triangulated sphere in two stages: unit directions with the faces that index them, then
 * a mesh in one of two vertex layouts. Smooth shading scales the directions into shared vertices
 * and reuses them as normals. Flat shading gives each face three vertices of its own, stores that
 * geometry, and then asks the mesh for the face normals.
 */
#include "host/geometry/MeshCreator.h"

#include "host/core/Log.h"
#include "host/geometry/Mesh.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace Quellmar::MeshCreator
{
	std::unique_ptr<Mesh> createSphere(double radius, int resolution, bool flatShading)
	{
		if (!(radius > 0.0) || !std::isfinite(radius))
		{
			QLM_LOG_ERROR("MeshCreator", "createSphere: the radius must be a positive finite number, got " + std::to_string(radius));
			return nullptr;
		}
		const int segments = std::clamp(resolution, 3, 1024);
		// At least 2, so that one ring of vertices lies between the poles: 3 segments would give 3
		// / 2 = 1 ring and nothing to join the caps to.
		const int rings = std::max(segments / 2, 2);
		const double pi = 3.14159265358979323846;

		// unit directions: north pole, rings - 1 rings of `segments` vertices, south pole
		std::vector<Eigen::Vector3d> directions;
		directions.reserve(static_cast<size_t>(segments) * static_cast<size_t>(rings - 1) + 2);
		directions.emplace_back(0.0, 0.0, 1.0);
		for (int i = 1; i < rings; ++i)
		{
			const double theta = pi * i / rings;
			for (int j = 0; j < segments; ++j)
			{
				const double phi = 2.0 * pi * j / segments;
				directions.emplace_back(std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta));
			}
		}
		directions.emplace_back(0.0, 0.0, -1.0);
		const int south = static_cast<int>(directions.size()) - 1;
		// Index 0 is the north pole, so ring 1 starts at 1. The modulo closes the ring: with 8
		// segments, ringVertex(1, 8) is 1 again.
		const auto ringVertex = [segments](int ring, int j) { return 1 + (ring - 1) * segments + (j % segments); };

		// counter-clockwise seen from outside
		std::vector<Eigen::Vector3i> faces;
		faces.reserve(2 * static_cast<size_t>(segments) * static_cast<size_t>(rings - 1));
		for (int j = 0; j < segments; ++j)
			faces.emplace_back(0, ringVertex(1, j), ringVertex(1, j + 1));
		// Does not run for 2 rings, where both caps meet at the single ring.
		for (int i = 1; i + 1 < rings; ++i)
		{
			for (int j = 0; j < segments; ++j)
			{
				const int a = ringVertex(i, j), b = ringVertex(i, j + 1);
				const int c = ringVertex(i + 1, j), d = ringVertex(i + 1, j + 1);
				faces.emplace_back(a, c, d);
				faces.emplace_back(a, d, b);
			}
		}
		// Takes j + 1 before j, the reverse of the north cap, to keep the winding outward.
		for (int j = 0; j < segments; ++j)
			faces.emplace_back(south, ringVertex(rings - 1, j + 1), ringVertex(rings - 1, j));

		auto mesh = std::make_unique<Mesh>();
		if (!flatShading)
		{
			std::vector<Eigen::Vector3d> positions;
			positions.reserve(directions.size());
			for (const auto& d : directions)
				positions.push_back(radius * d);
			mesh->setGeometry(std::move(positions), std::move(faces));
			// Moved only now, because the positions above are computed from the directions.
			mesh->setVertexNormals(std::move(directions));
			return mesh;
		}

		std::vector<Eigen::Vector3d> positions;
		std::vector<Eigen::Vector3i> flatFaces;
		positions.reserve(3 * faces.size());
		flatFaces.reserve(faces.size());
		for (const auto& f : faces)
		{
			const int first = static_cast<int>(positions.size());
			for (int c = 0; c < 3; ++c)
				positions.push_back(radius * directions[static_cast<size_t>(f[c])]);
			flatFaces.emplace_back(first, first + 1, first + 2);
		}
		mesh->setGeometry(std::move(positions), std::move(flatFaces));
		// The geometry has to be set by now, since faceNormal reads it from the mesh.
		std::vector<Eigen::Vector3d> normals;
		normals.reserve(3 * faces.size());
		for (int f = 0; f < mesh->numberOfFaces(); ++f)
		{
			const Eigen::Vector3d n = mesh->faceNormal(f);
			normals.insert(normals.end(), 3, n);
		}
		mesh->setVertexNormals(std::move(normals));
		return mesh;
	}
}
