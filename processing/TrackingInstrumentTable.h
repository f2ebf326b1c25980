#pragma once

#include "host/core/Flags.h"
#include "host/core/SignalImpl.h"
#include "host/core/SignalReceiver.h"
#include "host/tracking/TrackingInstrument.h"

#include <QStandardItem>
#include <QString>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class QButtonGroup;
class QCheckBox;
class QRadioButton;
class QResizeEvent;
class QTableWidget;
class QTableWidgetItem;
class QVBoxLayout;

namespace Quellmar
{
	class Data;
	class StreamData;
	class TrackingStream;
	class TrackingStreamData;

	/// Options of a `TrackingInstrumentTable`; combined as `Flags<InstrumentTableConfiguration>`.
	/// Bits without an enumerator are ignored.
	enum class InstrumentTableConfiguration : int
	{
		AllowRenaming = 1,         ///< Name cells are editable; a committed edit renames the instrument
		AllowActiveToggle = 2,     ///< the Active check boxes switch the instrument's active flag
		AllowMainSelection = 4,    ///< the Main radio buttons choose the main instrument
		AllowRowSelection = 8      ///< one whole row can be selected; changes are announced
	};
	QLM_DECLARE_FLAG_OPERATORS(InstrumentTableConfiguration)

	/// Lists the instruments of one tracking stream in a table with the columns Main, ID, Name,
	/// Active and Quality, keeps it current while the stream runs and turns the user's edits into
	/// requests on the stream.
	///
	/// The rows are rebuilt whenever the stream announces a change of its instrument set or of its
	/// main instrument; every packet refreshes the Name, Active and Quality cells in place. Refills
	/// never send anything back to the stream: the stream's state is shown, the user's edits go to
	/// the stream, and the table shows their result when the stream announces it.
	///
	/// Threads: everything runs on the GUI thread except the functions connected to the stream's
	/// signals, which only hand work over. Packets are coalesced: the producer side keeps the
	/// newest packet and posts one queued call only when none is pending, so the GUI thread's event
	/// queue stays bounded at any packet rate and the table always shows the newest values. Rebuild
	/// requests are coalesced the same way.
	///
	/// The table watches the stream's deletion: afterwards it has no rows, nothing reaches the
	/// deleted stream, and calls still queued do nothing. (A stream deleted on another thread while
	/// the GUI thread is inside one of the table's calls to it is the caller's fault; the data model
	/// deletes streams on the GUI thread.)
	class TrackingInstrumentTable
		: public QWidget
		, public SignalReceiver
	{
		Q_OBJECT

	public:
		/// Builds the widget over `stream` and fills it. Options the stream cannot honour are
		/// switched off with a warning.
		TrackingInstrumentTable(TrackingStream& stream, Flags<InstrumentTableConfiguration> options, QWidget* parent = nullptr);
		~TrackingInstrumentTable() override;

		/// Emitted on the GUI thread with the ID of the newly selected instrument (empty when the
		/// selection was cleared).
		SignalImpl<false, const std::string&> signalSelectedInstrumentChanged;

		/// The ID of the instrument in the selected row; empty when none is selected.
		std::string selectedInstrument() const;
		/// Selects the row of the instrument with this ID (the empty ID clears the selection).
		/// True when the selection changed and that ID is selected afterwards; false without
		/// `AllowRowSelection`, for the ID already selected and for an ID the stream lacks.
		bool selectInstrument(const std::string& id);

		/// The options in force: the constructor's options less those the stream cannot honour.
		Flags<InstrumentTableConfiguration> tableConfiguration() const { return m_tableConfiguration; }

		/// Recomputes the column widths: content widths, the Quality column filling the rest of the
		/// viewport, or, when the contents are wider than the viewport, the Name column shrunk.
		/// With `setKeepsColumnsWhole` the table is at least as wide as its columns' contents.
		void updateColumnWidths();

		/// Off (the default): a table narrower than its contents shrinks the Name column. On: the
		/// table's least width follows its columns' contents, so a layout that has no room for the
		/// whole table (a panel in a scrolling column) scrolls instead of cutting names short.
		void setKeepsColumnsWhole(bool whole);
		bool keepsColumnsWhole() const { return m_keepsColumnsWhole; }

	public slots:
		/// Rebuilds all rows from the stream's current instruments.
		void updateInstrumentTable();
		/// Refreshes the Name, Active and Quality cells of the existing rows from one packet.
		void onStreamData(std::vector<TrackingInstrument> instruments);
		/// A Main radio button of the row of `id` was toggled (the sender is the button).
		void onMainChanged(std::string id, bool checkState);
		/// An Active check box of the row of `id` changed its state (the sender is the box).
		void onActiveStateChanged(std::string id, int checkState);
		/// Connected to the table's `cellChanged`: a committed Name edit renames the instrument.
		void onCellChanged(int row, int column);
		/// Connected to the table's `itemSelectionChanged`.
		void onItemSelectionChanged();

	protected:
		void resizeEvent(QResizeEvent* event) override;

	private slots:
		/// Applies the newest packet handed over by the producer side.
		void applyPendingPacket();
		/// Clears the rows after the stream was deleted on another thread.
		void onStreamGone();

	private:
		void init();
		/// Posts one queued rebuild unless one is pending already (any thread).
		void requestRebuild();
		/// Runs on the thread that emits the stream's packets.
		void onNewPacket(const std::shared_ptr<const StreamData>& data);
		/// Runs on the thread that deletes the stream.
		void onStreamDeleted(const Data* data);
		QTableWidgetItem* makeNameItem(const QString& name) const;

		std::atomic<TrackingStream*> m_stream;
		Flags<InstrumentTableConfiguration> m_tableConfiguration;
		QVBoxLayout* m_layout = nullptr;
		QTableWidget* m_table = nullptr;
		/// The row of every instrument as placed by the last rebuild.
		std::unordered_map<std::string, int> m_rowOfInstrument;
		/// The instrument ID of every row, as placed by the last rebuild (the exact bytes, which
		/// the displayed text need not keep).
		std::vector<std::string> m_rowIds;
		std::string m_selectedId;
		/// Row by row; owned by the table.
		std::vector<QRadioButton*> m_mainButtons;
		std::vector<QCheckBox*> m_activeBoxes;
		/// The one exclusive group of the Main buttons of the current rows; owned by the widget.
		QButtonGroup* m_mainGroup = nullptr;

		/// Hand-over from the producer side: the newest packet not yet shown, and whether a queued
		/// call to show it is on its way.
		std::mutex m_packetMutex;
		std::shared_ptr<const TrackingStreamData> m_pendingPacket;
		bool m_packetCallPending = false;
		/// A queued rebuild is on its way.
		std::atomic<bool> m_rebuildPending{false};
		bool m_keepsColumnsWhole = false;
	};

	/// An item of the list of tracking sequences of the tracking visualization panel: the name of
	/// the instrument whose sequence it stands for and whether the sequence is live. Its user sets
	/// the item's text.
	class TrackingListItem : public QStandardItem
	{
	public:
		TrackingListItem() = default;
		~TrackingListItem() override;

		QString name;
		bool live = false;
	};
}
