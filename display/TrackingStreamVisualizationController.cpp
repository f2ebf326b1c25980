/*
 * Builds a Qt panel that mirrors the algorithm's live tracking sequences as checkable rows and 3D
 * renderers. A change in the number of instruments rebuilds everything in one pass, and afterwards
 * a row number is the shared key into the model, the renderers, the sequences, their connections
 * and the update times. Sequence changes stamp the update time and repaint, while a timer turns
 * those times into status text. Check boxes reach the renderers only through the model's item
 * signal. Renderers must leave the views before they are destroyed, because the views are given
 * raw pointers to objects owned here.
 */
#include "display/TrackingStreamVisualizationController.h"

#include "display/TrackingStreamVisualizationAlgorithm.h"
#include "host/core/QtHelpers.h"
#include "host/core/SignalConnection.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlTrackingSequence.h"
#include "host/gui/GlView.h"
#include "host/gui/ImageView3D.h"
#include "host/gui/TransformationMatrixWidget.h"
#include "host/gui/View.h"
#include "host/image/TrackedSharedImageSet.h"
#include "host/tracking/TrackingSequence.h"

#include "ui_TrackingStreamVisualization.h"

#include <QCheckBox>
#include <QComboBox>
#include <QItemSelectionModel>
#include <QListView>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QTimer>

#include <algorithm>

namespace Quellmar
{
	namespace
	{
		// Both values go into one arg call, which substitutes them in a single pass, so a tracker
		// name that itself contains "%2" is shown as it is and not replaced by the status.
		QString statusText(const QString& name, bool live)
		{
			return QString("%1 - Status: %2").arg(name, live ? QString("Live") : QString("Stale"));
		}
	}

	// A null algorithm is tolerated: the panel is still built, but without limit changes or
	// algorithm signals.
	TrackingStreamVisualizationController::TrackingStreamVisualizationController(TrackingStreamVisualizationAlgorithm* algorithm)
		: QWidget(nullptr)
		, AlgorithmController(algorithm)
		, m_algorithmVis(algorithm)
		, m_form(std::make_unique<Ui_TrackingStreamVisualization>())
		, m_model(new QStandardItemModel(this))
		, m_listView(new QListView(this))
		, m_timer(new QTimer(this))
	{
		// Set before updateMaxTrackingBuffer reads the limit back below, so the panel opens with
		// the box checked and 100 in the spin box, within that box's range.
		if (m_algorithmVis)
			m_algorithmVis->setTrackingBufferSize(100);
		// The form's widget pointers are set here, so nothing may use m_form's members earlier.
		m_form->setupUi(this);

		m_listView->setObjectName("listView");
		m_listView->setModel(m_model);
		m_listView->setSelectionMode(QAbstractItemView::SingleSelection);
		m_listView->setEditTriggers(QAbstractItemView::NoEditTriggers);
		connect(m_model, &QStandardItemModel::itemChanged, this, &TrackingStreamVisualizationController::onItemChanged);
		connect(m_listView->selectionModel(), &QItemSelectionModel::currentChanged, this, &TrackingStreamVisualizationController::onSelectionChanged);

		// Index 2 matches the initial m_visType. It is set before the connection below, so it
		// triggers no updateVisType.
		m_form->widgetComboBox->setCurrentIndex(2);
		connect(m_form->widgetComboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this](int index) {
			m_visType = index;
			updateVisType();
		});

		m_form->verticalLayout_3->addWidget(m_listView);
		m_matrixWidget = new TransformationMatrixWidget(Eigen::Matrix4d::Identity(), nullptr, 0, QString(), QString(), 3, 0);
		m_form->verticalLayout_3->addWidget(m_matrixWidget);

