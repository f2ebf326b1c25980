/*
 * Lets the user edit display options and label entries, with changes flowing in both directions. A
 * user's edit arrives as a widget signal, is written to the options or the label component, and
 * then the display is asked to redraw; signalChanged from the edited object refills the widgets.
 * Qt widgets also signal when code sets them, so m_loading is raised around a refill to keep it
 * from being taken for an edit. The edited objects are not owned: signalDeleted handlers clear the
 * pointers, and setting new objects first cuts the old connections.
 */
#include "host/gui/DisplayOptionsWidgets.h"

#include "host/core/Data.h"
#include "host/gui/DisplayWidget.h"
#include "host/image/DisplayOptions2d.h"
#include "host/image/DisplayOptions3d.h"
#include "host/image/LabelDataComponent.h"
#include "host/image/MemImage.h"
#include "host/image/PixelType.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QVBoxLayout>

#include <cmath>
#include <set>

namespace Quellmar
{
	namespace
	{
		// Values outside the range are clamped and the rest rounded to three decimals: with a
		// maximum of 1.0, 1.2 becomes 1.0 and 0.12345 becomes 0.123.
		QDoubleSpinBox* spinBox(const char* name, double maximum, QWidget* parent)
		{
			auto* box = new QDoubleSpinBox(parent);
			box->setObjectName(name);
			box->setRange(0.0, maximum);
			box->setSingleStep(0.01);
			box->setDecimals(3);
			return box;
		}

		// Serves both option classes because they have the same five members. Each setter can fire
		// a change signal, so callers raise m_loading first; otherwise the first field set would
		// store the old values of the others over the options.
		template <typename O>
		void loadFields(const O& o, QCheckBox* visible, QDoubleSpinBox* opacity, QDoubleSpinBox* window, QDoubleSpinBox* level, QCheckBox* interpolation)
		{
			visible->setChecked(o.visible.value());
			opacity->setValue(o.opacity.value());
			window->setValue(o.window.value());
			level->setValue(o.level.value());
			interpolation->setChecked(o.interpolation.value());
		}

		template <typename O>
		void storeFields(O& o, QCheckBox* visible, QDoubleSpinBox* opacity, QDoubleSpinBox* window, QDoubleSpinBox* level, QCheckBox* interpolation)
		{
			o.visible.setValue(visible->isChecked());
			o.opacity.setValue(opacity->value());
			o.window.setValue(window->value());
			o.level.setValue(level->value());
			o.interpolation.setValue(interpolation->isChecked());
		}
	}

	DisplayOptionsWidgetBase::DisplayOptionsWidgetBase(GUI::DisplayBase& display, GUI::View* view, QWidget* parent)
		: QWidget(parent)
		, m_display(display)
		, m_view(view)
	{
		auto* layout = new QFormLayout(this);
		m_title = new QLabel(this);
		m_title->setObjectName("title");
		layout->addRow(m_title);
		m_visible = new QCheckBox(tr("Visible"), this);
		m_visible->setObjectName("visible");
		layout->addRow(m_visible);
		m_opacity = spinBox("opacity", 1.0, this);
		layout->addRow(tr("Opacity"), m_opacity);
		m_window = spinBox("window", 2.0, this);
		layout->addRow(tr("Window"), m_window);
		m_level = spinBox("level", 1.5, this);
		// spinBox starts its ranges at zero; this widens the level's range to -0.5 up to 1.5.
		m_level->setMinimum(-0.5);
		layout->addRow(tr("Level"), m_level);
		m_interpolation = new QCheckBox(tr("Interpolation"), this);
		m_interpolation->setObjectName("interpolation");
		layout->addRow(m_interpolation);
		connect(m_visible, &QCheckBox::toggled, this, [this] { onEdited(); });
		connect(m_interpolation, &QCheckBox::toggled, this, [this] { onEdited(); });
		for (QDoubleSpinBox* box : {m_opacity, m_window, m_level})
			connect(box, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this, [this] { onEdited(); });
		setEnabled(false);
	}

	DisplayOptionsWidgetBase::~DisplayOptionsWidgetBase() { disconnectAll(); }

