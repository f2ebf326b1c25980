#pragma once

#include "host/gui/AlgorithmController.h"
#include "processing/TrackingInstrumentTable.h"

#include <QModelIndex>
#include <QStandardItem>
#include <QString>
#include <QWidget>

#include <chrono>
#include <memory>
#include <vector>

class QListView;
class QStandardItemModel;
class QTimer;
class Ui_TrackingStreamVisualization;

namespace Quellmar
{
	class Data;
	class GlTrackingSequence;
	class SignalConnection;
	class TrackingSequence;
	class TrackingStreamVisualizationAlgorithm;
	class TransformationMatrixWidget;

	/// The panel of the tracking stream visualization: one checkable row per live sequence,
	/// "<name> - Status: Live" while the sequence changed within the last second, else
	/// "... Stale" (refreshed every second); one renderer per live sequence in the display's first
	/// 3D view, shown or hidden with its row; the buffer limit; the pose indicator; and the
	/// newest pose of the selected instrument.
	///
	/// Rows, renderers and update times are rebuilt together whenever the number of instruments
	/// changes, so row i, renderer i and live sequence i belong to one instrument. A sequence
	/// that goes takes its renderer with it (out of every view first); a deleted live container
	/// takes every row. Used on the GUI thread.
	class TrackingStreamVisualizationController
		: public QWidget
		, public AlgorithmController
	{
		Q_OBJECT

	protected:
		explicit TrackingStreamVisualizationController(TrackingStreamVisualizationAlgorithm* algorithm);

	public:
		~TrackingStreamVisualizationController() override;

		/// Starts buffering and shows the 3D view.
		void init() override;

		/// For tests: the form, the list, its model, the matrix widget, the renderers (null where a
		/// sequence went) and the chosen indicator.
		Ui_TrackingStreamVisualization* form() const { return m_form.get(); }
		QListView* listView() const { return m_listView; }
		QStandardItemModel* model() const { return m_model; }
		TransformationMatrixWidget* matrixWidget() const { return m_matrixWidget; }
		const std::vector<std::unique_ptr<GlTrackingSequence>>& glSequences() const { return m_glSequences; }
		int visType() const { return m_visType; }

		/// The status refresh the timer runs every second; public for tests.
		void refreshStatus();

	public slots:
		void updateTrackingStreamsMainThread();
		void onItemChanged(QStandardItem* item);
		void onSelectionChanged(QModelIndex current, QModelIndex previous);

	private:
		void updateMatrixWidget();
		void updateMaxTrackingBuffer();
		void updateVisType();
		/// Every renderer out of every view and destroyed; their connections dropped.
		void dropRenderers();
		/// One renderer out of every view and destroyed (its sequence is going).
		void dropRenderer(std::size_t index);
		/// Rows, renderers and times gone (the live container was deleted).
		void dropAll();
		void removeFromViews(GlTrackingSequence* renderer);
		void setRowsChecked(bool checked);
		void repaintDisplay();

		TrackingStreamVisualizationAlgorithm* m_algorithmVis = nullptr;
		std::unique_ptr<Ui_TrackingStreamVisualization> m_form;
		QStandardItemModel* m_model = nullptr;
		QListView* m_listView = nullptr;
		TransformationMatrixWidget* m_matrixWidget = nullptr;
		QTimer* m_timer = nullptr;
		std::vector<std::chrono::system_clock::time_point> m_lastUpdateTimes;
		std::shared_ptr<SignalConnection> m_selectionConnection;
		std::vector<std::unique_ptr<GlTrackingSequence>> m_glSequences;
		/// The live sequence of each row; null once it went.
		std::vector<TrackingSequence*> m_sequences;
		/// Per renderer: its sequence's change and deletion connections.
		std::vector<std::vector<std::shared_ptr<SignalConnection>>> m_sequenceConnections;
		int m_visType = 2;
	};
}
