#pragma once

#include "host/core/SignalReceiver.h"

#include <QAbstractItemModel>

namespace Quellmar
{
	class Data;
	class DataModel;

	/// A Qt item model of the host's data model: the objects at top level, group members below
	/// their group; column 0 is the name, column 1 the kind.
	///
	/// Re-announces the data model's changes as Qt signals on the GUI thread:
	/// `dataAboutToBeRemoved` before an object leaves the model (it is still whole) and
	/// `dataAdded` after one entered it. The data model must outlive this object or be cleared
	/// first.
	class DataItemModel
		: public QAbstractItemModel
		, public SignalReceiver
	{
		Q_OBJECT

	public:
		explicit DataItemModel(DataModel* model, QObject* parent = nullptr);
		~DataItemModel() override;

		DataModel* dataModel() const { return m_model; }
		/// Stops following the data model (which is about to go); the item model is empty afterwards.
		void detachModel();

		/// The data object of an index, or null.
		Data* dataOf(const QModelIndex& index) const;
		/// The index of a data object of the model (column 0), or an invalid index.
		QModelIndex indexOf(const Data* data) const;

		QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
		QModelIndex parent(const QModelIndex& child) const override;
		int rowCount(const QModelIndex& parent = QModelIndex()) const override;
		int columnCount(const QModelIndex& parent = QModelIndex()) const override;
		QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
		QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

		/// A text for a data kind ("Image stream", ...).
		static QString kindText(const Data* data);

	signals:
		void dataAboutToBeRemoved(Data* data);
		void dataAdded(Data* data);

	private:
		void onAdded(Data* data);
		void onAboutToBeRemoved(Data* data);
		void onRemoved(const Data* data);
		std::vector<Data*> childrenOf(const Data* parent) const;

		DataModel* m_model = nullptr;
		int m_pendingRemovals = 0;
	};
}
