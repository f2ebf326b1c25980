/*
 * Builds the main window and keeps the lists of running algorithms and of controller panels,
 * passing selection and visibility changes on to them. A menu choice creates an algorithm from the
 * registry, gives it a controller and frames that in the side column. Data entering the model is
 * shown in the views; data leaving it closes the algorithms and data controllers that depend on
 * it. Close requests are queued, because the removal destroys the very objects that ask for it. An
 * entry leaves its list before its objects are deleted, so calls made during the deletion no
 * longer find it.
 */
#include "host/gui/MainWindowBase.h"

#include "host/algorithm/DataDisplayHandler.h"
#include "host/algorithm/SelectionWidget.h"
#include "host/gui/View.h"

#include "host/gui/IoController.h"

#include "host/algorithm/Algorithm.h"
#include "host/algorithm/AlgorithmFactory.h"
#include "host/algorithm/DataModel.h"
#include "host/algorithm/FactoryRegistry.h"
#include "host/core/CompoundData.h"
#include "host/core/Log.h"
#include "host/core/StringUtils.h"
#include "host/gui/AlgorithmController.h"
#include "host/gui/DataController.h"
#include "host/gui/DataItemModel.h"
#include "host/gui/DataWidget.h"
#include "host/gui/DefaultAlgorithmController.h"
#include "host/gui/DefaultControllerDecorator.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/MainWindowColumn.h"
#include "host/gui/IoController.h"
#include "host/gui/SettingsDialogWidget.h"
#include "host/algorithm/IoAlgorithm.h"
#include "host/core/QtHelpers.h"
#include "host/io/QuellmarFileIoAlgorithm.h"

#include <QAction>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QSettings>
#include <QStatusBar>
#include <QVBoxLayout>

#include <algorithm>

namespace Quellmar
{
	namespace
	{
		const char* const kMainWindowBaseCategory = "MainWindow";
	}

	// Ties an algorithm to the controller and frame that show it. The controller stays null for an
	// algorithm added without a panel. It is a raw pointer that the entry does not delete by
	// itself: removeAlgorithm does that, before it resets the algorithm. The frame is a QPointer,
	// so it reads as null once the frame has been deleted elsewhere.
	struct MainWindowBase::AlgorithmEntry
	{
		std::unique_ptr<Algorithm> algorithm;
		Controller* controller = nullptr;     ///< owned
		QPointer<DefaultControllerDecorator> decorator;
	};

	// Holds both the window's own data controllers and panels that belong to someone else. `owned`
	// decides which method can remove an entry, removeDataController or removeControllerPanel, and
	// the casts to DataController rely on it being true. `widget` is filled in for the panels of
	// other owners only.
	struct MainWindowBase::PanelEntry
	{
		Controller* controller = nullptr;
		QPointer<QWidget> widget;             ///< the controller's widget
		QPointer<DefaultControllerDecorator> decorator;
		bool owned = false;                   ///< a data controller of the window
	};

