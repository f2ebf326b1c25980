#pragma once

#include "host/core/DataList.h"
#include "host/core/Properties.h"
#include "host/core/SignalReceiver.h"
#include "host/gui/ApplicationController.h"

#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <memory>
#include <string>
#include <vector>

class QAction;
class QDockWidget;
class QMenu;

namespace Quellmar
{
	class Algorithm;
	class AlgorithmController;
	class Controller;
	class DataController;
	class DataItemModel;
	class DataWidget;
	class DefaultControllerDecorator;
	class DisplayWidgetMulti;
	class MainWindowColumn;
	class SelectionWidget;
	class SettingsDialogWidget;

	/// The host's main window: the display with a 2D and a 3D view (left, most of the window), a
	/// column on the right with the data list, the display options and the controller panels, an
	/// "Algorithms" menu built from the registered menu paths and a "Data" menu with the data
	/// controllers that fit the selection.
	///
	/// The window owns the algorithms it created or was given and their controllers; it destroys
	/// a controller before its algorithm, and all of them before the data model is emptied.
	/// Data entering the data model is shown in every view that can show it, and so are the
	/// children of a compound data object (a stream group's substreams), also those it gains
	/// later (on any thread; shown from the GUI thread) until they leave it. An algorithm whose
	/// input data leaves the data model is closed (unless it survives data deletion), and so is
	/// a data controller whose data leaves it. Every controller hears of changes of the selection
	/// (`onSelectedDataChanged`) and of the data visible in the display (`onVisibleDataChanged`).
	/// Used on the GUI thread.
	class MainWindowBase
		: public QMainWindow
		, public ApplicationController
	{
		Q_OBJECT

	public:
		explicit MainWindowBase(QWidget* parent = nullptr);
		~MainWindowBase() override;

		DataWidget* dataWidget() const { return m_dataWidget; }
		DataItemModel* dataItemModel() const { return m_dataItemModel; }
		DisplayWidgetMulti* displayWidget() const { return m_display; }
		/// The frame-selection widget below the display.
		SelectionWidget* selectionWidget() const { return m_selectionWidget; }
		/// The display-options editor shown for the one selected data object (by the display
		/// handler that shows it), or null.
		QWidget* displayOptionsWidget() const { return m_displayOptionsWidget; }
		/// The data object whose display options are shown, or null.
		Data* displayOptionsData() const { return m_displayOptionsData; }
		QMenu* algorithmMenu() const { return m_algorithmMenu; }
		QMenu* dataMenu() const { return m_dataMenu; }
		/// The "Tools" menu's "Settings..." entry, which opens the settings dialog.
		QAction* settingsAction() const { return m_settingsAction; }
		/// The "File" menu's "Open..." entry, which asks for native data files (".qlm") and
		/// opens them (`openAndSelect`).
		QAction* openAction() const { return m_openAction; }

		/// `openFile` that also selects what it loaded (appended to `loaded` when given, and the
		/// whole of `loaded` selected then). False, with "Could not open <path>" in the status
		/// bar and nothing added, when the file cannot be read.
		bool openAndSelect(const std::string& path, DataList* loaded = nullptr);

		/// Opens the settings dialog (window-modal, without blocking) with the settings pages
		/// registered by now, or brings the open one to the front. Returns it; it deletes itself
		/// when closed.
		SettingsDialogWidget* showSettingsDialog();
		/// The open settings dialog, or null.
		SettingsDialogWidget* settingsDialog() const;

		/// Rebuilds the "Algorithms" menu from the descriptors of the factory registry: one entry
		/// per descriptor, placed by its ';'-separated menu path (hidden descriptors are left out).
		void rebuildAlgorithmMenu();
		/// The menu paths of the menu's entries, in menu order ("IO;Streaming;Fake Image Stream").
		std::vector<std::string> algorithmMenuPaths() const;
		/// The menu entry of the algorithm with this identifier, or null.
		QAction* algorithmAction(const std::string& id) const;

		/// Creates the algorithm with this identifier for `data` through its descriptor and adds it
		/// with its controller (`addAlgorithm`). Null (with a status message) when the identifier
		/// is unknown, the algorithm does not accept the data or could not be created.
		Algorithm* createAlgorithm(const std::string& id, const DataList& data);

		/// Takes the algorithm. With `createController` it gets the controller the registry's
		/// controller factories name (a `DefaultAlgorithmController` when none has one), which is
		/// shown in the panel column (unless it prefers `Controller::LocationNone`: such a
		/// controller is a window of its own and shows itself) and initialised. Returns the controller (null without one).
		AlgorithmController* addAlgorithm(std::unique_ptr<Algorithm> algorithm, bool createController = true);
		/// The panel `addAlgorithm` makes for the algorithm, owned by the caller and not yet
		/// initialised: the registry's controller factories in their order (the plug-in's chain,
		/// the host's), else the generic IO panel for an input IO algorithm, else the generic
		/// panel. Null only for a null algorithm.
		static AlgorithmController* createPanel(Algorithm* algorithm);
		/// Destroys the algorithm's controller and then the algorithm, now. False when the
		/// algorithm is not one of the window's.
		bool removeAlgorithm(Algorithm* algorithm);
		/// Queues `removeAlgorithm` on the event loop (the caller may be the controller itself).
		void closeAlgorithm(Algorithm* algorithm, bool notifyUser = false);
		/// The window's algorithms in the order they were added.
		std::vector<Algorithm*> algorithms() const;
		/// The controller the window made for the algorithm, or null.
		AlgorithmController* controller(const Algorithm* algorithm) const;

		/// Shows a controller that someone else owns (e.g. a panel's dependent controller) in the
		/// panel column; sets its main window and display first, and initialises it (`init`) once
		/// it is shown, as for the window's own controllers. A controller shown already is not
		/// added or initialised again. Returns its decorator.
		DefaultControllerDecorator* addControllerPanel(Controller* controller);
		/// Takes such a controller's panel out of the column (the controller is not destroyed).
		bool removeControllerPanel(Controller* controller);

		/// Creates the data controller of that registered name for `data` and shows it; the window
		/// owns it. Null when no controller factory builds it for the data.
		DataController* addDataController(const std::string& name, const DataList& data);
		/// Destroys a data controller of the window; false when it is not one.
		bool removeDataController(DataController* controller);
		std::vector<DataController*> dataControllers() const;

		DataList selectedData() const;
		void setSelectedData(const DataList& data);

		void setStatusText(const QString& text);
		QString statusText() const { return m_statusText; }

		/// One entry of the recent-file list.
		struct RecentFile
		{
			std::string path;
			std::string id;          ///< identifier of the algorithm that opened it
			Properties config;       ///< that algorithm's configuration
		};
		/// Adds an entry at the front of the recent-file list (an entry of the same path moves).
		void addRecentFile(const std::string& path, const std::string& id, const Properties& config);
		const std::vector<RecentFile>& recentFiles() const { return m_recentFiles; }

		/// The size a new window takes: 85 % of the primary screen's available area (at least
		/// 1024 x 640 where the screen has room), 1280 x 800 without a screen.
		static QSize defaultSize();

		/// Sizes the dock column on the right (data list, display options, panels, one above the
		/// other) and the docks in it to the window's size and their content, as `MainWindowColumn`
		/// describes. Done once when the window is first shown; callers that resize the window later
		/// may call it again.
		void fitDocks();

		QDockWidget* dataDock() const;
		QDockWidget* panelDock() const;
		QDockWidget* displayOptionsDock() const;

	protected:
		void reportStatus(const std::string& text) override;
		void showEvent(QShowEvent* event) override;

	private slots:
		void onDataAdded(Data* data);
		void onDataAboutToBeRemoved(Data* data);
		void onSelectionChanged();
		/// Tells every controller the data now visible in the display.
		void onVisibleDataChanged();
		void fillDataMenu();
		void updateAlgorithmActions();

	private:
		struct AlgorithmEntry;
		struct PanelEntry;

		DefaultControllerDecorator* showPanel(Controller* controller);
		void updateDisplayOptionsWidget(const DataList& selected);
		void dropDisplayOptionsWidget();
		void followCompound(Data* data);
		static void collectPaths(const QMenu* menu, const std::string& prefix, std::vector<std::string>& paths);

		/// The docks on the right and how they are sized.
		MainWindowColumn* m_column = nullptr;
		DataItemModel* m_dataItemModel = nullptr;
		DataWidget* m_dataWidget = nullptr;
		DisplayWidgetMulti* m_display = nullptr;
		SelectionWidget* m_selectionWidget = nullptr;
		QPointer<QWidget> m_displayOptionsWidget;
		Data* m_displayOptionsData = nullptr;
		QMenu* m_algorithmMenu = nullptr;
		QMenu* m_dataMenu = nullptr;
		QAction* m_settingsAction = nullptr;
		QAction* m_openAction = nullptr;
		QPointer<SettingsDialogWidget> m_settingsDialog;
		std::vector<std::unique_ptr<AlgorithmEntry>> m_algorithms;
		std::vector<std::unique_ptr<PanelEntry>> m_panels;
		std::vector<RecentFile> m_recentFiles;
		QString m_statusText;
		bool m_closing = false;
		/// Holds the connections to the child signals of compound data objects.
		SignalReceiver m_compoundReceiver;
	};
}
