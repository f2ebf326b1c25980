#pragma once

#include "host/core/DataComponent.h"
#include "host/core/Parameter.h"

#include <Eigen/Core>

#include <string>

namespace Quellmar
{
	/// The display options of one point cloud of a poly-data stream (entry i of
	/// `PolyDataStreamDisplayOptions::pointCloudOptions` belongs to point cloud i).
	class PolyDataStreamPointCloudDisplayOptions : public DataComponent<PolyDataStreamPointCloudDisplayOptions>
	{
	public:
		PolyDataStreamPointCloudDisplayOptions();
		/// Copies every option; the copied parameters register with the new component.
		PolyDataStreamPointCloudDisplayOptions(const PolyDataStreamPointCloudDisplayOptions& other);
		/// Assigns every option in member order; each parameter announces the assignment,
		/// changed or not.
		PolyDataStreamPointCloudDisplayOptions& operator=(const PolyDataStreamPointCloudDisplayOptions& other);
		~PolyDataStreamPointCloudDisplayOptions() override;

		/// "PolyDataStreamPointCloudDisplayOptions"
		std::string id() const override;

		/// Equal when every option is equal (colour components compared exactly).
		bool operator==(const PolyDataStreamPointCloudDisplayOptions& other) const;
		bool operator!=(const PolyDataStreamPointCloudDisplayOptions& other) const { return !(*this == other); }

		/// Drawn point size.
		Parameter<double> pointSize{"pointSize", 1.0, this};
		/// The point cloud is shown.
		Parameter<bool> visible{"visible", true, this};
		/// Red, green and blue on a 0 to 255 scale.
		Parameter<Eigen::Vector3d> color{"Color", Eigen::Vector3d(255.0, 0.0, 0.0), this};
	};
}