	MainWindowBase::MainWindowBase(QWidget* parent)
		: QMainWindow(parent)
	{
		setWindowTitle(QStringLiteral("Quellmar"));
		resize(defaultSize());

		m_dataItemModel = new DataItemModel(dataModel(), this);
		auto* centre = new QWidget(this);
		auto* centreLayout = new QVBoxLayout(centre);
		centreLayout->setContentsMargins(0, 0, 0, 0);
		centreLayout->setSpacing(0);
		m_display = new DisplayWidgetMulti(centre);
		centreLayout->addWidget(m_display, 1);
		m_selectionWidget = new SelectionWidget(centre);
		centreLayout->addWidget(m_selectionWidget);
		setCentralWidget(centre);

		m_dataWidget = new DataWidget(dataModel(), m_dataItemModel, this);
		m_column = new MainWindowColumn(*this, m_dataWidget);

		QMenu* fileMenu = menuBar()->addMenu(tr("File"));
		fileMenu->setObjectName(QStringLiteral("fileMenu"));
		m_openAction = fileMenu->addAction(tr("Open..."));
		m_openAction->setObjectName(QStringLiteral("openAction"));
		m_openAction->setShortcut(QKeySequence::Open);
		connect(m_openAction, &QAction::triggered, this, [this]() {
			QSettings settings;
			const QString key = QStringLiteral("MainWindowBase/openFile");
			const QStringList files = QFileDialog::getOpenFileNames(this, tr("Open"), settings.value(key).toString(), tr("Quellmar file (*.qlm)"));
			// Gathers the items of all chosen files, so each file extends the selection instead of
			// replacing it: with two files of one item each, one item is selected first and then
			// both.
			DataList loaded;
			for (const QString& file : files)
			{
				settings.setValue(key, QFileInfo(file).absolutePath());
				openAndSelect(file.toStdString(), &loaded);
			}
			if (!loaded.empty())
				setSelectedData(loaded);
		});

		m_algorithmMenu = menuBar()->addMenu(tr("Algorithms"));
		m_algorithmMenu->setObjectName(QStringLiteral("algorithmMenu"));
		// Compatibility is tested when the menu opens, against the selection of that moment.
		connect(m_algorithmMenu, &QMenu::aboutToShow, this, &MainWindowBase::updateAlgorithmActions);
		m_dataMenu = menuBar()->addMenu(tr("Data"));
		m_dataMenu->setObjectName(QStringLiteral("dataMenu"));
		connect(m_dataMenu, &QMenu::aboutToShow, this, &MainWindowBase::fillDataMenu);
		QMenu* toolsMenu = menuBar()->addMenu(tr("Tools"));
		toolsMenu->setObjectName(QStringLiteral("toolsMenu"));
		m_settingsAction = toolsMenu->addAction(tr("Settings..."));
		m_settingsAction->setObjectName(QStringLiteral("settingsAction"));
		m_settingsAction->setShortcut(QKeySequence::Preferences);
		m_settingsAction->setMenuRole(QAction::PreferencesRole);
		connect(m_settingsAction, &QAction::triggered, this, [this]() { showSettingsDialog(); });

		connect(m_dataItemModel, &DataItemModel::dataAdded, this, &MainWindowBase::onDataAdded);
		connect(m_dataItemModel, &DataItemModel::dataAboutToBeRemoved, this, &MainWindowBase::onDataAboutToBeRemoved);
		connect(m_dataWidget, &DataWidget::selectionChanged, this, &MainWindowBase::onSelectionChanged);
		connect(m_display, &DisplayWidgetMulti::visibleDataChanged, this, &MainWindowBase::onVisibleDataChanged);

		rebuildAlgorithmMenu();
		setStatusText(tr("Ready"));
	}

	SettingsDialogWidget* MainWindowBase::showSettingsDialog()
	{
		if (!m_settingsDialog)
		{
			m_settingsDialog = new SettingsDialogWidget(this);
			// Closing the dialog destroys it, so a pointer returned by this method is good only
			// while the dialog is open.
			m_settingsDialog->setAttribute(Qt::WA_DeleteOnClose);
			m_settingsDialog->open();
		}
		m_settingsDialog->raise();
		m_settingsDialog->activateWindow();
		return m_settingsDialog;
	}

	SettingsDialogWidget* MainWindowBase::settingsDialog() const
	{
		return m_settingsDialog;
	}

	MainWindowBase::~MainWindowBase()
	{
		// Set before anything is torn down: the handlers for removed data and visible data, and
		// the queued calls that show compound children, test it and return, so the steps below
		// start no new work.
		m_closing = true;
		m_column->stopFitting();
		dropDisplayOptionsWidget();
		// Controllers first (they may delete their data through the data widget), then algorithms.
		while (!m_algorithms.empty())
			removeAlgorithm(m_algorithms.back()->algorithm.get());
		// The branch on `owned` has to match the search conditions of the two remove methods. The
		// wrong one would return false and leave the entry in place, and this loop would not end.
		while (!m_panels.empty())
		{
			PanelEntry* entry = m_panels.back().get();
			if (entry->owned)
				removeDataController(static_cast<DataController*>(entry->controller));
			else
				removeControllerPanel(entry->controller);
		}
		// The data leaves while the item model and the views still listen; the model itself goes
		// with the application controller, before the widgets that show it.
		dataModel()->clear();
		m_dataItemModel->detachModel();
	}

