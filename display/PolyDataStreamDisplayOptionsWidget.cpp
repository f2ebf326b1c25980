/*
 * Builds a settings panel for one stream's meshes and point clouds and writes each user change
 * straight into the options stored with the stream. The constructor fetches or creates those
 * options, fills the controls from the first entry of each list and only then connects the
 * signals, so filling writes nothing back. Later, selecting a row loads that entry into the
 * controls, and changing a control writes to the entry at the current row. Rows and option entries
 * are matched by index alone, so both must keep the same order. Without a stream no controls are
 * made.
 */
#include "display/PolyDataStreamDisplayOptionsWidget.h"

#include "host/geometry/RenderMode3d.h"
#include "host/gui/ColorPickerWidget.h"
#include "host/gui/DisplayWidget.h"
#include "host/gui/DoubleAdjusterWidget.h"
#include "stream/PolyDataStream.h"
#include "stream/PolyDataStreamDisplayOptions.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QListWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <string>
#include <vector>

namespace Quellmar
{
	namespace
	{
		// Converts a stored colour whose channels run from 0 to 255: fractions are cut off and the
		// result is clamped, so (127.9, 300, -4) becomes (127, 255, 0). Alpha stays at QColor's
		// default, fully opaque.
		QColor opaqueColor(const Eigen::Vector3d& c)
		{
			const auto channel = [](double v) { return std::clamp(static_cast<int>(v), 0, 255); };
			return QColor(channel(c.x()), channel(c.y()), channel(c.z()));
		}

		// Reverses `opaqueColor` exactly when the channels are whole numbers from 0 to 255; a
		// stored 12.7 comes back as 12.
		Eigen::Vector3d colorVector(const QColor& c) { return Eigen::Vector3d(c.red(), c.green(), c.blue()); }

		/// The option entry at the list's current row; null when the row is outside the list.
		template <typename T>
		T* entryAt(std::vector<T>& list, const QListWidget* widget)
		{
			// A missing widget counts as row -1, just like a list without a current item, so both
			// end in null below.
			const int row = widget ? widget->currentRow() : -1;
			// The size is checked on every call because the option list can have become shorter
			// than the widget: row 2 with two entries left gives null. The result points into the
			// vector and must not be kept across a change of its size.
			return row >= 0 && static_cast<std::size_t>(row) < list.size() ? &list[static_cast<std::size_t>(row)] : nullptr;
		}

		// The same lookup for a row the caller supplies. That row may be -1, which
		// `QListWidget::row` returns for an item it does not hold.
		template <typename T>
		T* entryAtRow(std::vector<T>& list, int row)
		{
			return row >= 0 && static_cast<std::size_t>(row) < list.size() ? &list[static_cast<std::size_t>(row)] : nullptr;
		}

		void addItems(QListWidget* list, std::size_t count, const std::vector<std::string>& names, const QString& fallback,
			const std::function<bool(std::size_t)>& visible)
		{
			for (std::size_t i = 0; i < count; ++i)
			{
				// A missing or empty name falls back to the prefix and the zero-based index: three
				// meshes with the names "a" and "" are listed as "a", "Mesh 1" and "Mesh 2".
				const QString text = i < names.size() && !names[i].empty() ? QString::fromStdString(names[i]) : fallback + QString::number(i);
				// Passing the list as parent appends the item and makes the list its owner, so
				// item i lands in row i when the list starts empty.
				auto* item = new QListWidgetItem(text, list);
				item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
				item->setCheckState(visible(i) ? Qt::Checked : Qt::Unchecked);
			}
		}
	}

	PolyDataStreamDisplayOptionsWidget::PolyDataStreamDisplayOptionsWidget(PolyDataStream* stream,
		const PolyDataStreamDisplayHandler::Records& records, GUI::DisplayBase* display, GUI::View* /*view*/)
		: QWidget(nullptr)
		, m_records(records)
		, m_display(display)
	{
		// Only a plain pointer to the stream's own options is kept, so the controls must not be
		// used once those options are gone. With a null stream the pointer stays null, no list is
		// built and none of the handlers that dereference it is connected.
		m_options = stream ? &stream->components().getOrCreate<PolyDataStreamDisplayOptions>() : nullptr;
		setupGui(stream);
		setupConnections();
		redraw();
	}

	PolyDataStreamDisplayOptionsWidget::~PolyDataStreamDisplayOptionsWidget() = default;

	void PolyDataStreamDisplayOptionsWidget::redraw()
	{
		if (m_display)
			m_display->update();
	}

