#pragma once

#include <memory>

namespace Quellmar
{
	class Mesh;

	/// Builds simple meshes.
	namespace MeshCreator
	{
		/// A UV sphere of the given radius around the origin, with unit vertex normals pointing
		/// outwards and counter-clockwise triangles seen from outside.
		///
		/// `resolution` is the number of segments around the axis (clamped to 3 .. 1024); the
		/// number of rings from pole to pole is half of it (at least 2). With `flatShading`
		/// every triangle has three vertices of its own carrying the face normal, for a
		/// faceted look; otherwise neighbouring triangles share vertices and normals.
		/// A radius that is not a positive finite number gives null, with a logged error.
		std::unique_ptr<Mesh> createSphere(double radius, int resolution, bool flatShading = false);
	}
}