	// The derived class must have set its options pointer already, as hasOptions and load rely on
	// it, and must connect to the options afterwards, as disconnectAll would cut that connection.
	// With null options the fields keep their last values but are disabled.
	void DisplayOptionsWidgetBase::setReference(SharedImageSet* reference, Data* optionsOwner)
	{
		disconnectAll();
		m_reference = reference;
		m_title->setText(reference ? QString::fromStdString(reference->name()) : QString());
		// Reference and options owner may be one object, which is then connected twice: the first
		// call clears m_reference, so the second no longer matches and drops the options. If they
		// differ, losing the reference leaves the options editable.
		for (Data* d : {static_cast<Data*>(reference), optionsOwner})
			if (d)
				d->signalDeleted.connect(this, [this, d](const Data*) {
					if (d == m_reference)
						m_reference = nullptr;
					else
						dropOptions();
					setEnabled(hasOptions());
				});
		setEnabled(hasOptions());
		m_loading = true;
		if (hasOptions())
			load();
		m_loading = false;
	}

	void DisplayOptionsWidgetBase::onEdited()
	{
		if (m_loading || !hasOptions())
			return;
		// Stored before the redraw is requested, so that the views draw with the new values.
		store();
		m_display.update();
	}

	DisplayOptions2dWidget::DisplayOptions2dWidget(GUI::DisplayBase& display, GUI::View* view, QWidget* parent)
		: DisplayOptionsWidgetBase(display, view, parent)
	{
		setObjectName("DisplayOptions2dWidget");
	}

	void DisplayOptions2dWidget::setDisplayOptions(DisplayOptions2d* options, SharedImageSet* reference)
	{
		m_options = options;
		setReference(reference, options ? options->parentData() : nullptr);
		if (options)
			options->signalChanged.connect(this, [this](DisplayOptions2d*) {
				m_loading = true;
				load();
				m_loading = false;
			});
	}

	// Dereferences m_options unchecked; setReference and onEdited ask hasOptions first.
	void DisplayOptions2dWidget::load() { loadFields(*m_options, m_visible, m_opacity, m_window, m_level, m_interpolation); }

	void DisplayOptions2dWidget::store() { storeFields(*m_options, m_visible, m_opacity, m_window, m_level, m_interpolation); }

	DisplayOptions3dWidget::DisplayOptions3dWidget(GUI::DisplayBase& display, GUI::View* view, QWidget* parent)
		: DisplayOptionsWidgetBase(display, view, parent)
	{
		setObjectName("DisplayOptions3dWidget");
	}

	void DisplayOptions3dWidget::setDataOptions(DisplayOptions3d* options, SharedImageSet* reference)
	{
		m_options = options;
		setReference(reference, options ? options->parentData() : nullptr);
		if (options)
			options->signalChanged.connect(this, [this](DisplayOptions3d*) {
				m_loading = true;
				load();
				m_loading = false;
			});
	}

	void DisplayOptions3dWidget::load() { loadFields(*m_options, m_visible, m_opacity, m_window, m_level, m_interpolation); }

	void DisplayOptions3dWidget::store() { storeFields(*m_options, m_visible, m_opacity, m_window, m_level, m_interpolation); }

	LabelDataComponentWidget::LabelDataComponentWidget(GUI::DisplayBase& display, int visibilityMode, QWidget* parent)
		: QWidget(parent)
		, m_display(display)
		, m_visibilityMode(visibilityMode)
	{
		setObjectName("LabelDataComponentWidget");
		auto* layout = new QVBoxLayout(this);
		m_table = new QTableWidget(0, 3, this);
		m_table->setObjectName("labels");
		m_table->setHorizontalHeaderLabels({tr("Value"), tr("Name"), visibilityMode == 1 ? tr("Visible in 3D") : tr("Visible")});
		m_table->verticalHeader()->hide();
		layout->addWidget(m_table);
		connect(m_table, &QTableWidget::cellChanged, this, &LabelDataComponentWidget::onCellChanged);
	}

	LabelDataComponentWidget::~LabelDataComponentWidget() { disconnectAll(); }

	void LabelDataComponentWidget::setReferenceData(LabelDataComponent* component, SharedImageSet* reference, int index)
	{
		disconnectAll();
		m_component = component;
		m_reference = reference;
		m_index = index;
		// When the label map goes, the component is forgotten too, so rebuild leaves an empty,
		// disabled table.
		if (reference)
			reference->signalDeleted.connect(this, [this](const Data*) {
				m_component = nullptr;
				m_reference = nullptr;
				rebuild();
			});
		// onCellChanged raises m_loading around setLabel, so the table is not torn down and
		// refilled while one of its cells is still reporting an edit.
		if (component)
			component->signalChanged.connect(this, [this](LabelDataComponent*) {
				if (!m_loading)
					rebuild();
			});
		rebuild();
	}

