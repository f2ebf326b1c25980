#pragma once

#include "host/core/Flags.h"
#include "host/core/SignalImpl.h"
#include "host/core/SignalReceiver.h"
#include "host/tracking/TrackerID.h"

#include <QComboBox>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Quellmar
{
	class Data;
	class SignalConnection;
	class TrackingStream;

	/// A combo box for choosing one tracked instrument.
	///
	/// The entries come either from a tracking stream (stream mode: the box refills itself whenever
	/// the stream announces a change of its instrument set) or from a list of tracker IDs (list
	/// mode). The box keeps the ID of the chosen instrument (empty for none) and announces every
	/// real change of it, once, on `signalSelectedInstrumentChanged`; refills never announce their
	/// own clearing and appending. Optionally the first entry is "<no instrument>".
	///
	/// A selection asked for while the box has no instruments can be remembered (pre-selection) and
	/// is applied by the first refill that finds nothing chosen and at least one instrument.
	///
	/// Threads: everything runs on the GUI thread except the functions connected to the stream's
	/// signals: a change announced on another thread queues one refill (never more than one at a
	/// time). The box watches the stream's deletion: afterwards it has no stream entries, nothing
	/// reaches the deleted stream, and refills still queued do nothing harmful.
	class TrackingInstrumentComboBox
		: public QComboBox
		, public SignalReceiver
	{
		Q_OBJECT

	public:
		/// Which parts make an entry's text; combined as `Flags<FormattingOptions>`, other bits ignored.
		enum class FormattingOptions : int
		{
			ShowId = 1,
			ShowModelNumber = 2,
			ShowName = 4
		};

		explicit TrackingInstrumentComboBox(QWidget* parent = nullptr, bool allowPreselection = false);
		~TrackingInstrumentComboBox() override;

		/// Emitted on the GUI thread with the new chosen ID whenever it changes.
		SignalImpl<true, const std::string&> signalSelectedInstrumentChanged;

		/// Stream mode: entries from `stream`, refilled on every change of its instrument set. A null
		/// stream only stores the options (the entries stay as they are). A box already following a
		/// stream stops following it first.
		void initFromTrackingStream(TrackingStream* stream, Flags<FormattingOptions> format, bool addNoInstrumentEntry);
		/// List mode: entries from `ids`, in this order. A box following a stream stops following it.
		void initFromInstruments(const std::vector<TrackerID>& ids, Flags<FormattingOptions> format, bool addNoInstrumentEntry);

		/// Chooses the entry of the instrument with this ID (the empty ID chooses "<no instrument>").
		/// True when that ID is the chosen one afterwards. On a box without instruments and with
		/// pre-selection allowed the ID is remembered silently and the result is false.
		bool selectInstrument(const std::string& id);
		/// The ID of the chosen instrument; empty for none.
		std::string selectedInstrument() const;
		/// Whether a choice made before the box has instruments is remembered (the constructor's flag).
		void setAllowPreselection(bool allow) { m_allowPreselection = allow; }
		/// Text put between the parts of an entry; entries keep their text until the next refill.
		void setSeparator(const std::string& separator);

		/// The text of an entry for `id` with the box's current format and separator.
		QString entryText(const TrackerID& id) const;

	public slots:
		/// Refills the entries and restores or makes the choice.
		void updateComboBox();
		/// Derives the chosen ID from an entry index (-1 for none).
		void setInstrumentIdFromIndex(int index);

	private slots:
		/// Drops the entries of a stream deleted on another thread.
		void onStreamGone();

	private:
		/// Refill on the GUI thread now, or queue one from any other thread.
		void requestRefill();
		void onStreamDeleted(const Data* data);
		void disconnectStream();

		std::vector<TrackerID> m_instrumentIds;
		std::atomic<TrackingStream*> m_stream{nullptr};
		Flags<FormattingOptions> m_format = 255;
		std::string m_selectedId;
		bool m_allowPreselection;
		std::optional<std::string> m_preselection;
		bool m_hasNoInstrumentEntry = false;
		std::string m_separator = "|";
		/// The connections to the followed stream.
		std::vector<std::shared_ptr<SignalConnection>> m_streamConnections;
		/// A queued refill is on its way.
		std::atomic<bool> m_refillPending{false};
	};
	QLM_DECLARE_FLAG_OPERATORS(TrackingInstrumentComboBox::FormattingOptions)
}