	// --- menu ---

	void MainWindowBase::rebuildAlgorithmMenu()
	{
		m_algorithmMenu->clear();
		for (const AlgorithmFactory::Descriptor* d : FactoryRegistry::get().algorithmDescriptors())
		{
			if (!d || d->attributes.testFlag(AlgorithmAttributes::Hidden))
				continue;
			// The name is a path: "Filter;Smooth;Gaussian" becomes the action "Gaussian" in the
			// submenu "Smooth" of "Filter". A submenu whose title already exists at that level is
			// reused, so algorithms with a common prefix share it.
			const std::vector<std::string> segments = String::split(d->name, ";");
			if (segments.empty())
				continue;
			QMenu* menu = m_algorithmMenu;
			for (std::size_t i = 0; i + 1 < segments.size(); ++i)
			{
				const QString title = QString::fromStdString(segments[i]);
				QMenu* sub = nullptr;
				for (QAction* action : menu->actions())
					if (action->menu() && action->menu()->title() == title)
						sub = action->menu();
				if (!sub)
					sub = menu->addMenu(title);
				menu = sub;
			}
			QAction* action = menu->addAction(QString::fromStdString(segments.back()));
			action->setData(QString::fromStdString(d->id));
			// The lambda keeps its own copy of the id and so does not depend on the descriptor
			// later. The selection is read when the action is triggered, not when the menu is
			// built.
			const std::string id = d->id;
			connect(action, &QAction::triggered, this, [this, id]() { createAlgorithm(id, selectedData()); });
		}
		if (m_algorithmMenu->isEmpty())
			m_algorithmMenu->addAction(tr("(no algorithms registered)"))->setEnabled(false);
	}

	// Turns the menu tree back into the "A;B;C" paths it was built from. The action of a submenu
	// is followed rather than listed, and the placeholder for an empty menu is left out because it
	// carries no data.
	void MainWindowBase::collectPaths(const QMenu* menu, const std::string& prefix, std::vector<std::string>& paths)
	{
		for (QAction* action : menu->actions())
		{
			if (action->menu())
				collectPaths(action->menu(), prefix + action->menu()->title().toStdString() + ";", paths);
			else if (action->data().isValid())
				paths.push_back(prefix + action->text().toStdString());
		}
	}

	std::vector<std::string> MainWindowBase::algorithmMenuPaths() const
	{
		std::vector<std::string> paths;
		collectPaths(m_algorithmMenu, std::string(), paths);
		return paths;
	}

	QAction* MainWindowBase::algorithmAction(const std::string& id) const
	{
		const QString wanted = QString::fromStdString(id);
		// findChildren searches recursively, which reaches the actions inside nested submenus as
		// well.
		for (QAction* action : m_algorithmMenu->findChildren<QAction*>())
			if (action->data().toString() == wanted)
				return action;
		return nullptr;
	}

	void MainWindowBase::updateAlgorithmActions()
	{
		const DataList data = selectedData();
		for (QAction* action : m_algorithmMenu->findChildren<QAction*>())
		{
			// Entries that open a submenu, and the placeholder, carry no algorithm id and keep
			// their state.
			if (!action->data().isValid() || action->menu())
				continue;
			const auto* d = FactoryRegistry::get().algorithmDescriptor(action->data().toString().toStdString(), true);
			bool compatible = false;
			try
			{
				// A missing descriptor or a missing test leaves the action disabled, and so does a
				// test that throws. The handler may use d, because only the call through
				// d->compatible can throw here.
				compatible = d && d->compatible && d->compatible(data);
			}
			catch (const std::exception& e)
			{
				QLM_LOG_WARN(kMainWindowBaseCategory, "The compatibility test of " + d->id + " failed: " + e.what());
			}
			action->setEnabled(compatible);
		}
	}

