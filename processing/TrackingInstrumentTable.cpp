#include "processing/TrackingInstrumentTable.h"

#include "host/core/Log.h"
#include "host/core/QtHelpers.h"
#include "stream/StreamData.h"
#include "stream/TrackingStream.h"
#include "stream/TrackingStreamData.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMetaType>
#include <QPainter>
#include <QRadioButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTableWidget>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <utility>

namespace Quellmar
{
	namespace
	{
		constexpr int kColumnCount = 5;
		constexpr int kMainColumn = 0;
		constexpr int kIdColumn = 1;
		constexpr int kNameColumn = 2;
		constexpr int kActiveColumn = 3;
		constexpr int kQualityColumn = 4;
		constexpr int kKnownOptions = 1 | 2 | 4 | 8;

		/// The horizontal header: paints each section with the painter's state saved around it, so
		/// that a section never leaves its pen, brush or clip behind for the next one.
		class CustomHeaderView : public QHeaderView
		{
		public:
			CustomHeaderView(Qt::Orientation orientation, QWidget* parent)
				: QHeaderView(orientation, parent)
			{
			}

		protected:
			void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override
			{
				painter->save();
				QHeaderView::paintSection(painter, rect, logicalIndex);
				painter->restore();
			}
		};

		/// Calls `onWidthChanged` when the watched widget's width changes. The table's viewport
		/// gets its final width only after the widget's own resize event on the first show, and
		/// loses or regains the vertical scroll bar's width as rows come and go.
		class WidthWatcher : public QObject
		{
		public:
			WidthWatcher(QWidget* watched, std::function<void()> onWidthChanged)
				: QObject(watched)
				, m_onWidthChanged(std::move(onWidthChanged))
			{
				watched->installEventFilter(this);
			}

			bool eventFilter(QObject* watched, QEvent* event) override
			{
				if (event->type() == QEvent::Resize && !m_inside)
				{
					const auto* resize = static_cast<QResizeEvent*>(event);
					if (resize->size().width() != resize->oldSize().width())
					{
						// Setting column widths may toggle the horizontal scroll bar, which resizes
						// the viewport again (its height only); that needs nothing more.
						m_inside = true;
						m_onWidthChanged();
						m_inside = false;
					}
				}
				return QObject::eventFilter(watched, event);
			}

		private:
			std::function<void()> m_onWidthChanged;
			bool m_inside = false;
		};

		/// A style-sheet rule giving `selector` the same padding on its left and right.
		QString paddingStyle(const QString& selector, const QString& padding)
		{
			return selector + "{ padding-left: " + padding + "px;padding-right: " + padding + "px; }";
		}

		QString qualityText(double quality)
		{
			return QString::number(quality, 'g', 3);
		}

		QString utf8(const std::string& text)
		{
			return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
		}

		QTableWidgetItem* readOnlyItem(const QString& text)
		{
			auto* item = new QTableWidgetItem(text);
			item->setFlags(item->flags() & ~Qt::ItemIsEditable);
			return item;
		}
	}

	TrackingInstrumentTable::TrackingInstrumentTable(TrackingStream& stream, Flags<InstrumentTableConfiguration> options, QWidget* parent)
		: QWidget(parent)
		, m_stream(&stream)
		, m_tableConfiguration(options.bits() & kKnownOptions)
	{
		qRegisterMetaType<TrackingInstrument>("TrackingInstrument");
		qRegisterMetaType<std::vector<TrackingInstrument>>("std::vector<TrackingInstrument>");

		if (m_tableConfiguration.test(InstrumentTableConfiguration::AllowMainSelection) && !stream.supportsMainInstrumentSelection())
		{
			QLM_LOG_WARN("TrackingInstrumentTable", "Stream does not support to select the main instrument. Option is disabled.");
			m_tableConfiguration.reset(InstrumentTableConfiguration::AllowMainSelection);
		}
		if (m_tableConfiguration.test(InstrumentTableConfiguration::AllowRenaming) && !stream.supportsInstrumentRenaming())
		{
			QLM_LOG_WARN("TrackingInstrumentTable", "Stream does not support to rename an instrument. Option is disabled.");
			m_tableConfiguration.reset(InstrumentTableConfiguration::AllowRenaming);
		}
		init();
	}

	TrackingInstrumentTable::~TrackingInstrumentTable()
	{
		// The stream's functions use the members below: end the connections first. This waits for
		// an emission in progress on a producer thread.
		disconnectAll();
		// The table goes while the members its signals reach are still there, and says nothing
		// on its way out.
		if (m_table)
		{
			m_table->blockSignals(true);
			delete m_table;
			m_table = nullptr;
		}
	}

