/*
 * Shows one settings page per sub-block of a schema and stores what the user changed. Building a
 * page starts from the schema's values, overlays the stored ones and hands the result to a
 * PropertiesWidget. That state stays in the page's `shown` block as the baseline. On OK, each
 * page's current values are compared with the baseline, and only the differences are merged into
 * the stored block. The list rows, the stacked widgets and m_pages share one order, so a single
 * index serves all three.
 */
#include "host/gui/SettingsDialogWidget.h"

#include "host/algorithm/SettingsDialog.h"
#include "host/core/GlobalSettings.h"
#include "host/core/Log.h"
#include "host/gui/PropertiesWidget.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QListWidget>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <memory>

namespace Quellmar
{
	namespace
	{
		/// Takes the stored values into the block where the stored parameter has the same key and
		/// value type; sub-blocks likewise by name.
		void takeStoredValues(Properties& block, const Properties& stored)
		{
			// Walks a copy of the parameter list because setParamValue changes the block during
			// the loop.
			for (const Properties::Param& param : std::vector<Properties::Param>(block.params()))
			{
				const Properties::Param* saved = stored.findParam(param.key);
				// A stored value of another type is ignored and the schema's value stays. Stored
				// keys the schema lacks are never added.
				if (saved && saved->value.type() == param.value.type())
				{
					if (param.defaultValue)
						block.setParamValue(param.key, saved->value, *param.defaultValue);
					else
						block.setParamValue(param.key, saved->value);
				}
			}
			for (Properties* sub : block.subProperties())
				if (const Properties* savedSub = stored.subProperties(sub->name(), false))
					takeStoredValues(*sub, *savedSub);
		}

		/// Writes every parameter of `current` whose value differs from `before` into `target`
		/// (with its default, type hint and attributes); sub-blocks likewise by position and name.
		/// Returns how many parameters were written.
		int mergeChanges(const Properties& current, const Properties& before, Properties& target)
		{
			int written = 0;
			for (const Properties::Param& param : current.params())
			{
				const Properties::Param* old = before.findParam(param.key);
				// A parameter missing from `before` counts as changed, so passing an empty block
				// copies everything. With a=1, b=2 before and a=1, b=5 now, only b is written and
				// 1 is returned.
				if (old && old->value == param.value)
					continue;
				if (param.defaultValue)
					target.setParamValue(param.key, param.value, *param.defaultValue);
				else
					target.setParamValue(param.key, param.value);
				target.setParamType(param.key, param.type);
				target.setParamAttributes(param.key, param.attributes);
				++written;
			}
			const std::vector<const Properties*> currentSubs = current.subProperties();
			const std::vector<const Properties*> beforeSubs = before.subProperties();
			for (std::size_t i = 0; i < currentSubs.size(); ++i)
			{
				const Properties* sub = currentSubs[i];
				const Properties empty(sub->name());
				// Without a partner of the same name at the same position, the comparison runs
				// against an empty block and every parameter of the sub-block is written.
				const Properties* old = i < beforeSubs.size() && beforeSubs[i]->name() == sub->name() ? beforeSubs[i] : &empty;
				// Differences are gathered here first, so that the target is asked for the
				// sub-block only when there is something to put in it.
				Properties changes(sub->name());
				const int n = mergeChanges(*sub, *old, changes);
				if (n == 0)
					continue;
				Properties* targetSub = target.subProperties(sub->name(), true);
				mergeChanges(changes, Properties(), *targetSub);
				written += n;
			}
			return written;
		}
	}

	SettingsDialogWidget::SettingsDialogWidget(QWidget* parent)
		: SettingsDialogWidget(SettingsDialog::m_customSettingsSchema, parent)
	{
	}

	SettingsDialogWidget::SettingsDialogWidget(const Properties& schema, QWidget* parent)
		: QDialog(parent)
	{
		setObjectName(QStringLiteral("settingsDialog"));
		setWindowTitle(tr("Settings"));
		build(schema);
	}

	SettingsDialogWidget::~SettingsDialogWidget() = default;

