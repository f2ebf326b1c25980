#pragma once

#include <Eigen/Core>

namespace Quellmar
{
	class Mesh;

	namespace MeshProcessing
	{
		/// Small whole-mesh operations.
		namespace Misc
		{
			/// Applies a homogeneous 4x4 transformation to the mesh's geometry permanently:
			/// every vertex is mapped, and vertex and half-edge normals are mapped with the
			/// matching normal transformation and re-normalised (zero normals stay zero).
			/// The mesh's data-to-world matrix is not touched. A null mesh, or a matrix with a
			/// non-finite element, changes nothing and gives false with a logged warning.
			bool burnInTransformation(Mesh* mesh, const Eigen::Matrix4d& transformation);
			bool burnInTransformation(Mesh& mesh, const Eigen::Matrix4d& transformation);
		}
	}
}