	void TrackingInstrumentTable::init()
	{
		m_layout = new QVBoxLayout(this);
		m_layout->setContentsMargins(0, 0, 0, 0);
		m_table = new QTableWidget(this);
		m_layout->addWidget(m_table);

		m_table->setHorizontalHeader(new CustomHeaderView(Qt::Horizontal, m_table));
		m_table->setColumnCount(kColumnCount);
		m_table->verticalHeader()->hide();
		m_table->horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
		m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
		if (m_tableConfiguration.test(InstrumentTableConfiguration::AllowRowSelection))
		{
			m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
			m_table->setSelectionMode(QAbstractItemView::SingleSelection);
		}
		else
			m_table->setSelectionMode(QAbstractItemView::NoSelection);
		m_table->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
		new WidthWatcher(m_table->viewport(), [this]() { updateColumnWidths(); });

		m_mainGroup = new QButtonGroup(this);
		m_mainGroup->setExclusive(true);

		connect(m_table, &QTableWidget::cellChanged, this, &TrackingInstrumentTable::onCellChanged);
		connect(m_table, &QTableWidget::itemSelectionChanged, this, &TrackingInstrumentTable::onItemSelectionChanged);

		// Connected before the first fill, so that no change between the fill and the connection
		// is missed; what arrives meanwhile only queues a rebuild or a packet.
		TrackingStream* stream = m_stream.load();
		stream->signalInstrumentsChanged.connect(this, [this]() { requestRebuild(); });
		stream->signalMainInstrumentChanged.connect(this, [this](const std::string&) { requestRebuild(); });
		stream->signalNewData.connect(this, [this](std::shared_ptr<const StreamData> data) { onNewPacket(data); });
		stream->signalDeleted.connect(this, [this](const Data* data) { onStreamDeleted(data); });

		updateInstrumentTable();
	}

	std::string TrackingInstrumentTable::selectedInstrument() const
	{
		return m_selectedId;
	}

	bool TrackingInstrumentTable::selectInstrument(const std::string& id)
	{
		if (!m_tableConfiguration.test(InstrumentTableConfiguration::AllowRowSelection))
			return false;
		if (id == m_selectedId)
			return false;
		m_selectedId = id;
		updateInstrumentTable();
		if (m_selectedId != id)
			return false;
		const std::string selected = m_selectedId;
		signalSelectedInstrumentChanged.emitSignal(selected);
		return true;
	}

	void TrackingInstrumentTable::requestRebuild()
	{
		if (!m_rebuildPending.exchange(true))
			QtHelpers::postTo(this, [this]() { updateInstrumentTable(); });
	}

	void TrackingInstrumentTable::onNewPacket(const std::shared_ptr<const StreamData>& data)
	{
		auto packet = std::dynamic_pointer_cast<const TrackingStreamData>(data);
		if (!packet)
			return;
		bool post = false;
		{
			std::lock_guard<std::mutex> lock(m_packetMutex);
			m_pendingPacket = std::move(packet);
			post = !m_packetCallPending;
			m_packetCallPending = true;
		}
		if (post)
			QtHelpers::postTo(this, [this]() { applyPendingPacket(); });
	}

	void TrackingInstrumentTable::applyPendingPacket()
	{
		std::shared_ptr<const TrackingStreamData> packet;
		{
			std::lock_guard<std::mutex> lock(m_packetMutex);
			packet = std::move(m_pendingPacket);
			m_pendingPacket.reset();
			m_packetCallPending = false;
		}
		if (packet && m_stream.load())
			onStreamData(packet->instruments());
	}

	void TrackingInstrumentTable::onStreamDeleted(const Data* data)
	{
		TrackingStream* stream = m_stream.load();
		if (!stream || data != static_cast<const Data*>(stream))
			return;
		m_stream.store(nullptr);
		{
			std::lock_guard<std::mutex> lock(m_packetMutex);
			m_pendingPacket.reset();
		}
		if (QThread::currentThread() == thread())
			onStreamGone();
		else
			QtHelpers::postTo(this, [this]() { onStreamGone(); });
	}

	void TrackingInstrumentTable::onStreamGone()
	{
		if (!m_stream.load())
			updateInstrumentTable();
	}