		connect(m_form->checkBoxMaxTrackingBuffer, &QCheckBox::clicked, this, [this](bool checked) {
			m_form->spinBoxMaxTrackingBuffer->setEnabled(checked);
			// Unchecking passes -1, which the algorithm stores as 0, meaning no limit; checking
			// again restores the number still held by the spin box.
			if (m_algorithmVis)
				m_algorithmVis->setTrackingBufferSize(checked ? m_form->spinBoxMaxTrackingBuffer->value() : -1);
		});
		connect(m_form->spinBoxMaxTrackingBuffer, QOverload<int>::of(&QSpinBox::valueChanged), this, [this](int value) {
			if (m_algorithmVis)
				m_algorithmVis->setTrackingBufferSize(value);
		});
		if (m_algorithmVis)
		{
			m_algorithmVis->signalTrackingChanged.connect(this, [this]() { updateTrackingStreamsMainThread(); });
			m_algorithmVis->signalLiveContainerDeleted.connect(this, [this]() { dropAll(); });
		}
		// setChecked does not emit clicked, so the handler above does not run and the limit stays
		// untouched.
		m_form->checkBoxMaxTrackingBuffer->setChecked(true);
		connect(m_form->pushButtonShowAll, &QPushButton::clicked, this, [this]() { setRowsChecked(true); });
		connect(m_form->pushButtonHideAll, &QPushButton::clicked, this, [this]() { setRowsChecked(false); });

		updateMatrixWidget();
		updateMaxTrackingBuffer();

