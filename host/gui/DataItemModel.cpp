#include "host/gui/DataItemModel.h"

#include "host/algorithm/DataModel.h"
#include "host/core/Data.h"
#include "host/core/DataGroup.h"

namespace Quellmar
{
	DataItemModel::DataItemModel(DataModel* model, QObject* parent)
		: QAbstractItemModel(parent)
		, m_model(model)
	{
		if (m_model)
		{
			m_model->signalDataAdded.connect(this, [this](Data* d) { onAdded(d); });
			m_model->signalDataAboutToBeRemoved.connect(this, [this](Data* d) { onAboutToBeRemoved(d); });
			m_model->signalDataRemoved.connect(this, [this](const Data* d) { onRemoved(d); });
		}
	}

	DataItemModel::~DataItemModel() { disconnectAll(); }

	void DataItemModel::detachModel()
	{
		beginResetModel();
		disconnectAll();
		m_model = nullptr;
		m_pendingRemovals = 0;
		endResetModel();
	}

	void DataItemModel::onAdded(Data* data)
	{
		// While a removal is under way the model is being reset anyway.
		if (m_pendingRemovals == 0)
		{
			beginResetModel();
			endResetModel();
		}
		emit dataAdded(data);
	}

	void DataItemModel::onAboutToBeRemoved(Data* data)
	{
		emit dataAboutToBeRemoved(data);
		if (m_pendingRemovals++ == 0)
			beginResetModel();
	}

	void DataItemModel::onRemoved(const Data* /*data*/)
	{
		if (m_pendingRemovals > 0 && --m_pendingRemovals == 0)
			endResetModel();
	}

	std::vector<Data*> DataItemModel::childrenOf(const Data* parent) const
	{
		std::vector<Data*> result;
		if (!m_model)
			return result;
		const DataList list = parent ? m_model->dataList() : m_model->topLevelData();
		for (Data* d : list)
			if (!parent || m_model->parentGroup(d) == parent)
				result.push_back(d);
		return result;
	}

	Data* DataItemModel::dataOf(const QModelIndex& index) const
	{
		return index.isValid() ? static_cast<Data*>(index.internalPointer()) : nullptr;
	}

	QModelIndex DataItemModel::indexOf(const Data* data) const
	{
		if (!data || !m_model || !m_model->contains(data))
			return QModelIndex();
		const DataGroup* group = m_model->parentGroup(data);
		const auto siblings = childrenOf(group);
		for (std::size_t row = 0; row < siblings.size(); ++row)
			if (siblings[row] == data)
				return createIndex(static_cast<int>(row), 0, const_cast<Data*>(data));
		return QModelIndex();
	}

	QModelIndex DataItemModel::index(int row, int column, const QModelIndex& parent) const
	{
		if (row < 0 || column < 0 || column >= 2)
			return QModelIndex();
		const auto children = childrenOf(dataOf(parent));
		if (row >= static_cast<int>(children.size()))
			return QModelIndex();
		return createIndex(row, column, children[static_cast<std::size_t>(row)]);
	}

	QModelIndex DataItemModel::parent(const QModelIndex& child) const
	{
		const Data* data = dataOf(child);
		if (!data || !m_model)
			return QModelIndex();
		return indexOf(m_model->parentGroup(data));
	}

	int DataItemModel::rowCount(const QModelIndex& parent) const
	{
		if (parent.isValid() && parent.column() != 0)
			return 0;
		const Data* data = dataOf(parent);
		if (parent.isValid() && !dynamic_cast<const DataGroup*>(data))
			return 0;
		return static_cast<int>(childrenOf(data).size());
	}

	int DataItemModel::columnCount(const QModelIndex& /*parent*/) const { return 2; }

	QVariant DataItemModel::data(const QModelIndex& index, int role) const
	{
		const Data* d = dataOf(index);
		if (!d || role != Qt::DisplayRole)
			return QVariant();
		if (index.column() == 0)
			return QString::fromStdString(d->name());
		return kindText(d);
	}

	QVariant DataItemModel::headerData(int section, Qt::Orientation orientation, int role) const
	{
		if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
			return QVariant();
		return section == 0 ? tr("Name") : tr("Kind");
	}

	QString DataItemModel::kindText(const Data* data)
	{
		if (!data)
			return QString();
		switch (data->kind())
		{
		case Data::Kind::Any: return tr("Data");
		case Data::Kind::Image: return tr("Image");
		case Data::Kind::Volume: return tr("Volume");
		case Data::Kind::ImageSequence: return tr("Image sequence");
		case Data::Kind::VolumeSequence: return tr("Volume sequence");
		case Data::Kind::ImageStream: return tr("Image stream");
		case Data::Kind::VolumeStream: return tr("Volume stream");
		case Data::Kind::Mesh: return tr("Mesh");
		case Data::Kind::PointCloud: return tr("Point cloud");
		case Data::Kind::TrackingStream: return tr("Tracking stream");
		case Data::Kind::TrackingSequence: return tr("Tracking sequence");
		case Data::Kind::Group: return tr("Group");
		case Data::Kind::Annotation: return tr("Annotation");
		case Data::Kind::PolyDataStream: return tr("Poly-data stream");
		case Data::Kind::Stream: return tr("Stream");
		case Data::Kind::Other: return tr("Other");
		}
		return tr("Data");
	}
}