	QTableWidgetItem* TrackingInstrumentTable::makeNameItem(const QString& name) const
	{
		auto* item = new QTableWidgetItem(name);
		if (m_tableConfiguration.test(InstrumentTableConfiguration::AllowRenaming))
			item->setFlags(item->flags() | Qt::ItemIsEditable);
		else
			item->setFlags(item->flags() & ~Qt::ItemIsEditable);
		return item;
	}

	void TrackingInstrumentTable::updateInstrumentTable()
	{
		// Cleared before the stream is read: a change announced from now on queues a new rebuild.
		m_rebuildPending.store(false);

		TrackingStream* stream = m_stream.load();
		std::vector<TrackingInstrument> instruments;
		std::string mainId;
		if (stream)
		{
			instruments = stream->instruments();
			mainId = stream->mainInstrumentId();
		}
		const int count = static_cast<int>(instruments.size());

		m_table->blockSignals(true);

		// The old buttons leave the group before they go, so that the new rows' buttons are the
		// only ones it keeps exclusive. Removing the rows releases the old cell widgets (deleted
		// later by the view, so that a rebuild started from one of their own signals is safe).
		for (QAbstractButton* button : m_mainGroup->buttons())
			m_mainGroup->removeButton(button);
		m_table->setRowCount(0);
		m_table->clear();
		m_table->setColumnCount(kColumnCount);
		m_table->setHorizontalHeaderLabels(QString("Main;ID;Name;Active;Quality").split(';'));
		m_mainButtons.assign(count, nullptr);
		m_activeBoxes.assign(count, nullptr);
		m_rowIds.assign(count, std::string());
		m_rowOfInstrument.clear();
		m_table->setRowCount(count);

		const QString applicationStyle = qApp ? qApp->styleSheet() : QString();
		const bool mainSelection = m_tableConfiguration.test(InstrumentTableConfiguration::AllowMainSelection);
		const bool activeToggle = m_tableConfiguration.test(InstrumentTableConfiguration::AllowActiveToggle);
		for (int row = 0; row < count; ++row)
		{
			const TrackingInstrument& instrument = instruments[static_cast<size_t>(row)];
			const std::string id = instrument.id.ID();

			auto* button = new QRadioButton(m_table);
			m_mainButtons[static_cast<size_t>(row)] = button;
			m_mainGroup->addButton(button);
			button->setChecked(id == mainId);
			if (mainSelection)
				connect(button, &QRadioButton::toggled, this, [this, id](bool checked) { onMainChanged(id, checked); });
			else
				button->setEnabled(false);
			button->setStyleSheet(applicationStyle + paddingStyle("QRadioButton", "8"));
			m_table->setCellWidget(row, kMainColumn, button);

			m_table->setItem(row, kIdColumn, readOnlyItem(utf8(id)));
			m_table->setItem(row, kNameColumn, makeNameItem(utf8(instrument.id.name())));

			auto* box = new QCheckBox(m_table);
			m_activeBoxes[static_cast<size_t>(row)] = box;
			if (activeToggle)
				connect(box, &QCheckBox::stateChanged, this, [this, id](int state) { onActiveStateChanged(id, state); });
			else
				box->setEnabled(false);
			box->setStyleSheet(applicationStyle + paddingStyle("QCheckBox", "8"));
			m_table->setCellWidget(row, kActiveColumn, box);
			QtHelpers::setSilent(box, instrument.active);

			m_table->setItem(row, kQualityColumn, readOnlyItem(qualityText(instrument.quality)));

			m_rowIds[static_cast<size_t>(row)] = id;
			m_rowOfInstrument[id] = row;
		}

		m_table->blockSignals(false);
		updateColumnWidths();

		// The selection: an instrument with an empty ID is never restored as the selected one, since
		// the empty ID stands for "nothing selected".
		auto selected = m_selectedId.empty() ? m_rowOfInstrument.end() : m_rowOfInstrument.find(m_selectedId);
		if (selected != m_rowOfInstrument.end())
			m_table->selectRow(selected->second);   // onItemSelectionChanged finds the same ID
		else
			m_selectedId.clear();
	}

