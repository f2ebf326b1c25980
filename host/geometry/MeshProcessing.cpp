/*
 * Applies a 4x4 matrix to the stored vertices and normals of a mesh. The pointer overload only
 * rejects null and passes on to the reference overload, which checks the matrix, maps the
 * vertices, and then maps whichever normal lists the mesh has through one shared normal matrix.
 */
#include "host/geometry/MeshProcessing.h"

#include "host/core/Log.h"
#include "host/geometry/Math.h"
#include "host/geometry/Mesh.h"

#include <cmath>
#include <vector>

namespace Quellmar::MeshProcessing::Misc
{
	namespace
	{
		const char* const kMeshProcessingCategory = "MeshProcessing";

		Eigen::Vector3d mapPoint(const Eigen::Matrix4d& m, const Eigen::Vector3d& p)
		{
			const Eigen::Vector4d h = m * Eigen::Vector4d(p[0], p[1], p[2], 1.0);
			if (h[3] == 1.0)
				return h.head<3>();
			return h.head<3>() / h[3];
		}

		void mapNormals(const Eigen::Matrix3d& normalMatrix, std::vector<Eigen::Vector3d>& normals)
		{
			for (auto& n : normals)
			{
				if (n.isZero(0.0))
					continue;
				const Eigen::Vector3d mapped = normalMatrix * n;
				const double length = mapped.norm();
				// A singular matrix can flatten a normal to length 0; it then becomes zero instead
				// of a NaN from the division.
				n = (length > 0.0 && std::isfinite(length)) ? Eigen::Vector3d(mapped / length) : Eigen::Vector3d::Zero();
			}
		}
	}

	bool burnInTransformation(Mesh* mesh, const Eigen::Matrix4d& transformation)
	{
		if (!mesh)
		{
			QLM_LOG_WARN(kMeshProcessingCategory, "burnInTransformation: no mesh given");
			return false;
		}
		return burnInTransformation(*mesh, transformation);
	}

	bool burnInTransformation(Mesh& mesh, const Eigen::Matrix4d& transformation)
	{
		// Checked before the first vertex is written, so a refused matrix cannot leave the mesh
		// half transformed.
		if (!transformation.allFinite())
		{
			QLM_LOG_WARN(kMeshProcessingCategory, "burnInTransformation: the transformation has a non-finite element; the mesh is left as it was");
			return false;
		}
		for (int v = 0; v < mesh.numberOfVertices(); ++v)
			mesh.setVertex(v, mapPoint(transformation, mesh.vertex(v)));

		// Built from the upper left 3x3 block alone: a translation moves points but does not turn
		// normals.
		const Eigen::Matrix3d normalMatrix = Math::normalMatrix(transformation.block<3, 3>(0, 0));
		if (mesh.hasVertexNormals())
		{
			std::vector<Eigen::Vector3d> normals = mesh.vertexNormals();
			mapNormals(normalMatrix, normals);
			mesh.setVertexNormals(std::move(normals));
		}
		if (mesh.hasHalfedgeNormals())
		{
			std::vector<Eigen::Vector3d> normals = mesh.halfedgeNormals();
			mapNormals(normalMatrix, normals);
			mesh.setHalfedgeNormals(std::move(normals));
		}
		return true;
	}
}
