#pragma once

#include "host/algorithm/PropertiesInspector.h"

namespace Quellmar
{
	class DataList;

	/// "Streaming;Camera Settings": the settings dialog of one camera stream
	/// (`VideoCameraStreamPropertiesInspectorController` does the work). Offered when exactly one
	/// camera stream with configurable settings is selected.
	class VideoCameraStreamPropertiesInspector : public PropertiesInspector
	{
	public:
		explicit VideoCameraStreamPropertiesInspector(Data* item);
		~VideoCameraStreamPropertiesInspector() override;

		/// True for a list of exactly one `VideoCameraStream` whose configuration holds at least one
		/// parameter; then, with a non-null `out`, a new inspector of it is stored there (owned by
		/// the caller). For a remote camera the configuration costs a round trip to its host.
		static bool createCompatible(const DataList& data, Algorithm** out);
	};
}