	void TrackingInstrumentTable::onStreamData(std::vector<TrackingInstrument> instruments)
	{
		if (!m_stream.load())
			return;
		m_table->blockSignals(true);
		bool nameChanged = false;
		QAbstractItemModel* model = m_table->model();
		for (const TrackingInstrument& instrument : instruments)
		{
			auto it = m_rowOfInstrument.find(instrument.id.ID());
			if (it == m_rowOfInstrument.end())
				continue;   // the next rebuild adds it
			const int row = it->second;
			if (row < 0 || row >= m_table->rowCount() || static_cast<size_t>(row) >= m_activeBoxes.size())
				continue;
			const QString name = utf8(instrument.id.name());
			const QTableWidgetItem* nameItem = m_table->item(row, kNameColumn);
			if (!nameItem || nameItem->text() != name)
			{
				m_table->setItem(row, kNameColumn, makeNameItem(name));
				nameChanged = true;
			}
			QtHelpers::setSilent(m_activeBoxes[static_cast<size_t>(row)], instrument.active);
			model->setData(model->index(row, kQualityColumn), qualityText(instrument.quality), Qt::EditRole);
		}
		m_table->blockSignals(false);
		if (nameChanged)
			updateColumnWidths();
		else
			m_table->viewport()->update();
	}

	void TrackingInstrumentTable::onMainChanged(std::string id, bool checkState)
	{
		auto* button = qobject_cast<QRadioButton*>(sender());
		TrackingStream* stream = m_stream.load();
		if (!button || !button->isChecked() || !stream)
			return;
		stream->setMainInstrumentById(id);
	}

	void TrackingInstrumentTable::onActiveStateChanged(std::string id, int checkState)
	{
		auto* box = qobject_cast<QCheckBox*>(sender());
		TrackingStream* stream = m_stream.load();
		if (!box || !stream)
			return;
		stream->setInstrumentActive(id, box->isChecked());
	}

	void TrackingInstrumentTable::onCellChanged(int row, int column)
	{
		if (column != kNameColumn)
			return;
		TrackingStream* stream = m_stream.load();
		const QTableWidgetItem* idItem = m_table->item(row, kIdColumn);
		const QTableWidgetItem* nameItem = m_table->item(row, kNameColumn);
		if (!stream || !idItem || !nameItem || row < 0 || static_cast<size_t>(row) >= m_rowIds.size())
			return;
		const QByteArray name = nameItem->text().toUtf8();
		stream->setInstrumentName(m_rowIds[static_cast<size_t>(row)], std::string(name.constData(), static_cast<size_t>(name.size())));
		// A rename the stream refuses announces nothing: show the stream's state again all the same.
		requestRebuild();
	}

	void TrackingInstrumentTable::onItemSelectionChanged()
	{
		std::string id;
		const QModelIndexList selected = m_table->selectionModel() ? m_table->selectionModel()->selectedIndexes() : QModelIndexList();
		if (!selected.isEmpty())
		{
			const int row = selected.first().row();
			if (row >= 0 && static_cast<size_t>(row) < m_rowIds.size())
				id = m_rowIds[static_cast<size_t>(row)];
		}
		if (id == m_selectedId)
			return;
		m_selectedId = id;
		signalSelectedInstrumentChanged.emitSignal(id);
	}

	void TrackingInstrumentTable::updateColumnWidths()
	{
		m_table->resizeColumnsToContents();
		int others = 0;
		for (int column = 0; column < kQualityColumn; ++column)
			others += m_table->columnWidth(column);
		if (m_keepsColumnsWhole)
		{
			// No narrower than the columns' texts: the panel around scrolls instead.
			const int scrollBar = m_table->verticalScrollBar()->isVisible() ? m_table->verticalScrollBar()->sizeHint().width() : 0;
			const int needed = others + m_table->columnWidth(kQualityColumn) + 2 * m_table->frameWidth() + scrollBar;
			if (m_table->minimumWidth() != needed)
				m_table->setMinimumWidth(needed);
		}
		const int rest = m_table->viewport()->width() - others;
		const int last = m_table->columnWidth(kQualityColumn);
		if (rest >= last)
			m_table->setColumnWidth(kQualityColumn, rest);
		else
		{
			const int name = m_table->columnWidth(kNameColumn) - (last - rest);
			m_table->setColumnWidth(kNameColumn, std::max(name, m_table->horizontalHeader()->minimumSectionSize()));
		}
		m_table->viewport()->update();
	}

	void TrackingInstrumentTable::setKeepsColumnsWhole(bool whole)
	{
		m_keepsColumnsWhole = whole;
		if (!whole)
			m_table->setMinimumWidth(0);
		updateColumnWidths();
	}

	void TrackingInstrumentTable::resizeEvent(QResizeEvent* event)
	{
		QWidget::resizeEvent(event);
		updateColumnWidths();
	}

	TrackingListItem::~TrackingListItem() = default;
}
