#pragma once

#include "host/tracking/TrackingInstrument.h"
#include "stream/StreamData.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Quellmar
{
	class DataComponentList;
	class TrackingStream;

	/// One packet of a tracking stream: the states of its instruments at one moment.
	///
	/// The device time stamp is that of the stream's main instrument when the stream has an
	/// active main instrument in the packet, otherwise the first instrument's, and 0 for an
	/// empty packet. Like every record, a packet is not changed once emitted.
	class TrackingStreamData : public StreamData
	{
	public:
		/// A packet of `stream` holding `instruments` in the given order. When `stream` is a
		/// tracking stream that holds instruments and their number differs from the packet's,
		/// a warning is logged; the packet keeps what it was given.
		TrackingStreamData(Stream* stream, std::vector<TrackingInstrument> instruments);
		~TrackingStreamData() override;

		/// A copy with the same stream, time stamps, components and instruments.
		std::unique_ptr<StreamData> clone() const override;

		/// A copy of the instrument list.
		std::vector<TrackingInstrument> instruments() const;
		/// The number of instruments in the packet.
		size_t numInstruments() const { return m_instruments.size(); }
		/// A copy of the first instrument with this ID, if any.
		std::optional<TrackingInstrument> instrument(const std::string& id) const;
		/// A copy of the first instrument with this name, if any.
		std::optional<TrackingInstrument> instrumentByName(const std::string& name) const;

		/// The packet's stream as a tracking stream; null when it has none or it is of another kind.
		TrackingStream* trackingStream() const;

		/// Takes the instruments and components of `other` (for packets not yet shared). The
		/// device time stamp follows the packet rule again (main instrument, else first); an
		/// empty list keeps it. A null `other` is refused with a logged error.
		void update(const TrackingStreamData* other);
		/// Replaces the packet's own components by copies of `components`.
		void updateComponents(const DataComponentList& components);

		/// Sets the device time stamp from the instruments: the time of the instrument with
		/// `mainId` when it is in the packet and active, otherwise the first instrument's. An
		/// empty packet keeps its time stamp.
		void stampFromInstruments(const std::optional<std::string>& mainId);

	protected:
		TrackingStreamData(const TrackingStreamData& other);

	private:
		std::vector<TrackingInstrument> m_instruments;
	};
}
