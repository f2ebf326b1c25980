#pragma once

#include "host/core/Properties.h"

#include <QDialog>
#include <QString>

#include <string>
#include <vector>

class QListWidget;
class QStackedWidget;
class QDialogButtonBox;

namespace Quellmar
{
	class PropertiesWidget;

	/// The application's settings dialog: a list of pages on the left, the chosen page's form on
	/// the right, OK and Cancel below.
	///
	/// There is one page per block of the settings schema (by default the custom settings pages
	/// of `SettingsDialog`, which plug-ins fill at start-up). A page is titled by its block's
	/// "label" attribute (else by the block's name) and shows a `PropertiesWidget` over the
	/// block's parameters, with the values stored in the global settings under the block's name
	/// where there are any (values of another type than the schema's are not used).
	///
	/// OK stores, for each page, the values the user changed, merged into what is stored under
	/// the page's name at that moment; untouched values are not written, so a newer save by
	/// someone else survives. Cancel stores nothing. Used on the GUI thread.
	class SettingsDialogWidget : public QDialog
	{
		Q_OBJECT

	public:
		/// Pages from `SettingsDialog::m_customSettingsSchema` as it is now.
		explicit SettingsDialogWidget(QWidget* parent = nullptr);
		/// Pages from the blocks of `schema`.
		explicit SettingsDialogWidget(const Properties& schema, QWidget* parent = nullptr);
		~SettingsDialogWidget() override;

		int pageCount() const { return static_cast<int>(m_pages.size()); }
		/// The settings names of the pages (the schema blocks' names), in page order.
		std::vector<std::string> pageNames() const;
		/// The title of the page with that settings name; empty when there is none.
		QString pageTitle(const std::string& name) const;
		/// The form of the page with that settings name, or null.
		PropertiesWidget* page(const std::string& name) const;
		/// Shows the page with that settings name; false when there is none.
		bool setCurrentPage(const std::string& name);
		/// The settings name of the page shown, or "" without pages.
		std::string currentPage() const;

		/// Stores the changed values of every page (see the class description). False when
		/// storing one page failed (the store logs why); the other pages are stored anyway.
		bool storeSettings();

		QListWidget* pageList() const { return m_list; }
		QDialogButtonBox* buttons() const { return m_buttons; }

	public slots:
		/// Stores the settings, then closes the dialog; stays open when storing failed.
		void accept() override;

	private:
		struct Page
		{
			std::string name;
			/// The values as shown when the page was built or last stored.
			Properties shown;
			PropertiesWidget* widget = nullptr;
		};

		void build(const Properties& schema);

		std::vector<Page> m_pages;
		QListWidget* m_list = nullptr;
		QStackedWidget* m_stack = nullptr;
		QDialogButtonBox* m_buttons = nullptr;
	};
}