	void SettingsDialogWidget::build(const Properties& schema)
	{
		auto* layout = new QVBoxLayout(this);
		auto* row = new QHBoxLayout();
		m_list = new QListWidget(this);
		m_list->setObjectName(QStringLiteral("settingsPageList"));
		m_list->setMaximumWidth(200);
		m_stack = new QStackedWidget(this);
		row->addWidget(m_list);
		row->addWidget(m_stack, 1);
		layout->addLayout(row, 1);
		m_buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
		layout->addWidget(m_buttons);
		connect(m_buttons, &QDialogButtonBox::accepted, this, &SettingsDialogWidget::accept);
		connect(m_buttons, &QDialogButtonBox::rejected, this, &SettingsDialogWidget::reject);
		// Connected before the pages are added, so selecting the first row below also switches the
		// stack.
		connect(m_list, &QListWidget::currentRowChanged, m_stack, &QStackedWidget::setCurrentIndex);

		for (const Properties* block : schema.subProperties())
		{
			Page page;
			page.name = block->name();
			page.shown.copyFrom(*block);
			// Has to happen before the widget is made, since the widget copies the block it is
			// given. That copy is also why the page can be moved into m_pages afterwards.
			if (std::unique_ptr<Properties> stored = GlobalSettings::loadProperties(page.name))
				takeStoredValues(page.shown, *stored);
			page.widget = new PropertiesWidget(&page.shown, this, m_stack);
			page.widget->setObjectName(QString::fromStdString(page.name));
			page.widget->mainLayout()->addStretch(1);
			m_stack->addWidget(page.widget);
			const std::string label = block->attribute("label");
			m_list->addItem(QString::fromStdString(label.empty() ? page.name : label));
			m_pages.push_back(std::move(page));
		}
		if (!m_pages.empty())
			m_list->setCurrentRow(0);
		resize(640, 420);
	}

	std::vector<std::string> SettingsDialogWidget::pageNames() const
	{
		std::vector<std::string> names;
		for (const Page& page : m_pages)
			names.push_back(page.name);
		return names;
	}

	QString SettingsDialogWidget::pageTitle(const std::string& name) const
	{
		for (std::size_t i = 0; i < m_pages.size(); ++i)
			if (m_pages[i].name == name)
				return m_list->item(static_cast<int>(i))->text();
		return {};
	}

	PropertiesWidget* SettingsDialogWidget::page(const std::string& name) const
	{
		for (const Page& page : m_pages)
			if (page.name == name)
				return page.widget;
		return nullptr;
	}

	bool SettingsDialogWidget::setCurrentPage(const std::string& name)
	{
		for (std::size_t i = 0; i < m_pages.size(); ++i)
		{
			if (m_pages[i].name == name)
			{
				m_list->setCurrentRow(static_cast<int>(i));
				return true;
			}
		}
		return false;
	}

	std::string SettingsDialogWidget::currentPage() const
	{
		const int row = m_stack->currentIndex();
		// The stack's index is -1 while there are no pages, which gives an empty name.
		return row >= 0 && row < pageCount() ? m_pages[static_cast<std::size_t>(row)].name : std::string();
	}

	// Handles each page on its own: a failure makes the result false but does not stop the pages
	// after it.
	bool SettingsDialogWidget::storeSettings()
	{
		bool ok = true;
		for (Page& page : m_pages)
		{
			Properties current(page.name);
			page.widget->configuration(&current);
			Properties changes(page.name);
			if (mergeChanges(current, page.shown, changes) == 0)
				continue;
			// Loaded afresh so that stored parameters this page does not change are kept when the
			// block is written back.
			std::unique_ptr<Properties> stored = GlobalSettings::loadProperties(page.name);
			if (!stored)
				stored = std::make_unique<Properties>(page.name);
			mergeChanges(changes, Properties(), *stored);
			if (GlobalSettings::storeProperties(page.name, *stored))
			{
				// The baseline moves only after a successful store. If one of two changed pages
				// fails, the next attempt finds no differences on the stored page and writes just
				// the failed one.
				page.shown = current;
				page.widget->updateControls(current);
			}
			else
				ok = false;
		}
		return ok;
	}

	void SettingsDialogWidget::accept()
	{
		if (!storeSettings())
		{
			QLM_LOG_WARN("SettingsDialog", "Not every setting could be stored");
			// Returning without QDialog::accept keeps the dialog open with the user's edits, so OK
			// can be pressed again.
			return;
		}
		QDialog::accept();
	}
}
