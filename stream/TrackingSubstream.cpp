/*
 * Writes a group's instruments into the store of its tracking member and signals changes of the
 * set or the main instrument. It bypasses emitSignals, which would also build and send a packet
 * for DataChanged.
 */
#include "stream/TrackingSubstream.h"

#include "stream/ThreadSafeInstruments.h"

#include <utility>

namespace Quellmar
{
	TrackingSubstream::TrackingSubstream(StreamGroupBase* parent, std::string name)
		: Substream<TrackingStream>(parent, std::move(name))
	{
	}

	TrackingSubstream::~TrackingSubstream()
	{
		closeForDestruction();
	}

	void TrackingSubstream::setInstruments(std::vector<TrackingInstrument> instruments)
	{
		if (instruments.empty())
			return;
		ThreadSafeInstrumentsBase& store = instrumentStore();
		Flags<InstrumentModification> modifications;
		// Flags are gathered over the whole list, so two new instruments cause one
		// signalInstrumentsChanged, sent once all poses are written.
		for (const TrackingInstrument& instrument : instruments)
		{
			const std::string& id = instrument.id.ID();
			if (!store.find(id))
				modifications |= store.create(instrument.id, true);
			modifications |= store.update(id, instrument.pose, instrument.quality, instrument.timestamp, instrument.flags);
		}
		if (modifications.test(InstrumentModification::InstrumentsChanged))
			signalInstrumentsChanged.emitSignal();
		// Read after the loop, so slots get the main instrument that results from the whole list.
		if (modifications.test(InstrumentModification::MainInstrumentChanged))
			signalMainInstrumentChanged.emitSignal(store.mainId());
	}

	void TrackingSubstream::setDevices(std::vector<TrackingInstrument> instruments)
	{
		setInstruments(std::move(instruments));
	}
}
