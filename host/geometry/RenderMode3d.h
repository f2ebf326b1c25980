#pragma once

namespace Quellmar
{
	namespace Geometry
	{
		/// How a surface mesh is drawn in a 3D view. Written to configurations as an integer.
		/// The GL mesh renderer takes it over as `GlMesh::RenderMode3d`.
		enum RenderMode3d
		{
			Surface = 0,               ///< filled triangles
			SurfaceAndWireframe = 1,   ///< filled triangles with their edges on top
			Wireframe = 2,             ///< the triangle edges only
			Intersection = 3           ///< the mesh's intersection with the view's slice plane
		};
	}

	template <typename E>
	struct ParameterEnumRange;

	/// A parameter of this type accepts the four modes only.
	template <>
	struct ParameterEnumRange<Geometry::RenderMode3d>
	{
		static constexpr bool known = true;
		static constexpr long long minimum = 0;
		static constexpr long long maximum = 3;
	};
}
