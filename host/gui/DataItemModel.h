#pragma once

#include "host/algorithm/DataAnnotationFactory.h"
#include "host/core/SignalReceiver.h"

#include <QAbstractItemModel>

#include <string>
#include <unordered_map>
#include <vector>

class QTimer;

namespace Quellmar
{
	class Data;
	class DataModel;

	/// A Qt item model of the host's data model: the objects at top level, group members below
	/// their group. Column 0 is the name with the object's icon, column 1 its description, column
	/// 2 its badges (icons side by side, their texts beside them and as the tool tip).
	///
	/// Icon, description and badges come from the registered data-annotation factories
	/// (`FactoryRegistry::getDataAnnotationFactories`), asked in registration order: the first
	/// non-empty icon and description win (without a description the kind is shown), the badges of
	/// all factories are shown one after the other. Icons are looked up by name (`GUI::DataIcons`).
	/// A stream's badges change while it runs, so the answers are asked again every
	/// `kAnnotationRefreshMs` milliseconds and rows whose answers changed are announced.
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

		/// What the annotation factories say about one data object.
		struct Annotation
		{
			std::string icon;
			std::string description;
			std::vector<DataAnnotationFactory::DataAttribute> attributes;

			bool operator==(const Annotation& other) const
			{
				return icon == other.icon && description == other.description && attributes == other.attributes;
			}
			bool operator!=(const Annotation& other) const { return !(*this == other); }
		};

		/// Asks every registered annotation factory about `data` (no caching).
		static Annotation annotate(const Data& data);
		/// The annotation shown for `data` (from the last refresh; asked now when not known yet).
		Annotation annotation(const Data* data) const;
		/// Asks the factories again about every data object and announces the rows that changed.
		/// Runs every `kAnnotationRefreshMs` milliseconds on the GUI thread.
		void refreshAnnotations();

		/// Interval of the annotation refresh: four times a second.
		static constexpr int kAnnotationRefreshMs = 250;
		/// Columns.
		enum Column
		{
			NameColumn = 0,
			DescriptionColumn = 1,
			BadgeColumn = 2,
			ColumnCount = 3
		};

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
		mutable std::unordered_map<const Data*, Annotation> m_annotations;
		QTimer* m_refreshTimer = nullptr;
	};
}