	// Lists the union of the component's entries and the rounded pixel values, ascending and
	// without duplicates because a set collects them. Entries {0, 2} and pixels 0, 1, 2, 1 give
	// rows 0, 1, 2: zero pixels are skipped, but an entry for 0 is listed.
	void LabelDataComponentWidget::rebuild()
	{
		m_loading = true;
		m_table->setRowCount(0);
		std::set<int> values;
		if (m_component)
			for (const auto& entry : m_component->labels())
				values.insert(entry.first);
		if (m_reference)
			if (SharedImage* image = m_reference->get(m_index))
			{
				image->syncMem();
				const std::shared_ptr<MemImage> mem = image->sharedMem();
				const ImageDescriptor d = mem ? mem->descriptor() : ImageDescriptor();
				if (mem && mem->data() && PixelTypes::isKnown(d.pixelType))
				{
					// The cast comes first so that the product is computed in size_t. Zero slices
					// count as one: 512 x 512 x 0 gives 262144 pixels.
					const std::size_t n = static_cast<std::size_t>(d.width) * d.height * std::max(1, d.slices);
					// The scan stops once 256 values are collected, the component's entries
					// included; the entries themselves are not limited.
					for (std::size_t i = 0; i < n && values.size() < 256; ++i)
					{
						// Reads the first channel of pixel i: with three channels, pixel 2 is
						// element 6.
						const double v = PixelTypes::elementAsDouble(mem->data(), d.pixelType, i * static_cast<std::size_t>(d.channels));
						// NaN and infinity are sorted out before lround, whose result for them is
						// unspecified. 0.4 rounds to 0 and is skipped, 1.6 becomes 2.
						if (std::isfinite(v) && std::lround(v) != 0)
							values.insert(static_cast<int>(std::lround(v)));
					}
				}
			}
		for (const int value : values)
		{
			const int row = m_table->rowCount();
			m_table->insertRow(row);
			// Without a component the iterator is a mere placeholder; known is false then, so it
			// is neither compared nor dereferenced.
			const auto it = m_component ? m_component->labels().find(value) : std::map<int, LabelDataComponent::Label>::const_iterator();
			const bool known = m_component && it != m_component->labels().end();
			const LabelDataComponent::Rgba c = m_component ? m_component->colorOf(value) : LabelDataComponent::paletteColor(value);
			auto* valueItem = new QTableWidgetItem(QString::number(value));
			// Not editable, because onCellChanged reads the label value back from this text.
			valueItem->setFlags(Qt::ItemIsEnabled);
			valueItem->setBackground(QColor(c[0], c[1], c[2]));
			m_table->setItem(row, 0, valueItem);
			m_table->setItem(row, 1, new QTableWidgetItem(known ? QString::fromStdString(it->second.name) : QString()));
			auto* visibleItem = new QTableWidgetItem();
			visibleItem->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
			// A value without an entry counts as visible.
			visibleItem->setCheckState(!known || it->second.visible ? Qt::Checked : Qt::Unchecked);
			m_table->setItem(row, 2, visibleItem);
		}
		// Without a component the values found in the image are still listed, but cannot be
		// edited.
		setEnabled(m_component != nullptr);
		m_loading = false;
	}

	// Starts from the existing entry so that its colour survives the edit. The first edit of a
	// value without an entry creates one with the palette colour. Name and check box are both
	// read, whichever of them changed.
	void LabelDataComponentWidget::onCellChanged(int row, int column)
	{
		if (m_loading || !m_component || column == 0)
			return;
		const int value = m_table->item(row, 0)->text().toInt();
		LabelDataComponent::Label label;
		const auto it = m_component->labels().find(value);
		if (it != m_component->labels().end())
			label = it->second;
		else
			label.color = LabelDataComponent::paletteColor(value);
		if (QTableWidgetItem* name = m_table->item(row, 1))
			label.name = name->text().toStdString();
		if (QTableWidgetItem* visible = m_table->item(row, 2))
			label.visible = visible->checkState() == Qt::Checked;
		m_loading = true;
		m_component->setLabel(value, label);
		m_loading = false;
		m_display.update();
	}
}