	void MainWindowBase::fillDataMenu()
	{
		m_dataMenu->clear();
		const DataList data = selectedData();
		// With nothing selected the registry is not asked, and the menu shows only its disabled
		// placeholder.
		const auto names = data.empty() ? std::vector<std::string>() : FactoryRegistry::get().compatibleDataControllers(data);
		for (const std::string& name : names)
		{
			QAction* action = m_dataMenu->addAction(QString::fromStdString(name));
			// The action works on the selection captured when the menu was filled.
			connect(action, &QAction::triggered, this, [this, name, data]() { addDataController(name, data); });
		}
		if (names.empty())
			m_dataMenu->addAction(tr("(nothing for the selection)"))->setEnabled(false);
	}

	// --- algorithms ---

	Algorithm* MainWindowBase::createAlgorithm(const std::string& id, const DataList& data)
	{
		// Each failure on the way (unknown id, incompatible data, a create that throws or returns
		// null) sets a status text and returns null before anything is added to the window.
		const AlgorithmFactory::Descriptor* d = FactoryRegistry::get().algorithmDescriptor(id, true);
		if (!d || !d->create)
		{
			setStatusText(tr("Unknown algorithm %1").arg(QString::fromStdString(id)));
			QLM_LOG_WARN(kMainWindowBaseCategory, "No algorithm is registered as " + id);
			return nullptr;
		}
		const QString name = QString::fromStdString(d->name);
		bool compatible = false;
		try
		{
			// Tested here too, because a caller may come without the menu, and the enabled state
			// of an action dates from the last time the menu opened. A descriptor without a test
			// counts as incompatible.
			compatible = d->compatible && d->compatible(data);
		}
		catch (const std::exception& e)
		{
			QLM_LOG_WARN(kMainWindowBaseCategory, "The compatibility test of " + id + " failed: " + e.what());
		}
		if (!compatible)
		{
			setStatusText(tr("%1 cannot be used with the selected data").arg(name));
			QLM_LOG_INFO(kMainWindowBaseCategory, d->name + " cannot be used with the selected data");
			return nullptr;
		}
		std::unique_ptr<Algorithm> algorithm;
		try
		{
			algorithm = d->create(data);
		}
		catch (const std::exception& e)
		{
			QLM_LOG_ERROR(kMainWindowBaseCategory, "Creating " + id + " failed: " + e.what());
		}
		if (!algorithm)
		{
			setStatusText(tr("%1 could not be created").arg(name));
			return nullptr;
		}
		// Taken before the move, which leaves `algorithm` null.
		Algorithm* raw = algorithm.get();
		// The controller's init has already run when this returns, so an IO panel with runOnInit
		// has its run queued by then. The runsOnInit test below keeps it from being queued a
		// second time.
		AlgorithmController* controller = addAlgorithm(std::move(algorithm), true);
		setStatusText(tr("Created %1").arg(name));
		// Choosing an IO algorithm performs its load or save at once, through its controller
		// (queued: the controller may ask the user and close the algorithm).
		if (auto* io = dynamic_cast<IoController*>(controller); io && !io->runsOnInit())
			QtHelpers::postTo(io, [io]() { io->run(); });
		return raw;
	}

	// Tries the registered controller first, then the generic IO panel for inputs, and the default
	// panel for the rest, which includes an output IO algorithm without a controller of its own.
	// Null comes back only for a null algorithm; addAlgorithm depends on this, as it uses the
	// result unchecked.
	AlgorithmController* MainWindowBase::createPanel(Algorithm* algorithm)
	{
		if (!algorithm)
			return nullptr;
		if (AlgorithmController* controller = FactoryRegistry::get().createAlgorithmController(algorithm))
			return controller;
		// An input IO algorithm without a panel of its own (one that opens a stream, say) runs
		// at once through the generic IO panel, which puts its output into the data model.
		auto* io = dynamic_cast<IoAlgorithm*>(algorithm);
		if (io && io->ioMode() == IoAlgorithm::Input)
			return new WholePanel<IoController>(io, false, true);
		return new WholePanel<DefaultAlgorithmController>(algorithm, QString(), false, true);
	}

