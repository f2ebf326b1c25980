/*
 * Presents the data model as a tree for Qt views, with the Data pointer stored in each index and
 * the structure read from the data model on demand. Additions and removals are shown as full model
 * resets, and a counter joins overlapping removals into one. Texts and icons come from annotations
 * cached per object: data fills the cache when it meets an unknown object, and a timer compares
 * fresh answers with it and announces the differences. Signals, timer and views share this state
 * without locks.
 */
#include "host/gui/DataItemModel.h"

#include "host/algorithm/DataModel.h"
#include "host/algorithm/FactoryRegistry.h"
#include "host/core/Data.h"
#include "host/core/DataGroup.h"
#include "host/gui/DataIcons.h"

#include <QStringList>
#include <QTimer>

namespace Quellmar
{
	DataItemModel::DataItemModel(DataModel* model, QObject* parent)
		: QAbstractItemModel(parent)
		, m_model(model)
	{
		// A null model is accepted and gives an empty tree; the timer then ticks without effect.
		if (m_model)
		{
			m_model->signalDataAdded.connect(this, [this](Data* d) { onAdded(d); });
			m_model->signalDataAboutToBeRemoved.connect(this, [this](Data* d) { onAboutToBeRemoved(d); });
			m_model->signalDataRemoved.connect(this, [this](const Data* d) { onRemoved(d); });
		}
		m_refreshTimer = new QTimer(this);
		m_refreshTimer->setInterval(kAnnotationRefreshMs);
		connect(m_refreshTimer, &QTimer::timeout, this, &DataItemModel::refreshAnnotations);
		m_refreshTimer->start();
	}

	DataItemModel::~DataItemModel() { disconnectAll(); }

	void DataItemModel::detachModel()
	{
		// The reset encloses the switch to a null model, so views drop their indexes and then find
		// no rows. The cache goes as well, because its keys are addresses of objects that may soon
		// be gone.
		beginResetModel();
		disconnectAll();
		m_model = nullptr;
		m_pendingRemovals = 0;
		m_annotations.clear();
		m_refreshTimer->stop();
		endResetModel();
	}

	void DataItemModel::onAdded(Data* data)
	{
		// While a removal is under way the model is being reset anyway.
		if (m_pendingRemovals == 0)
		{
			// Nothing happens between the two calls because the data model has already changed;
			// the pair makes views discard their indexes and read the tree again.
			beginResetModel();
			endResetModel();
		}
		emit dataAdded(data);
	}

	void DataItemModel::onAboutToBeRemoved(Data* data)
	{
		// Announced before the reset begins, so that listeners can still look up the object and
		// its index.
		emit dataAboutToBeRemoved(data);
		// Only the first of several open removals begins the reset. Two notices in a row count to
		// 2, and the reset ends when the second onRemoved brings the count back to 0.
		if (m_pendingRemovals++ == 0)
			beginResetModel();
	}

	void DataItemModel::onRemoved(const Data* data)
	{
		// Only the address is used here, as a key; the object is not read. Erasing it also keeps a
		// later object at the same address from inheriting the old annotation.
		m_annotations.erase(data);
		if (m_pendingRemovals > 0 && --m_pendingRemovals == 0)
			endResetModel();
	}

	std::vector<Data*> DataItemModel::childrenOf(const Data* parent) const
	{
		std::vector<Data*> result;
		if (!m_model)
			return result;
		// Null stands for the invisible root. For a group the whole data list is filtered by
		// parent, so each call costs time in proportion to all objects, and the rows follow the
		// order of that list.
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
		// Membership is checked first, so an address the data model does not know ends here.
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
		if (row < 0 || column < 0 || column >= ColumnCount)
			return QModelIndex();
		// An invalid parent gives null from dataOf and so selects the top level.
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
		// A top-level object has no group; indexOf then receives null and returns the invalid
		// index that Qt expects for the root.
		return indexOf(m_model->parentGroup(data));
	}

	int DataItemModel::rowCount(const QModelIndex& parent) const
	{
		// By Qt's convention only column 0 has children; otherwise views would see the same
		// members under each column.
		if (parent.isValid() && parent.column() != 0)
			return 0;
		const Data* data = dataOf(parent);
		if (parent.isValid() && !dynamic_cast<const DataGroup*>(data))
			return 0;
		return static_cast<int>(childrenOf(data).size());
	}

	int DataItemModel::columnCount(const QModelIndex& /*parent*/) const { return ColumnCount; }

