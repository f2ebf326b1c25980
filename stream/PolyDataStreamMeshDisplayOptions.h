#pragma once

#include "host/core/DataComponent.h"
#include "host/core/Parameter.h"
#include "host/geometry/RenderMode3d.h"

#include <Eigen/Core>

#include <string>

namespace Quellmar
{
	/// The display options of one mesh of a poly-data stream (entry i of
	/// `PolyDataStreamDisplayOptions::meshOptions` belongs to mesh i of the stream's packets).
	class PolyDataStreamMeshDisplayOptions : public DataComponent<PolyDataStreamMeshDisplayOptions>
	{
	public:
		PolyDataStreamMeshDisplayOptions();
		/// Copies every option; the copied parameters register with the new component.
		PolyDataStreamMeshDisplayOptions(const PolyDataStreamMeshDisplayOptions& other);
		/// Assigns every option in member order; each parameter announces the assignment,
		/// changed or not.
		PolyDataStreamMeshDisplayOptions& operator=(const PolyDataStreamMeshDisplayOptions& other);
		~PolyDataStreamMeshDisplayOptions() override;

		/// "PolyDataStreamMeshDisplayOptions"
		std::string id() const override;

		/// Equal when every option is equal (colour components compared exactly).
		bool operator==(const PolyDataStreamMeshDisplayOptions& other) const;
		bool operator!=(const PolyDataStreamMeshDisplayOptions& other) const { return !(*this == other); }

		/// Use the mesh's normals.
		Parameter<bool> applyNormals{"applyNormals", true, this};
		/// How the mesh is drawn.
		Parameter<Geometry::RenderMode3d> renderMode{"renderMode", Geometry::Surface, this};
		/// Shade the mesh with the view's lighting.
		Parameter<bool> applyLighting{"applyLighting", true, this};
		/// The mesh is shown.
		Parameter<bool> visible{"visible", true, this};
		/// Red, green and blue on a 0 to 255 scale.
		Parameter<Eigen::Vector3d> color{"Color", Eigen::Vector3d(255.0, 0.0, 0.0), this};
	};
}