	// Takes ownership of the algorithm and, if asked, builds and shows its controller. The result
	// is null when no controller was wanted, although the algorithm has been added.
	AlgorithmController* MainWindowBase::addAlgorithm(std::unique_ptr<Algorithm> algorithm, bool createController)
	{
		if (!algorithm)
			return nullptr;
		auto entry = std::make_unique<AlgorithmEntry>();
		entry->algorithm = std::move(algorithm);
		Algorithm* raw = entry->algorithm.get();
		AlgorithmController* controller = nullptr;
		if (createController)
		{
			controller = createPanel(raw);
			entry->controller = controller;
			controller->setMainWindow(this);
			controller->setDisplayWidget(m_display);
		}
		// The entry is a heap object of its own, so this pointer stays good when the vector grows,
		// while `entry` is null after the move.
		AlgorithmEntry* stored = entry.get();
		m_algorithms.push_back(std::move(entry));
		if (controller)
		{
			// Null for a controller that gets no frame; there is then no close button to connect.
			stored->decorator = showPanel(controller);
			if (stored->decorator)
				connect(stored->decorator.data(), &DefaultControllerDecorator::closeRequested, this, [this, raw]() { closeAlgorithm(raw, false); });
			// Called only after the entry is listed and the window and display are set, so the
			// controller can already look up or close its algorithm from init. The current
			// selection follows, since no selection change may come for a while.
			controller->init();
			controller->onSelectedDataChanged(selectedData());
		}
		return controller;
	}

	bool MainWindowBase::removeAlgorithm(Algorithm* algorithm)
	{
		// The pointer is only compared with the listed ones, so a queued call for an algorithm
		// that is already gone finds nothing and returns false.
		const auto it = std::find_if(m_algorithms.begin(), m_algorithms.end(), [algorithm](const auto& e) { return e->algorithm.get() == algorithm; });
		if (!algorithm || it == m_algorithms.end())
			return false;
		// Out of the list first: what the destruction triggers sees the algorithm gone.
		std::unique_ptr<AlgorithmEntry> entry = std::move(*it);
		m_algorithms.erase(it);
		// The frame lets go of the controller before the controller is deleted, and the controller
		// is deleted before the algorithm it was built on.
		if (entry->decorator)
			entry->decorator->releaseController();
		delete entry->controller;
		entry->controller = nullptr;
		// If the frame has been deleted in the meantime, the QPointer yields null and the delete
		// does nothing.
		delete entry->decorator.data();
		// Needs a living algorithm, so it comes before the reset.
		unregisterAlgorithm(*entry->algorithm);
		entry->algorithm.reset();
		return true;
	}

	// Closes the algorithm from a queued call, because the request may come from its own
	// controller or frame, which the removal deletes. The name is read now for the later message.
	// If two requests are queued for one algorithm, the second finds it gone and reports nothing.
	void MainWindowBase::closeAlgorithm(Algorithm* algorithm, bool notifyUser)
	{
		if (!algorithm)
			return;
		QString name;
		const auto it = std::find_if(m_algorithms.begin(), m_algorithms.end(), [algorithm](const auto& e) { return e->algorithm.get() == algorithm; });
		if (it != m_algorithms.end())
			name = QString::fromStdString((*it)->algorithm->factoryInfo().name);
		QtHelpers::postTo(
			this,
			[this, algorithm, notifyUser, name]() {
				if (removeAlgorithm(algorithm) && notifyUser)
					setStatusText(tr("Closed the algorithm %1").arg(name));
			});
	}

	std::vector<Algorithm*> MainWindowBase::algorithms() const
	{
		std::vector<Algorithm*> result;
		for (const auto& e : m_algorithms)
			result.push_back(e->algorithm.get());
		return result;
	}

	AlgorithmController* MainWindowBase::controller(const Algorithm* algorithm) const
	{
		for (const auto& e : m_algorithms)
			if (e->algorithm.get() == algorithm)
				return dynamic_cast<AlgorithmController*>(e->controller);
		return nullptr;
	}

	// --- panels ---

	DefaultControllerDecorator* MainWindowBase::showPanel(Controller* controller)
	{
		// A null result is normal for a controller without a widget; callers store it and skip the
		// connections to the frame.
		if (!controller || !controller->widget())
			return nullptr;
		// A controller that wants no place in the window (a dialog of its own) shows itself in `init`.
		if (controller->preferredLocation() == Controller::LocationNone)
			return nullptr;
		auto* decorator = new DefaultControllerDecorator(controller);
		m_column->addPanel(decorator);
		decorator->show();
		return decorator;
	}

