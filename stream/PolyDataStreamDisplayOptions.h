#pragma once

#include "host/core/DataComponent.h"
#include "stream/PolyDataStreamMeshDisplayOptions.h"
#include "stream/PolyDataStreamPointCloudDisplayOptions.h"

#include <string>
#include <vector>

namespace Quellmar
{
	class Properties;

	/// The display options of every mesh and point cloud of a poly-data stream, kept in the
	/// stream's component list: entry i of `meshOptions` belongs to mesh i of the stream's
	/// packets, entry i of `pointCloudOptions` to point cloud i. Both lists start empty; the
	/// display handler sizes them.
	///
	/// Stored as one sub-block "PolyDataStreamMeshDisplayOptions" per mesh, then one sub-block
	/// "PolyDataStreamPointCloudDisplayOptions" per point cloud. Used on one thread (the one
	/// that shows and edits the options); no locking.
	class PolyDataStreamDisplayOptions : public DataComponent<PolyDataStreamDisplayOptions>
	{
	public:
		PolyDataStreamDisplayOptions();
		PolyDataStreamDisplayOptions(const PolyDataStreamDisplayOptions& other);
		PolyDataStreamDisplayOptions& operator=(const PolyDataStreamDisplayOptions& other);
		~PolyDataStreamDisplayOptions() override;

		/// "PolyDataStreamDisplayOptions"
		std::string id() const override;

		/// Replaces both lists by the options read from the block's sub-blocks, in order;
		/// sub-blocks of other names and values stored in the block itself are ignored, and a
		/// key missing in a sub-block leaves that option at its default. A null block changes
		/// nothing.
		void configure(const Properties* properties) override;
		/// Appends one sub-block per mesh, then one per point cloud. A null block writes nothing.
		void configuration(Properties* properties) const override;

		/// Equal when both lists have the same lengths and are pairwise equal in order.
		bool operator==(const PolyDataStreamDisplayOptions& other) const;
		bool operator!=(const PolyDataStreamDisplayOptions& other) const { return !(*this == other); }

		std::vector<PolyDataStreamMeshDisplayOptions> meshOptions;
		std::vector<PolyDataStreamPointCloudDisplayOptions> pointCloudOptions;
	};
}
