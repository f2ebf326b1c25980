/*
 * Shows the data model as a tree with a Delete button below it. The data model is fetched from the
 * item model for each operation; if there is none, nothing is deleted and no data counts as
 * selected. The button feeds selectedData into deleteData, so objects are removed in model order.
 * Selection changes and model resets both end in the selectionChanged signal.
 */
#include "host/gui/DataWidget.h"

#include "host/algorithm/DataModel.h"
#include "host/gui/DataItemModel.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

namespace Quellmar
{
	DataWidget::DataWidget(DataModel* model, DataItemModel* itemModel, QWidget* parent)
		: QWidget(parent)
		, m_itemModel(itemModel)
	{
		auto* layout = new QVBoxLayout(this);
		layout->setContentsMargins(0, 0, 0, 0);
		m_tree = new QTreeView(this);
		m_tree->setModel(m_itemModel);
		m_tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
		m_tree->setSelectionBehavior(QAbstractItemView::SelectRows);
		// Every column as wide as its texts; a list wider than its dock scrolls sideways.
		m_tree->header()->setStretchLastSection(false);
		m_tree->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
		m_tree->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
		layout->addWidget(m_tree, 1);
		m_deleteButton = new QPushButton(tr("Delete"), this);
		layout->addWidget(m_deleteButton);
		connect(m_deleteButton, &QPushButton::clicked, this, &DataWidget::deleteSelected);
		// setModel creates the selection model, so this connection has to come after it.
		connect(m_tree->selectionModel(), &QItemSelectionModel::selectionChanged, this, &DataWidget::selectionChanged);
		// A reset drops the selection without announcing it.
		connect(m_itemModel, &QAbstractItemModel::modelReset, this, &DataWidget::selectionChanged);
		connect(m_itemModel, &DataItemModel::dataAdded, m_tree, &QTreeView::expandAll);
	}

	DataWidget::~DataWidget() = default;

	int DataWidget::deleteData(const DataList& data)
	{
		DataModel* model = m_itemModel->dataModel();
		if (!model)
			return 0;
		int deleted = 0;
		for (Data* d : data)
			if (d && model->remove(d))
				++deleted;
		return deleted;
	}

	// Walks the data model rather than the rows, which gives model order whatever order the rows
	// were clicked in: picking C, then A returns A, C.
	DataList DataWidget::selectedData() const
	{
		DataList result;
		DataModel* model = m_itemModel->dataModel();
		if (!m_tree->selectionModel() || !model)
			return result;
		const QModelIndexList rows = m_tree->selectionModel()->selectedRows(0);
		for (Data* d : model->dataList())
			for (const QModelIndex& index : rows)
				if (m_itemModel->dataOf(index) == d)
				{
					result.add(d);
					break;
				}
		return result;
	}

	void DataWidget::setSelectedData(const DataList& data)
	{
		QItemSelection selection;
		for (Data* d : data)
		{
			const QModelIndex index = m_itemModel->indexOf(d);
			// The range runs to the last column (column 2 of three), since selectedRows reports a
			// row only when all its columns are selected. If no object has an index, the selection
			// ends up cleared.
			if (index.isValid())
				selection.select(index, index.sibling(index.row(), m_itemModel->columnCount() - 1));
		}
		m_tree->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
	}

	void DataWidget::deleteSelected() { deleteData(selectedData()); }
}