	QSize MainWindowBase::defaultSize()
	{
		return MainWindowColumn::defaultSize();
	}

	void MainWindowBase::fitDocks()
	{
		m_column->fit();
	}

	QDockWidget* MainWindowBase::dataDock() const { return m_column->dataDock(); }

	QDockWidget* MainWindowBase::panelDock() const { return m_column->panelDock(); }

	QDockWidget* MainWindowBase::displayOptionsDock() const { return m_column->optionsDock(); }

	void MainWindowBase::showEvent(QShowEvent* event)
	{
		QMainWindow::showEvent(event);
		m_column->fitWhenFirstShown();
	}

	// Shows a controller that its caller goes on owning. If the controller is already listed, its
	// existing frame is returned and init is not called again.
	DefaultControllerDecorator* MainWindowBase::addControllerPanel(Controller* controller)
	{
		if (!controller)
			return nullptr;
		for (const auto& p : m_panels)
			if (p->controller == controller)
				return p->decorator;
		controller->setMainWindow(this);
		controller->setDisplayWidget(m_display);
		auto entry = std::make_unique<PanelEntry>();
		entry->controller = controller;
		entry->widget = controller->widget();
		entry->decorator = showPanel(controller);
		// A panel destroyed by its owner while shown takes its frame along.
		if (entry->decorator && entry->widget)
			connect(entry->widget.data(), &QObject::destroyed, this, [this, controller]() { removeControllerPanel(controller); });
		// Read before the entry is moved into the list, which leaves `entry` null.
		DefaultControllerDecorator* result = entry->decorator;
		m_panels.push_back(std::move(entry));
		controller->init();
		controller->onSelectedDataChanged(selectedData());
		return result;
	}

	// Takes the frame away and leaves the controller alive. Data controllers of the window are not
	// matched and give false.
	bool MainWindowBase::removeControllerPanel(Controller* controller)
	{
		const auto it = std::find_if(m_panels.begin(), m_panels.end(), [controller](const auto& p) { return p->controller == controller && !p->owned; });
		if (!controller || it == m_panels.end())
			return false;
		std::unique_ptr<PanelEntry> entry = std::move(*it);
		m_panels.erase(it);
		// A widget that outlives its panel must not call back on its later destruction, when the
		// controller's address may already belong to another panel. If the widget is being
		// destroyed right now, the QPointer is null and there is nothing to disconnect.
		if (entry->widget)
			disconnect(entry->widget.data(), &QObject::destroyed, this, nullptr);
		if (entry->decorator)
		{
			entry->decorator->releaseController();
			delete entry->decorator.data();
		}
		return true;
	}

	// Creates a data controller that the window owns and removeDataController deletes.
	DataController* MainWindowBase::addDataController(const std::string& name, const DataList& data)
	{
		DataController* controller = FactoryRegistry::get().createDataController(name, data);
		if (!controller)
		{
			setStatusText(tr("No data controller %1 for the selected data").arg(QString::fromStdString(name)));
			return nullptr;
		}
		controller->setName(name);
		controller->setMainWindow(this);
		controller->setDisplayWidget(m_display);
		auto entry = std::make_unique<PanelEntry>();
		entry->controller = controller;
		entry->owned = true;
		entry->decorator = showPanel(controller);
		if (entry->decorator)
			connect(entry->decorator.data(), &DefaultControllerDecorator::closeRequested, this, [this, controller]() {
				// Queued because the signal comes from the frame, which the removal deletes.
				QtHelpers::postTo(this, [this, controller]() { removeDataController(controller); });
			});
		m_panels.push_back(std::move(entry));
		controller->init();
		controller->onSelectedDataChanged(selectedData());
		return controller;
	}

	bool MainWindowBase::removeDataController(DataController* controller)
	{
		// Only addresses are compared before an entry matches. A second queued removal of the same
		// controller therefore returns false and does not delete it twice.
		const auto it = std::find_if(m_panels.begin(), m_panels.end(), [controller](const auto& p) { return p->controller == controller && p->owned; });
		if (!controller || it == m_panels.end())
			return false;
		std::unique_ptr<PanelEntry> entry = std::move(*it);
		m_panels.erase(it);
		if (entry->decorator)
			entry->decorator->releaseController();
		delete controller;
		delete entry->decorator.data();
		return true;
	}

