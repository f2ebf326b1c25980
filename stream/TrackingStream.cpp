/*
 * Connects a store of instruments with the signals and packets that listeners receive. The setters
 * for name and main instrument change the store, take the modification flags it returns and hand
 * them to emitSignals, which builds a packet if data changed. A producer uses emitProducerSignals
 * instead, which makes the same announcements behind the callback gate. The queries forward to the
 * store and return values, so callers keep no reference into it.
 */
#include "stream/TrackingStream.h"

#include "host/core/Log.h"

#include <chrono>

namespace Quellmar
{
	TrackingStream::TrackingStream(const std::string& name)
		: Stream(name)
		, m_instruments(std::make_unique<ThreadSafeInstruments<UnusedSpecial>>())
	{
	}

	TrackingStream::~TrackingStream()
	{
		// From here on m_instruments is null, and nearly every method dereferences it. A producer
		// must therefore have ended before this runs, which is why TrackingSubstream closes itself
		// in its own destructor.
		m_instruments.reset();
	}

	Data::Kind TrackingStream::kind() const
	{
		return Data::Kind::TrackingStream;
	}

	std::string TrackingStream::describe() const
	{
		const std::vector<TrackingInstrument> list = instruments();
		std::string text;
		if (!list.empty())
		{
			size_t active = 0;
			for (const TrackingInstrument& instrument : list)
				active += instrument.active ? 1 : 0;
			// Three instruments give "3 instruments"; the active count is appended only when it
			// differs from the total, so three active ones add nothing.
			text = std::to_string(list.size()) + " instruments";
			if (active != list.size())
				text += " (" + std::to_string(active) + " active)";
		}
		return text + " | " + Stream::describe();
	}

	std::vector<TrackingInstrument> TrackingStream::devices() const
	{
		return m_instruments->instruments();
	}

	std::vector<TrackingInstrument> TrackingStream::instruments() const
	{
		std::vector<TrackingInstrument> list = m_instruments->instruments();
		// An empty store may mean that a subclass keeps its instruments elsewhere, so the virtual
		// devices is asked; the base version just reads the store again.
		if (list.empty())
			return devices();
		return list;
	}

	std::vector<TrackingInstrument> TrackingStream::activeInstruments() const
	{
		std::vector<TrackingInstrument> list = m_instruments->instruments();
		std::vector<TrackingInstrument> active;
		active.reserve(list.size());
		for (TrackingInstrument& instrument : list)
			if (instrument.active)
				active.push_back(std::move(instrument));
		return active;
	}

	int TrackingStream::numInstruments(bool onlyActive) const
	{
		if (onlyActive)
			return static_cast<int>(activeInstruments().size());
		return static_cast<int>(m_instruments->size());
	}

	bool TrackingStream::supportsMainInstrumentSelection() const
	{
		return true;
	}

	bool TrackingStream::supportsInstrumentRenaming() const
	{
		return true;
	}

	std::unique_ptr<TrackingStreamData> TrackingStream::createTrackingStreamData()
	{
		// The list is copied before the main instrument is read, and the store may change in
		// between. If the main instrument is not in the copy, stampFromInstruments falls back to
		// the first one.
		auto packet = std::make_unique<TrackingStreamData>(this, instruments());
		packet->setTimestampArrival(std::chrono::system_clock::now());
		// The main instrument's time is taken from the packet's own copy, so that the stamp
		// always belongs to an instrument the packet holds.
		std::optional<std::string> mainId;
		if (std::optional<TrackingInstrument> main = m_instruments->mainInstrument())
			mainId = main->id.ID();
		packet->stampFromInstruments(mainId);
		return packet;
	}

