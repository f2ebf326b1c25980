#pragma once

#include "host/core/Signal.h"
#include "host/tracking/TrackingInstrument.h"
#include "stream/Stream.h"
#include "stream/ThreadSafeInstruments.h"
#include "stream/TrackingStreamData.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Quellmar
{
	/// Base class of every stream that delivers tracked instruments.
	///
	/// The instruments live in an instrument store. A producer changes the store, takes the
	/// flags it returns and passes them to `emitSignals`, which announces, on the producer's
	/// thread and with no store lock held: `signalInstrumentsChanged`, then
	/// `signalMainInstrumentChanged`, then a new packet on `signalNewData`. Subclasses that
	/// keep their instruments elsewhere override `devices` and emit their packets themselves.
	///
	/// The GUI may rename, select and activate instruments from its own thread while a
	/// producer writes: the store serialises both.
	class TrackingStream : public Stream
	{
	public:
		explicit TrackingStream(const std::string& name);
		/// Destroys the store, then both instrument signals, then the stream base.
		~TrackingStream() override;

		/// The set of instruments, or the identity (name, model number) of one, changed.
		SignalImpl<true> signalInstrumentsChanged;
		/// The main instrument changed; carries the new main instrument's ID.
		SignalImpl<true, const std::string&> signalMainInstrumentChanged;

		/// \name Data
		/// @{
		Data::Kind kind() const override;
		/// E.g. "3 instruments (1 active) | Running | 30.0 Hz"; without instruments only
		/// " | " and the stream's own description.
		std::string describe() const override;
		/// @}

		/// The instruments as the source keeps them; the base gives the store's.
		virtual std::vector<TrackingInstrument> devices() const;
		/// The store's instruments in ID order, or `devices` when the store is empty.
		virtual std::vector<TrackingInstrument> instruments() const;
		/// The store's instruments whose active flag is set, in ID order.
		virtual std::vector<TrackingInstrument> activeInstruments() const;
		/// The number of active instruments, or with `onlyActive` false the store's size.
		virtual int numInstruments(bool onlyActive) const;
		virtual bool supportsMainInstrumentSelection() const;
		virtual bool supportsInstrumentRenaming() const;

		/// A packet of the current instruments, stamped with the arrival time now and the
		/// device time of the active main instrument (else the first instrument's, else 0).
		std::unique_ptr<TrackingStreamData> createTrackingStreamData();

		/// Announces a change of the store (see the class description). No flag: nothing.
		void emitSignals(const Flags<InstrumentModification>& flags);
		/// `emitSignals` for the stream's producer, on its own thread (its worker, a timer): the
		/// announcements pass the stream's callback gate, as `emitNewData`. False when the stream
		/// is stopped or closed, or when a slot ended or destroyed it: the producer then returns at
		/// once and touches nothing of the stream.
		bool emitProducerSignals(const Flags<InstrumentModification>& flags);

		/// Selects the main instrument by position in ID order; ignored when selection is not supported.
		void setMainInstrument(unsigned int index);
		/// Selects the main instrument by ID.
		void setMainInstrumentById(const std::string& id);
		/// Renames an instrument.
		void setInstrumentName(const std::string& id, const std::string& name);
		/// Sets an instrument's active flag; announces nothing.
		void setInstrumentActive(const std::string& id, bool active);
		bool isInstrumentActive(const std::string& id) const;
		/// A copy of the instrument with that ID, if any.
		std::optional<TrackingInstrument> queryInstrument(const std::string& id) const;
		/// A copy of the main instrument, if the store holds it.
		std::optional<TrackingInstrument> mainInstrument() const;
		unsigned int mainInstrumentIndex() const;
		std::string mainInstrumentId() const;
		std::string mainInstrumentName() const;

	protected:
		/// The instrument store.
		ThreadSafeInstrumentsBase& instrumentStore() const { return *m_instruments; }
		/// Puts another store in place of the current one (from a subclass constructor, before
		/// any other thread can reach the stream); the new store is set before the old one goes.
		void replaceInstrumentStore(std::unique_ptr<ThreadSafeInstrumentsBase> store);

		/// The instrument store; never null.
		std::unique_ptr<ThreadSafeInstrumentsBase> m_instruments;
	};
}