	std::vector<DataController*> MainWindowBase::dataControllers() const
	{
		std::vector<DataController*> result;
		for (const auto& p : m_panels)
			if (p->owned)
				result.push_back(static_cast<DataController*>(p->controller));
		return result;
	}

	// --- data ---

	DataList MainWindowBase::selectedData() const { return m_dataWidget->selectedData(); }

	void MainWindowBase::setSelectedData(const DataList& data) { m_dataWidget->setSelectedData(data); }

	void MainWindowBase::onDataAdded(Data* data)
	{
		if (!data)
			return;
		m_display->showData(data);
		followCompound(data);
	}

	void MainWindowBase::followCompound(Data* data)
	{
		auto* compound = dynamic_cast<CompoundData*>(data);
		if (!compound)
			return;
		// Children already present are shown at once; the signals connected below report only
		// later ones.
		for (Data* child : compound->children())
			if (child)
				m_display->showData(child);
		// Children are added on the GUI thread: a compound's signals are unsynchronised, and the
		// main window connects to them and disconnects from them there. A child is shown from a
		// queued call, once the code that added it is done with it, while both the compound and the
		// child are still there.
		compound->signalChildAdded.connect(&m_compoundReceiver, [this, data](Data* child) {
			QtHelpers::postTo(
				this,
				[this, data, child]() {
					// The compound may have been destroyed since the call was queued, so the model
					// is asked about its address before the cast reads the object. The child is
					// likewise looked up among the current children before it is shown.
					if (m_closing || !dataModel()->contains(data))
						return;
					auto* owner = dynamic_cast<CompoundData*>(data);
					if (owner && owner->children().contains(child))
						m_display->showData(child);
				});
		});
		// Hiding is not queued as showing is: after the signal the child may be gone before a
		// queued call runs.
		compound->signalChildAboutToBeRemoved.connect(&m_compoundReceiver, [this](Data* child) {
			if (!m_closing && child)
				m_display->hideData(child);
		});
	}

	void MainWindowBase::onDataAboutToBeRemoved(Data* data)
	{
		if (!data || m_closing)
			return;
		// The options widget was made for this item, so it is deleted now, while the item still
		// exists.
		if (data == m_displayOptionsData)
			dropDisplayOptionsWidget();
		if (auto* compound = dynamic_cast<CompoundData*>(data))
		{
			// One receiver serves all compounds, so only the connections of this compound's two
			// signals are dropped.
			compound->signalChildAdded.disconnect(&m_compoundReceiver);
			compound->signalChildAboutToBeRemoved.disconnect(&m_compoundReceiver);
		}
		// closeAlgorithm only queues the removal, so the list does not change while this loop
		// walks it. Algorithms that declare they survive the deletion of their data stay open.
		for (const auto& e : m_algorithms)
			if (e->algorithm->factoryInfo().data.contains(data) && !e->algorithm->survivesDataDeletion())
				closeAlgorithm(e->algorithm.get(), false);
		for (const auto& p : m_panels)
		{
			if (!p->owned)
				continue;
			auto* controller = static_cast<DataController*>(p->controller);
			// Queued for the same reason: removing the panel here would erase from m_panels inside
			// the loop.
			if (controller->data().contains(data))
				QtHelpers::postTo(this, [this, controller]() { removeDataController(controller); });
		}
	}

	void MainWindowBase::dropDisplayOptionsWidget()
	{
		// Deleting null does nothing, so this may be called when no options widget is shown.
		delete m_displayOptionsWidget.data();
		m_displayOptionsWidget = nullptr;
		m_displayOptionsData = nullptr;
	}

