/*
 * Decides whether a selection gets the camera settings inspector and creates it on request; the
 * checks run from the cheapest to the query of the camera itself.
 */
#include "video/VideoCameraStreamPropertiesInspector.h"

#include "host/core/DataList.h"
#include "host/core/Properties.h"
#include "video/VideoCameraStream.h"

namespace Quellmar
{
	VideoCameraStreamPropertiesInspector::VideoCameraStreamPropertiesInspector(Data* item)
		: PropertiesInspector(item)
	{
	}

	VideoCameraStreamPropertiesInspector::~VideoCameraStreamPropertiesInspector() = default;

	bool VideoCameraStreamPropertiesInspector::createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() != 1)
			return false;
		// Null for an item of another kind, which ends the check.
		auto* camera = dynamic_cast<VideoCameraStream*>(data[0]);
		if (!camera)
			return false;
		// A camera without configurable settings has nothing to show.
		Properties configuration;
		// Queried even when `out` is null, so a mere test costs as much as the check before a
		// creation.
		camera->configuration(&configuration);
		if (configuration.paramCount(true) == 0)
			return false;
		if (out)
			*out = new VideoCameraStreamPropertiesInspector(camera);
		return true;
	}
}