	DataItemModel::Annotation DataItemModel::annotate(const Data& data)
	{
		Annotation result;
		for (const DataAnnotationFactory* factory : FactoryRegistry::get().getDataAnnotationFactories())
		{
			if (!factory)
				continue;
			// Once an icon is found, later factories are not asked for one, but they still
			// contribute their attributes below.
			if (result.icon.empty())
				result.icon = factory->dataIconPath(data);
			if (result.description.empty())
				result.description = factory->dataDescription(data);
			for (auto& attribute : factory->dataAttributes(data))
				result.attributes.push_back(std::move(attribute));
		}
		return result;
	}

	DataItemModel::Annotation DataItemModel::annotation(const Data* data) const
	{
		if (!data || !m_model || !m_model->contains(data))
			return Annotation();
		const auto it = m_annotations.find(data);
		if (it != m_annotations.end())
			return it->second;
		// The cache is mutable so that this const lookup can fill it. The answer then stays until
		// the refresh replaces it or the object leaves.
		return m_annotations.emplace(data, annotate(*data)).first->second;
	}

	void DataItemModel::refreshAnnotations()
	{
		// During a removal the model is in the middle of a reset, when dataChanged must not be
		// emitted.
		if (!m_model || m_pendingRemovals > 0)
			return;
		const DataList all = m_model->dataList();
		// Forget objects that left the model without a removal notice reaching this model.
		for (auto it = m_annotations.begin(); it != m_annotations.end();)
			it = all.contains(it->first) ? std::next(it) : m_annotations.erase(it);
		for (Data* d : all)
		{
			if (!d)
				continue;
			Annotation fresh = annotate(*d);
			const auto it = m_annotations.find(d);
			if (it != m_annotations.end() && it->second == fresh)
				continue;
			// Stored before the signal, because a view may call data from within dataChanged and
			// has to get the new answer.
			m_annotations[d] = std::move(fresh);
			const QModelIndex first = indexOf(d);
			// One signal covers the row from column 0 to column 2, since an annotation feeds all
			// of them.
			if (first.isValid())
				emit dataChanged(first, first.sibling(first.row(), ColumnCount - 1));
		}
	}

	QVariant DataItemModel::data(const QModelIndex& index, int role) const
	{
		const Data* d = dataOf(index);
		if (!d)
			return QVariant();
		const int column = index.column();
		if (role == Qt::DisplayRole)
		{
			if (column == NameColumn)
				return QString::fromStdString(d->name());
			const Annotation a = annotation(d);
			if (column == DescriptionColumn)
				return a.description.empty() ? kindText(d) : QString::fromStdString(a.description);
			QStringList texts;
			for (const auto& attribute : a.attributes)
				texts << QString::fromStdString(attribute.text);
			return texts.join(QStringLiteral(", "));
		}
		if (role == Qt::DecorationRole)
		{
			const Annotation a = annotation(d);
			if (column == NameColumn)
			{
				const QIcon icon = GUI::DataIcons::icon(a.icon);
				return icon.isNull() ? QVariant() : QVariant(icon);
			}
			if (column == BadgeColumn)
			{
				std::vector<std::string> icons;
				for (const auto& attribute : a.attributes)
					icons.push_back(attribute.icon);
				// Attributes without a known icon are skipped by row; their texts still appear in
				// the display text and the tool tip.
				const QPixmap row = GUI::DataIcons::row(icons);
				return row.isNull() ? QVariant() : QVariant(row);
			}
			return QVariant();
		}
		if (role == Qt::ToolTipRole)
		{
			const Annotation a = annotation(d);
			QStringList lines;
			// The badge column lists only the attribute texts; the others put the description, or
			// the kind, first.
			if (column != BadgeColumn)
				lines << (a.description.empty() ? kindText(d) : QString::fromStdString(a.description));
			for (const auto& attribute : a.attributes)
				lines << QString::fromStdString(attribute.text);
			return lines.join(QLatin1Char('\n'));
		}
		return QVariant();
	}

	QVariant DataItemModel::headerData(int section, Qt::Orientation orientation, int role) const
	{
		if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
			return QVariant();
		switch (section)
		{
		case NameColumn: return tr("Name");
		case DescriptionColumn: return tr("Description");
		case BadgeColumn: return tr("State");
		default: return QVariant();
		}
	}

	QString DataItemModel::kindText(const Data* data)
	{
		if (!data)
			return QString();
		// With no default case, compilers can warn when a new kind lacks a text. The return after
		// the switch covers values outside the enumeration.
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