	void TrackingStream::emitSignals(const Flags<InstrumentModification>& flags)
	{
		if (flags.test(InstrumentModification::InstrumentsChanged))
			signalInstrumentsChanged.emitSignal();
		// The ID is read when the signal goes out, so slots get the main instrument of that
		// moment, not the one at the time of the change.
		if (flags.test(InstrumentModification::MainInstrumentChanged))
			signalMainInstrumentChanged.emitSignal(m_instruments->mainId());
		if (flags.test(InstrumentModification::DataChanged))
		{
			std::shared_ptr<const StreamData> packet(createTrackingStreamData());
			signalNewData.emitSignal(packet);
		}
	}

	bool TrackingStream::emitProducerSignals(const Flags<InstrumentModification>& flags)
	{
		// The pass is held for the whole sequence; one that is refused means nothing is announced.
		Threading::CallbackGate::Pass pass(callbackGate());
		if (!pass)
			return false;
		if (flags.test(InstrumentModification::InstrumentsChanged))
		{
			signalInstrumentsChanged.emitSignal();
			// A slot may have stopped or destroyed the stream, so the pass is asked before any
			// member, such as m_instruments below, is touched again.
			if (!pass.open())
				return false;
		}
		if (flags.test(InstrumentModification::MainInstrumentChanged))
		{
			signalMainInstrumentChanged.emitSignal(m_instruments->mainId());
			if (!pass.open())
				return false;
		}
		if (flags.test(InstrumentModification::DataChanged))
		{
			std::shared_ptr<const StreamData> packet(createTrackingStreamData());
			signalNewData.emitSignal(packet);
		}
		// Only the local pass is used here, since the stream may be gone after the last slot. With
		// no flag set the result is still true while the gate is open.
		return pass.open();
	}

	void TrackingStream::setMainInstrument(unsigned int index)
	{
		if (!supportsMainInstrumentSelection())
			return;
		emitSignals(m_instruments->setMain(index));
	}

	void TrackingStream::setMainInstrumentById(const std::string& id)
	{
		if (!supportsMainInstrumentSelection())
		{
			QLM_LOG_ERROR("TrackingStream", "Cannot select main instrument. Tracking stream does not support main instrument selection.");
			return;
		}
		emitSignals(m_instruments->setMainById(id));
	}

	void TrackingStream::setInstrumentName(const std::string& id, const std::string& name)
	{
		if (!supportsInstrumentRenaming())
		{
			QLM_LOG_ERROR("TrackingStream", "Cannot set instrument name. Tracking stream does not support instrument renaming.");
			return;
		}
		// The lambda changes only the name; the ID, by which the store finds the instrument, stays
		// the same.
		emitSignals(m_instruments->modify(id, [name](const std::string&, TrackingInstrument& instrument) { instrument.id.setName(name); }));
	}

	void TrackingStream::setInstrumentActive(const std::string& id, bool active)
	{
		// With no signal sent, listeners see the new flag in the next packet, where it can also
		// change which instrument gives the device time.
		m_instruments->setActive(id, active);
	}

	bool TrackingStream::isInstrumentActive(const std::string& id) const
	{
		return m_instruments->isActive(id);
	}

	std::optional<TrackingInstrument> TrackingStream::queryInstrument(const std::string& id) const
	{
		return m_instruments->find(id);
	}

	std::optional<TrackingInstrument> TrackingStream::mainInstrument() const
	{
		return m_instruments->mainInstrument();
	}

	unsigned int TrackingStream::mainInstrumentIndex() const
	{
		return m_instruments->mainIndex();
	}

	std::string TrackingStream::mainInstrumentId() const
	{
		return m_instruments->mainId();
	}

	std::string TrackingStream::mainInstrumentName() const
	{
		return m_instruments->mainName();
	}

	void TrackingStream::replaceInstrumentStore(std::unique_ptr<ThreadSafeInstrumentsBase> store)
	{
		// Refusing null keeps the current store and the rule that m_instruments can be
		// dereferenced unchecked. A reference taken earlier from instrumentStore does not survive
		// a successful replacement.
		if (!store)
		{
			QLM_LOG_ERROR("TrackingStream", "replaceInstrumentStore: no store given");
			return;
		}
		m_instruments = std::move(store);
	}
}