	void MainWindowBase::updateDisplayOptionsWidget(const DataList& selected)
	{
		// Options are offered for exactly one selected item; an empty or a multiple selection
		// removes the widget.
		Data* data = selected.size() == 1 ? selected[0] : nullptr;
		// Selecting the same item again keeps the existing widget along with whatever state it
		// holds.
		if (data && data == m_displayOptionsData && m_displayOptionsWidget)
			return;
		dropDisplayOptionsWidget();
		if (!data || m_closing)
			return;
		DataDisplayHandler* handler = m_display->displayHandler(data);
		if (!handler)
			return;
		// The views are asked in order, and the first for which the handler makes a widget settles
		// it.
		for (GUI::View* view : m_display->views())
		{
			std::unique_ptr<QWidget> widget = handler->createDisplayOptionsWidget(data, *m_display, *view);
			if (!widget)
				continue;
			// Ownership leaves the unique_ptr here; dropDisplayOptionsWidget deletes the widget
			// later.
			m_displayOptionsWidget = widget.release();
			m_displayOptionsData = data;
			m_column->displayOptionsLayout()->insertWidget(0, m_displayOptionsWidget);
			return;
		}
	}

	void MainWindowBase::onSelectionChanged()
	{
		// All controllers receive this one copy of the selection. The loops walk the lists
		// directly, so a controller must not add or remove entries while it reacts; a close
		// through closeAlgorithm fits, as it is queued.
		const DataList selected = selectedData();
		updateDisplayOptionsWidget(selected);
		for (const auto& e : m_algorithms)
			if (e->controller)
				e->controller->onSelectedDataChanged(selected);
		for (const auto& p : m_panels)
			if (p->controller)
				p->controller->onSelectedDataChanged(selected);
	}

	void MainWindowBase::onVisibleDataChanged()
	{
		if (m_closing)
			return;
		const DataList visible = m_display->visibleData();
		// A controller may close others while it reacts: it is told only while still listed.
		std::vector<Controller*> controllers;
		for (const auto& e : m_algorithms)
			if (e->controller)
				controllers.push_back(e->controller);
		for (const auto& p : m_panels)
			if (p->controller)
				controllers.push_back(p->controller);
		for (Controller* controller : controllers)
		{
			// Only addresses are compared, so a controller deleted by the reaction of an earlier
			// one is skipped without being touched.
			const bool listed = std::any_of(m_algorithms.begin(), m_algorithms.end(), [controller](const auto& e) { return e->controller == controller; })
				|| std::any_of(m_panels.begin(), m_panels.end(), [controller](const auto& p) { return p->controller == controller; });
			if (listed)
				controller->onVisibleDataChanged(visible);
		}
	}

	void MainWindowBase::setStatusText(const QString& text)
	{
		m_statusText = text;
		statusBar()->showMessage(text);
	}

	void MainWindowBase::addRecentFile(const std::string& path, const std::string& id, const Properties& config)
	{
		// An earlier entry with the same path goes first, so a path occurs once, at the front,
		// with its newest id and configuration: adding b to a, b, c gives b, a, c.
		m_recentFiles.erase(std::remove_if(m_recentFiles.begin(), m_recentFiles.end(), [&path](const RecentFile& r) { return r.path == path; }),
			m_recentFiles.end());
		m_recentFiles.insert(m_recentFiles.begin(), RecentFile{path, id, config});
		// The newest entry is at the front, so the cut drops the oldest ones.
		if (m_recentFiles.size() > 20)
			m_recentFiles.resize(20);
	}

	void MainWindowBase::reportStatus(const std::string& text)
	{
		setStatusText(QString::fromStdString(text));
	}
	bool MainWindowBase::openAndSelect(const std::string& path, DataList* loaded)
	{
		QuellmarFileIoAlgorithm reader;
		reader.setLocation(path);
		reader.compute();
		OwningDataList data = reader.takeOutput();
		// A read that succeeds but delivers no items is treated as a failure too.
		if (reader.status() != Algorithm::StatusSuccess || data.empty())
		{
			reportStatus("Could not open " + path);
			return false;
		}
		// The model takes over the items; `added` only points to them and serves for the
		// selection.
		const DataList added = dataModel()->add(std::move(data));
		if (loaded)
			for (Data* item : added)
				loaded->add(item);
		// With a list passed in, the selection covers all items gathered so far and not just those
		// of this file.
		setSelectedData(loaded ? *loaded : added);
		reportStatus("Opened " + path);
		return !added.empty();
	}
}