	void PolyDataStreamDisplayOptionsWidget::setupGui(PolyDataStream* stream)
	{
		auto* layout = new QVBoxLayout(this);
		// A stream without a record only loses its names: `rec` stays null and the items are
		// numbered instead.
		const auto record = m_records.find(stream);
		const PolyDataStreamDisplayHandler::ViewAndGlObjects* rec = record == m_records.end() ? nullptr : &record->second;
		if (!m_options)
			return;

		if (!m_options->meshOptions.empty())
		{
			auto* form = new QFormLayout();
			form->setRowWrapPolicy(QFormLayout::WrapLongRows);
			form->addRow(new QLabel(tr("Meshes:"), this));
			m_meshList = new QListWidget(this);
			form->addRow(m_meshList);
			m_lightingCheckBox = new QCheckBox(this);
			form->addRow(tr("Apply lighting"), m_lightingCheckBox);
			m_renderModeComboBox = new QComboBox(this);
			// The items must stand in the order of the `Geometry::RenderMode3d` values, since the
			// index is cast to that enum and back.
			m_renderModeComboBox->addItems({tr("Surface"), tr("Surface and Wireframe"), tr("Wireframe"), tr("Intersection")});
			// The panel is narrow: the combo box need not be as wide as its longest item.
			m_renderModeComboBox->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
			m_renderModeComboBox->setMinimumContentsLength(8);
			form->addRow(tr("Render mode"), m_renderModeComboBox);
			layout->addLayout(form);
			auto* colorLayout = new QVBoxLayout();
			colorLayout->addWidget(new QLabel(tr("Mesh color"), this));
			m_meshColorPicker = new ColorPickerWidget(this);
			m_meshColorPicker->setMaximumWidth(200);
			m_meshColorPicker->showOpacitySlider(false);
			colorLayout->addWidget(m_meshColorPicker);
			layout->addLayout(colorLayout);

			const auto& meshes = m_options->meshOptions;
			addItems(m_meshList, meshes.size(), rec ? rec->meshFileNames() : std::vector<std::string>(), QStringLiteral("Mesh "),
				[&meshes](std::size_t i) { return meshes[i].visible.value(); });
			// Row 0 becomes current so that edits have a target from the start, and it matches the
			// entry shown in the controls below.
			m_meshList->setCurrentRow(0);
			const PolyDataStreamMeshDisplayOptions& first = meshes.front();
			m_lightingCheckBox->setChecked(first.applyLighting.value());
			m_renderModeComboBox->setCurrentIndex(static_cast<int>(first.renderMode.value()));
			m_meshColorPicker->setColor(opaqueColor(first.color.value()));
			adjustListSize(m_meshList);
		}

		if (!m_options->pointCloudOptions.empty())
		{
			auto* form = new QFormLayout();
			form->setRowWrapPolicy(QFormLayout::WrapLongRows);
			form->addRow(new QLabel(tr("Point clouds:"), this));
			m_pointCloudList = new QListWidget(this);
			form->addRow(m_pointCloudList);
			m_pointSizeAdjuster = new DoubleAdjusterWidget(0.1, 10.0, 0.1, this);
			form->addRow(tr("Point size"), m_pointSizeAdjuster);
			layout->addLayout(form);
			auto* colorLayout = new QVBoxLayout();
			colorLayout->addWidget(new QLabel(tr("Point cloud color"), this));
			m_pointCloudColorPicker = new ColorPickerWidget(this);
			m_pointCloudColorPicker->setMaximumWidth(200);
			colorLayout->addWidget(m_pointCloudColorPicker);
			layout->addLayout(colorLayout);

			const auto& clouds = m_options->pointCloudOptions;
			addItems(m_pointCloudList, clouds.size(), rec ? rec->cloudFileNames() : std::vector<std::string>(), QStringLiteral("Point Cloud "),
				[&clouds](std::size_t i) { return clouds[i].visible.value(); });
			m_pointCloudList->setCurrentRow(0);
			m_pointSizeAdjuster->setValue(clouds.front().pointSize.value());
			m_pointCloudColorPicker->setColor(opaqueColor(clouds.front().color.value()));
			adjustListSize(m_pointCloudList);
		}
		setMaximumWidth(240);
	}

