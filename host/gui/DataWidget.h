#pragma once

#include "host/core/DataList.h"

#include <QWidget>

class QPushButton;
class QTreeView;

namespace Quellmar
{
	class DataItemModel;
	class DataModel;

	/// The main window's data panel: the data model as a tree, its selection, and deletion.
	class DataWidget : public QWidget
	{
		Q_OBJECT

	public:
		/// Shows the data model that `itemModel` follows.
		DataWidget(DataModel* model, DataItemModel* itemModel, QWidget* parent = nullptr);
		~DataWidget() override;

		/// Removes the objects from the data model and deletes them (objects that are not in the
		/// model are skipped). Each removal is announced first (`DataItemModel::dataAboutToBeRemoved`).
		/// Returns how many objects were deleted.
		int deleteData(const DataList& data);

		/// The selected objects, in model order.
		DataList selectedData() const;
		/// Selects exactly these objects (those that are in the model).
		void setSelectedData(const DataList& data);

		QTreeView* treeView() const { return m_tree; }
		QPushButton* deleteButton() const { return m_deleteButton; }

	signals:
		void selectionChanged();

	private slots:
		void deleteSelected();

	private:
		DataItemModel* m_itemModel = nullptr;
		QTreeView* m_tree = nullptr;
		QPushButton* m_deleteButton = nullptr;
	};
}