		m_timer->setInterval(1000);
		connect(m_timer, &QTimer::timeout, this, &TrackingStreamVisualizationController::refreshStatus);
		m_timer->start();
	}

	// Defined here, where the form and renderer types are complete, as their unique_ptr members
	// need for deletion. The base classes are still alive, so dropRenderers can reach the display.
	TrackingStreamVisualizationController::~TrackingStreamVisualizationController()
	{
		m_timer->stop();
		// Nothing of the algorithm or the sequences reaches the panel while it goes.
		disconnectAll();
		if (m_selectionConnection)
			m_selectionConnection->disconnect();
		m_selectionConnection.reset();
		dropRenderers();
	}

	void TrackingStreamVisualizationController::init()
	{
		if (!m_algorithmVis)
			return;
		// The live container goes to the data model (where the user sees and may delete it)
		// unless someone took it already; without a main window there is no data model to take it.
		if (mainWindow())
		{
			m_algorithmVis->compute();
			OwningDataList output = m_algorithmVis->takeOutput();
			if (output.size() > 0)
				addToDataAndAnnotationModels(std::move(output));
		}
		m_algorithmVis->start();
		if (DisplayWidgetMulti* display = displayWidget())
			display->show3DView(true);
	}

	// Searches every view of the display, not just the first 3D view the renderer was added to.
	// Without a display there is nothing to remove.
	void TrackingStreamVisualizationController::removeFromViews(GlTrackingSequence* renderer)
	{
		if (!renderer)
			return;
		DisplayWidgetMulti* display = displayWidget();
		if (!display)
			return;
		for (GUI::View* view : display->views())
			if (GlView* gl = view ? view->glView() : nullptr)
				gl->removeObject(renderer);
	}

	// Works on one slot and may be called repeatedly or with an index past the end; each vector is
	// checked separately because a rebuild sizes them at different moments. Connections go first,
	// so no signal arrives for a half-removed slot.
	void TrackingStreamVisualizationController::dropRenderer(std::size_t index)
	{
		if (index < m_sequenceConnections.size())
		{
			for (const auto& connection : m_sequenceConnections[index])
				if (connection)
					connection->disconnect();
			m_sequenceConnections[index].clear();
		}
		if (index < m_glSequences.size() && m_glSequences[index])
		{
			removeFromViews(m_glSequences[index].get());
			m_glSequences[index].reset();
		}
		// The slot is emptied, not erased, so later indices stay valid: if sequence 1 of 3 goes,
		// row 2 still belongs to renderer 2. The null also tells queued pose updates that the
		// sequence is gone.
		if (index < m_sequences.size())
			m_sequences[index] = nullptr;
	}

	void TrackingStreamVisualizationController::dropRenderers()
	{
		for (std::size_t i = 0; i < m_glSequences.size() || i < m_sequenceConnections.size(); ++i)
			dropRenderer(i);
		m_glSequences.clear();
		m_sequenceConnections.clear();
		m_sequences.clear();
	}

	// The sequences no longer exist when this runs, so it works only on stored pointers and
	// connections and never reads a sequence.
	void TrackingStreamVisualizationController::dropAll()
	{
		dropRenderers();
		if (m_selectionConnection)
			m_selectionConnection->disconnect();
		m_selectionConnection.reset();
		m_model->clear();
		m_lastUpdateTimes.clear();
		updateMatrixWidget();
		repaintDisplay();
	}

	void TrackingStreamVisualizationController::repaintDisplay()
	{
		if (DisplayWidgetMulti* display = displayWidget())
			display->update();
	}

	// Old renderers and connections are dropped before the live container is read, then all
	// per-row vectors are sized to the same count before any handler is connected.
	void TrackingStreamVisualizationController::updateTrackingStreamsMainThread()
	{
		dropRenderers();

		// Read before the model is cleared, since clearing invalidates the current index.
		const int remembered = m_listView->currentIndex().isValid() ? m_listView->currentIndex().row() : -1;
		m_model->clear();

		TrackedSharedImageSet* live = m_algorithmVis ? m_algorithmVis->liveContainer() : nullptr;
		const int count = live ? live->numTracking() : 0;
		// Every row starts with the current time, so a refresh within the next second shows it as
		// live even if no sample has followed.
		m_lastUpdateTimes.assign(static_cast<std::size_t>(count), std::chrono::system_clock::now());
		m_sequences.assign(static_cast<std::size_t>(count), nullptr);
		m_sequenceConnections.assign(static_cast<std::size_t>(count), {});

		for (int i = 0; i < count; ++i)
		{
			TrackingSequence* sequence = live->tracking(i);
			m_sequences[static_cast<std::size_t>(i)] = sequence;
			auto* item = new TrackingListItem();
			item->name = QString::fromStdString(sequence ? sequence->trackerID().name() : std::string());
			item->live = false;
			item->setText(statusText(item->name, false));
			item->setCheckable(true);
			item->setCheckState(Qt::Checked);
			m_model->appendRow(item);
			if (!sequence)
				continue;
			const std::size_t index = static_cast<std::size_t>(i);
			// The handler captures the row number, not the item, and checks it again when it runs,
			// because a posted call may arrive after a rebuild has left fewer rows.
			m_sequenceConnections[index].push_back(sequence->signalChanged.connect(this, [this, index]() {
				auto touch = [this, index]() {
					if (index < m_lastUpdateTimes.size())
						m_lastUpdateTimes[index] = std::chrono::system_clock::now();
					repaintDisplay();
				};
				if (QtHelpers::isMainThread())
					touch();
				else
					QtHelpers::postTo(this, touch);
			}));
		}

		ImageView3D* view3D = nullptr;
		if (DisplayWidgetMulti* display = displayWidget())
			view3D = display->view3D(0);
		// Sized up front so that a missing sequence leaves a null renderer in its row instead of
		// shifting the rest.
		m_glSequences.resize(static_cast<std::size_t>(count));
		for (int i = 0; i < count; ++i)
		{
			const std::size_t index = static_cast<std::size_t>(i);
			TrackingSequence* sequence = m_sequences[index];
			if (!sequence)
				continue;
			auto renderer = std::make_unique<GlTrackingSequence>(*sequence);
			// The options are stored with the sequence and the renderer is pointed at them, which
			// lets updateVisType change the indicator without touching the renderer.
			auto& options = sequence->components().getOrCreate<GlTrackingSequence::DisplayOptions>();
			options.lineWidth.setValue(2.0);
			options.indicatorType.setValue(static_cast<GlTrackingSequence::IndicatorType>(m_visType));
			renderer->setCustomDisplayOptions(&options);
			if (view3D && view3D->glView())
				view3D->glView()->addObject(renderer.get());
			// A sequence that goes takes its renderer out of the views first.
			m_sequenceConnections[index].push_back(sequence->signalDeleted.connect(this, [this, index](const Data*) { dropRenderer(index); }));
			m_glSequences[index] = std::move(renderer);
		}

		// The selection is restored by row number, not by name. With row 1 selected, a rebuild to
		// 3 rows selects row 1 again, while a rebuild to 1 row clears the selection.
		if (remembered >= 0 && remembered < m_model->rowCount())
			m_listView->setCurrentIndex(m_model->index(remembered, 0));
		else
			m_listView->setCurrentIndex(QModelIndex());
		updateMatrixWidget();
		repaintDisplay();
	}

	void TrackingStreamVisualizationController::refreshStatus()
	{
		const auto now = std::chrono::system_clock::now();
		for (std::size_t i = 0; i < m_lastUpdateTimes.size(); ++i)
		{
			auto* item = dynamic_cast<TrackingListItem*>(m_model->item(static_cast<int>(i), 0));
			if (!item)
				continue;
			// Strictly less than one second: a change 0.9 s ago counts as live, one exactly 1 s
			// ago as stale. The text is set only on a switch, which avoids needless item signals.
			const bool live = now - m_lastUpdateTimes[i] < std::chrono::seconds(1);
			if (live != item->live)
			{
				item->live = live;
				item->setText(statusText(item->name, live));
			}
		}
	}

	// Runs for any item change, including the status text written by refreshStatus. The comparison
	// with the renderer's current visibility filters those out, so only a real check change
	// repaints.
	void TrackingStreamVisualizationController::onItemChanged(QStandardItem* item)
	{
		if (!item)
			return;
		const int row = item->row();
		if (row < 0 || static_cast<std::size_t>(row) >= m_glSequences.size() || !m_glSequences[static_cast<std::size_t>(row)])
			return;
		const bool visible = item->checkState() != Qt::Unchecked;
		if (m_glSequences[static_cast<std::size_t>(row)]->isVisible() == visible)
			return;
		m_glSequences[static_cast<std::size_t>(row)]->setVisible(visible);
		repaintDisplay();
	}

	// Follows the selected sequence by replacing the previous connection. The matrix is not filled
	// here; it is set on the sequence's next change.
	void TrackingStreamVisualizationController::onSelectionChanged(QModelIndex current, QModelIndex)
	{
		const int row = current.isValid() ? current.row() : -1;
		if (row >= 0 && static_cast<std::size_t>(row) < m_sequences.size() && m_sequences[static_cast<std::size_t>(row)])
		{
			if (m_selectionConnection)
				m_selectionConnection->disconnect();
			TrackingSequence* sequence = m_sequences[static_cast<std::size_t>(row)];
			m_selectionConnection = sequence->signalChanged.connect(this, [this, sequence]() {
				auto show = [this, sequence]() {
					// The sequence may have gone while the call was queued.
					if (std::find(m_sequences.begin(), m_sequences.end(), sequence) == m_sequences.end())
						return;
					// The last sample read whole: the sequence may be trimmed or cleared meanwhile.
					if (const auto last = sequence->lastSample())
						m_matrixWidget->setMatrix(last->matrix);
				};
				if (QtHelpers::isMainThread())
					show();
				else
					QtHelpers::postTo(this, show);
			});
		}
		updateMatrixWidget();
	}

	void TrackingStreamVisualizationController::updateMatrixWidget()
	{
		m_matrixWidget->setEnabled(m_listView->currentIndex().isValid());
	}

	// Takes the algorithm's limit into the widgets. With 100 the box is checked and the spin box
	// enabled; with 0 the box is unchecked and the spin box keeps its old number, disabled.
	void TrackingStreamVisualizationController::updateMaxTrackingBuffer()
	{
		const int size = m_algorithmVis ? m_algorithmVis->trackingBufferSize() : 0;
		// Shown without feeding back: a spin box clamps 0 to its minimum.
		if (size > 0)
			QtHelpers::setSilent(m_form->spinBoxMaxTrackingBuffer, size);
		QtHelpers::setSilent(m_form->checkBoxMaxTrackingBuffer, size > 0);
		m_form->spinBoxMaxTrackingBuffer->setEnabled(size > 0);
	}

	// The combo box index is cast straight to the indicator type, so the order of its entries must
	// match the enumeration. Rows whose sequence has gone are skipped.
	void TrackingStreamVisualizationController::updateVisType()
	{
		for (std::size_t i = 0; i < m_glSequences.size(); ++i)
			if (m_glSequences[i] && i < m_sequences.size() && m_sequences[i])
				m_sequences[i]->components().getOrCreate<GlTrackingSequence::DisplayOptions>().indicatorType.setValue(
					static_cast<GlTrackingSequence::IndicatorType>(m_visType));
		repaintDisplay();
	}

	// Changes only the check states; each changed item then reaches onItemChanged, which shows or
	// hides its renderer.
	void TrackingStreamVisualizationController::setRowsChecked(bool checked)
	{
		for (int row = 0; row < m_model->rowCount(); ++row)
			if (QStandardItem* item = m_model->item(row, 0))
				item->setData(checked ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole);
	}
}