	void PolyDataStreamDisplayOptionsWidget::setupConnections()
	{
		// The list pointer stands for its whole section: when it is set, the controls created with
		// it and `m_options` are set too, so the handlers need not test them.
		if (m_meshList)
		{
			connect(m_meshList, &QListWidget::currentItemChanged, this, &PolyDataStreamDisplayOptionsWidget::onMeshChanged);
			connect(m_meshList, &QListWidget::itemChanged, this, &PolyDataStreamDisplayOptionsWidget::onMeshToggled);
			connect(m_lightingCheckBox, &QCheckBox::toggled, this, [this](bool on) {
				if (auto* entry = entryAt(m_options->meshOptions, m_meshList))
					entry->applyLighting.setValue(on);
				redraw();
			});
			// Qt reports index -1 when the box has no current item; the range check keeps such a
			// value from being cast to a render mode.
			connect(m_renderModeComboBox, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int index) {
				auto* entry = entryAt(m_options->meshOptions, m_meshList);
				if (entry && index >= Geometry::Surface && index <= Geometry::Intersection)
					entry->renderMode.setValue(static_cast<Geometry::RenderMode3d>(index));
				redraw();
			});
			connect(m_meshColorPicker, &ColorPickerWidget::colorChanged, this, [this](const QColor& color) {
				if (auto* entry = entryAt(m_options->meshOptions, m_meshList))
					entry->color.setValue(colorVector(color));
				redraw();
			});
		}
		if (m_pointCloudList)
		{
			connect(m_pointCloudList, &QListWidget::currentItemChanged, this, &PolyDataStreamDisplayOptionsWidget::onPointCloudChanged);
			connect(m_pointCloudList, &QListWidget::itemChanged, this, &PolyDataStreamDisplayOptionsWidget::onPointCloudToggled);
			connect(m_pointSizeAdjuster, &DoubleAdjusterWidget::valueChanged, this, [this](double size) {
				if (auto* entry = entryAt(m_options->pointCloudOptions, m_pointCloudList))
					entry->pointSize.setValue(size);
				redraw();
			});
			connect(m_pointCloudColorPicker, &ColorPickerWidget::colorChanged, this, [this](const QColor& color) {
				if (auto* entry = entryAt(m_options->pointCloudOptions, m_pointCloudList))
					entry->color.setValue(colorVector(color));
				redraw();
			});
		}
	}

	void PolyDataStreamDisplayOptionsWidget::onMeshChanged(QListWidgetItem* /*current*/, QListWidgetItem* /*previous*/)
	{
		if (const auto* entry = entryAt(m_options->meshOptions, m_meshList))
		{
			// All values are read before any control is set, because a setter can fire a handler
			// that writes into this same entry. A colour channel of 12.7, for instance, may be
			// written back as 12, but no later control is loaded from a value changed on the way.
			const bool lighting = entry->applyLighting.value();
			const QColor color = opaqueColor(entry->color.value());
			const int mode = static_cast<int>(entry->renderMode.value());
			m_lightingCheckBox->setChecked(lighting);
			m_meshColorPicker->setColor(color);
			m_renderModeComboBox->setCurrentIndex(mode);
		}
		redraw();
	}

	void PolyDataStreamDisplayOptionsWidget::onPointCloudChanged(QListWidgetItem* /*current*/, QListWidgetItem* /*previous*/)
	{
		if (const auto* entry = entryAt(m_options->pointCloudOptions, m_pointCloudList))
		{
			// Read first for the same reason as in `onMeshChanged`: setting the size or colour can
			// write back to the entry.
			const double size = entry->pointSize.value();
			const QColor color = opaqueColor(entry->color.value());
			m_pointSizeAdjuster->setValue(size);
			m_pointCloudColorPicker->setColor(color);
		}
		redraw();
	}

	void PolyDataStreamDisplayOptionsWidget::onMeshToggled(QListWidgetItem* item)
	{
		// The row comes from the changed item, not from the selection, since a check state can
		// change on a row that is not current. Other item changes arrive here too and just store
		// the same check state again.
		if (auto* entry = entryAtRow(m_options->meshOptions, m_meshList->row(item)))
			entry->visible.setValue(item->checkState() == Qt::Checked);
		redraw();
	}

	void PolyDataStreamDisplayOptionsWidget::onPointCloudToggled(QListWidgetItem* item)
	{
		if (auto* entry = entryAtRow(m_options->pointCloudOptions, m_pointCloudList->row(item)))
			entry->visible.setValue(item->checkState() == Qt::Checked);
		redraw();
	}

	void PolyDataStreamDisplayOptionsWidget::adjustListSize(QListWidget* list)
	{
		if (!list)
			return;
		const int rows = std::max(list->count(), 1);
		// The first row's height is used for all rows, which holds for plain text items; an empty
		// list is given the height of one text line.
		const int rowHeight = list->count() > 0 ? list->sizeHintForRow(0) : list->fontMetrics().height();
		const QMargins margins = list->contentsMargins();
		// Three rows of 18 px with margins of 1 and a frame width of 1 give 54 + 2 + 2 = 58 px,
		// plus the window frame, which is 0 for a list inside a panel.
		const int height = (list->frameGeometry().height() - list->geometry().height()) + rowHeight * rows + margins.top() + margins.bottom()
			+ 2 * list->frameWidth();
		// The width is frozen at whatever the list has at this moment; only the height is
		// computed.
		list->setFixedSize(list->width(), height);
	}
}
