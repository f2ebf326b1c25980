/*
 * Registers the two tracking value types with Qt while the program loads, and builds and compares
 * instrument snapshots by value.
 */
#include "host/tracking/TrackingInstrument.h"

namespace Quellmar
{
	namespace
	{
		// Registered at load time so both types can travel through queued Qt connections.
		const int g_trackerIdType = qRegisterMetaType<TrackerID>("Quellmar::TrackerID");
		const int g_instrumentType = qRegisterMetaType<TrackingInstrument>("Quellmar::TrackingInstrument");
	}

	TrackingInstrument::TrackingInstrument(TrackerID id_, const Eigen::Matrix4d& pose_, double quality_, std::uint64_t timestamp_, int flags_, bool active_)
		: id(std::move(id_))
		, pose(pose_)
		, quality(quality_)
		, timestamp(timestamp_)
		, flags(flags_)
		, active(active_)
	{
	}

	bool TrackingInstrument::operator!=(const TrackingInstrument& other) const
	{
		if (id != other.id || quality != other.quality || timestamp != other.timestamp || flags != other.flags || active != other.active)
			return true;
		// Both matrices share one storage order, so equal offsets hold the same coefficient; the
		// first difference ends the loop. There is no tolerance.
		for (int i = 0; i < 16; ++i)
			if (pose.data()[i] != other.pose.data()[i])
				return true;
		return false;
	}
}
