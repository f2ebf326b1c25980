#pragma once

#include "host/tracking/TrackerID.h"

#include <Eigen/Core>
#include <QMetaType>

#include <cstdint>

namespace Quellmar
{
	/// One tracked instrument at one moment: identity, pose, quality, time stamp, flags and
	/// active flag. A plain value: copied member by member.
	struct TrackingInstrument
	{
		TrackerID id;                                             ///< identity
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();       ///< instrument to tracker, column-major
		double quality = 0.0;                                     ///< 0 (none) .. 1 (best)
		std::uint64_t timestamp = 0;                              ///< device time, milliseconds
		int flags = 0;                                            ///< device-specific bits
		bool active = true;

		TrackingInstrument() = default;
		TrackingInstrument(TrackerID id, const Eigen::Matrix4d& pose, double quality = 0.0, std::uint64_t timestamp = 0, int flags = 0, bool active = true);

		/// True when any member differs; doubles are compared with `!=`, so a pose or quality
		/// holding a NaN always differs.
		bool operator!=(const TrackingInstrument& other) const;
		bool operator==(const TrackingInstrument& other) const { return !(*this != other); }
	};
}

Q_DECLARE_METATYPE(Quellmar::TrackingInstrument)
