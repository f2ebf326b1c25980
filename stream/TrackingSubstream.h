#pragma once

#include "host/tracking/TrackingInstrument.h"
#include "stream/Substream.h"
#include "stream/TrackingStream.h"

#include <string>
#include <vector>

namespace Quellmar
{
	/// The tracking member of a stream group, whose instruments the group sets frame by frame.
	class TrackingSubstream : public Substream<TrackingStream>
	{
	public:
		TrackingSubstream(StreamGroupBase* parent, std::string name);
		/// Closes the member alone and ends its worker (`closeForDestruction`).
		~TrackingSubstream() override;

		/// Brings the instrument store up to date with the instruments of one frame, before the
		/// group announces the frame's record: an instrument the store does not hold yet is
		/// created active, then every instrument's pose, quality, time stamp and flags are
		/// written. Then, on the calling thread and with no store lock held,
		/// `signalInstrumentsChanged` is emitted when the set of instruments changed and
		/// `signalMainInstrumentChanged` when the main instrument changed. No packet is built:
		/// the group announces the record itself. Instruments missing from the list stay as
		/// they are, and the active flag of an existing instrument is never touched. An empty
		/// list changes nothing.
		void setInstruments(std::vector<TrackingInstrument> instruments);
		/// The same as `setInstruments`.
		void setDevices(std::vector<TrackingInstrument> instruments);
	};
}
