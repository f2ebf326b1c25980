/*
 * Copies and compares one mesh's display options, whose defaults and parameter names are set by
 * the member initialisers in the class.
 */
#include "stream/PolyDataStreamMeshDisplayOptions.h"

namespace Quellmar
{
	PolyDataStreamMeshDisplayOptions::PolyDataStreamMeshDisplayOptions() = default;

	// Members are copied from `other`, so the in-class defaults do not apply here.
	PolyDataStreamMeshDisplayOptions::PolyDataStreamMeshDisplayOptions(const PolyDataStreamMeshDisplayOptions& other) = default;

	PolyDataStreamMeshDisplayOptions& PolyDataStreamMeshDisplayOptions::operator=(const PolyDataStreamMeshDisplayOptions& other) = default;

	PolyDataStreamMeshDisplayOptions::~PolyDataStreamMeshDisplayOptions() = default;

	std::string PolyDataStreamMeshDisplayOptions::id() const
	{
		return "PolyDataStreamMeshDisplayOptions";
	}

	bool PolyDataStreamMeshDisplayOptions::operator==(const PolyDataStreamMeshDisplayOptions& other) const
	{
		const Eigen::Vector3d& a = color.value();
		const Eigen::Vector3d& b = other.color.value();
		// Options are listed by hand, so a new parameter must be added here or differences in it
		// go unnoticed. Colours have no tolerance: 255.0 and 254.999 differ.
		return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && applyLighting.value() == other.applyLighting.value() &&
			renderMode.value() == other.renderMode.value() && visible.value() == other.visible.value() &&
			applyNormals.value() == other.applyNormals.value();
	}
}
