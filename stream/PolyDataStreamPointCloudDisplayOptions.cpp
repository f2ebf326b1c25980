/*
 * Copies and compares one point cloud's display options; the member initialisers supply the
 * starting values.
 */
#include "stream/PolyDataStreamPointCloudDisplayOptions.h"

namespace Quellmar
{
	// Starts with point size 1.0, visible, and colour (255, 0, 0).
	PolyDataStreamPointCloudDisplayOptions::PolyDataStreamPointCloudDisplayOptions() = default;

	PolyDataStreamPointCloudDisplayOptions::PolyDataStreamPointCloudDisplayOptions(const PolyDataStreamPointCloudDisplayOptions& other) = default;

	PolyDataStreamPointCloudDisplayOptions& PolyDataStreamPointCloudDisplayOptions::operator=(
		const PolyDataStreamPointCloudDisplayOptions& other) = default;

	PolyDataStreamPointCloudDisplayOptions::~PolyDataStreamPointCloudDisplayOptions() = default;

	std::string PolyDataStreamPointCloudDisplayOptions::id() const
	{
		return "PolyDataStreamPointCloudDisplayOptions";
	}

	bool PolyDataStreamPointCloudDisplayOptions::operator==(const PolyDataStreamPointCloudDisplayOptions& other) const
	{
		const Eigen::Vector3d& a = color.value();
		const Eigen::Vector3d& b = other.color.value();
		// Every option has to match exactly: sizes 1.0 and 1.5 make two objects unequal even with
		// the same colour. A parameter added to the class needs its own term here.
		return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && pointSize.value() == other.pointSize.value() &&
			visible.value() == other.visible.value();
	}
}
