// `quellmar gui`: the main window with the plug-ins loaded, scripted from the command line as a
// user would work it (GuiScripting.h).
#include "Commands.h"
#include "GuiScripting.h"
#include "HeadlessSteps.h"

#include "host/algorithm/Algorithm.h"
#include "host/algorithm/AlgorithmControllerFactory.h"
#include "host/algorithm/AlgorithmFactory.h"
#include "host/algorithm/DataModel.h"
#include "host/algorithm/FactoryRegistry.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/core/QtHelpers.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/MeshCreator.h"
#include "host/gui/DataController.h"
#include "host/gui/DataItemModel.h"
#include "host/gui/IoController.h"
#include "host/gui/MainWindowBase.h"
#include "host/image/MemImage.h"
#include "host/image/PixelType.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace QuellmarApp
{
	using namespace Quellmar;

	namespace
	{
		/// How far a scripted `gui` has come; the timers of `--screenshot` and `--quit-after` read it.
		struct GuiScript
		{
			/// The scripted steps (opening, creating, data controllers) are still under way.
			bool creating = true;
			/// Started when they end.
			QElapsedTimer sinceCreation;
			/// `--screenshot` or `--quit-after` ended the run: no further step, no event loop.
			bool quitRequested = false;
			/// The chooser answer of the step under way, if any.
			ChooserAnswer* answer = nullptr;
		};

		bool isSet(const char* variable)
		{
			const char* value = std::getenv(variable);
			return value && *value;
		}

		/// The command line as a shell reads it back: arguments with other characters than
		/// letters, digits and "%+,-./:=@_" in single quotes.
		std::string commandLine(int argc, char** argv)
		{
			std::string line;
			for (int i = 0; i < argc; ++i)
			{
				const std::string argument = argv[i];
				const bool plain = !argument.empty() && std::all_of(argument.begin(), argument.end(), [](char c) {
					return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("%+,-./:=@_", c) != nullptr;
				});
				std::string quoted = "'";
				for (char c : argument)
					quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
				line += (i ? " " : "") + (plain ? argument : quoted + "'");
			}
			return line;
		}

		/// Something to look at without any stream: a grey-level ramp and a sphere.
		void addDemoData(MainWindowBase& window)
		{
			const int w = 256;
			const int h = 192;
			auto mem = std::shared_ptr<MemImage>(MemImage::create(ImageDescriptor(PixelTypes::UByte, w, h)));
			if (mem)
			{
				auto* p = static_cast<unsigned char*>(mem->data());
				for (int y = 0; y < h; ++y)
					for (int x = 0; x < w; ++x)
						p[y * w + x] = static_cast<unsigned char>(127.5 + 127.5 * std::sin(x * 0.05) * std::cos(y * 0.07));
				auto set = std::make_unique<SharedImageSet>(std::make_shared<SharedImage>(std::shared_ptr<Image>(mem)));
				set->setName("Demo image");
				window.dataModel()->add(std::move(set));
			}
			if (auto sphere = MeshCreator::createSphere(40.0, 24))
			{
				sphere->setName("Demo sphere");
				window.dataModel()->add(std::move(sphere));
			}
		}

		/// Saves what the screen shows of the window (falls back to the widget's own rendering).
		bool saveScreenshot(MainWindowBase& window, const std::string& path)
		{
			QPixmap picture;
			if (QScreen* screen = window.windowHandle() ? window.windowHandle()->screen() : QGuiApplication::primaryScreen())
				picture = screen->grabWindow(window.winId());
			if (picture.isNull() || picture.width() < 10)
				picture = window.grab();
			const bool saved = !picture.isNull() && picture.save(QString::fromStdString(path), "PNG");
			if (saved)
				std::printf("screenshot: %s (%dx%d)\n", path.c_str(), picture.width(), picture.height());
			std::fflush(stdout);
			return saved;
		}

		/// The panel of an algorithm of the window, if it still has one.
		QWidget* panelOf(const MainWindowBase& window, Algorithm* algorithm)
		{
			const std::vector<Algorithm*> algorithms = window.algorithms();
			if (!algorithm || std::find(algorithms.begin(), algorithms.end(), algorithm) == algorithms.end())
				return nullptr;
			return dynamic_cast<QWidget*>(window.controller(algorithm));
		}

		/// Chooses the algorithms from the "Algorithms" menu in turn, as a user would, each for the
		/// current selection: the data the previous one added to the data model is selected first
		/// (when it added none, the selection stays). An algorithm that takes no input but not the
		/// selection (a further source, e.g. a connection) is chosen with nothing selected instead, and
		/// what it adds is selected together with the selection it found. `configs[n]`, when given and
		/// not empty, configures the n-th before it runs; its "formatIdx" answers the chooser "Choose
		/// resolution" and its "filename" the dialog asking for a file to open. With `runCreated`, the
		/// main button of a panel that has added nothing yet is pressed. 0 when every one was created
		/// (or `--screenshot` or `--quit-after` ended the run on the way), else 1 (after printing why).
		int createAlgorithms(MainWindowBase& window, const std::vector<std::string>& menuPaths, const std::vector<std::string>& configs, bool runCreated,
			GuiScript& script)
		{
			DataList selection = window.selectedData();
			// The panel of the previous step, when it added nothing and its main button was not pressed.
			std::string unpressedPath;
			QString unpressedButton;
			for (std::size_t n = 0; n < menuPaths.size() && !script.quitRequested; ++n)
			{
				const std::string& menuPath = menuPaths[n];
				const auto* descriptor = FactoryRegistry::get().algorithmDescriptor(menuPath, false);
				QAction* action = descriptor ? window.algorithmAction(descriptor->id) : nullptr;
				if (!action)
					return fail("no menu entry '" + menuPath + "'\n" + kMenuPathsHint);
				const std::string configFile = n < configs.size() ? configs[n] : std::string();
				std::unique_ptr<Properties> config;
				if (!configFile.empty())
				{
					config = PropertiesIO::loadFromFile(configFile);
					if (!config)
						return fail("cannot read the configuration file '" + configFile + "'");
				}

				DataList carried;
				if (n > 0)
				{
					const bool asSource = !selection.empty() && !descriptor->compatible(selection) && descriptor->compatible(DataList());
					if (asSource)
						carried = selection;
					const DataList wanted = asSource ? DataList() : selection;
					if (window.selectedData() != wanted)
					{
						window.setSelectedData(wanted);
						if (window.selectedData().size() != wanted.size())
							return fail("the data added by '" + menuPaths[n - 1] + "' cannot be selected");
					}
				}
				DataList added;
				const QMetaObject::Connection watch = QObject::connect(window.dataItemModel(), &DataItemModel::dataAdded, [&added](Data* data) {
					if (data)
						added.add(data);
				});
				std::unique_ptr<ChooserAnswer> answer;
				int formatIdx = 0;
				if (config && config->param("formatIdx", formatIdx))
					answer = std::make_unique<ChooserAnswer>(QStringLiteral("Choose resolution"), formatIdx);
				script.answer = answer.get();
				// Its "filename" answers the file dialogs that ask for a file to open (a video file).
				std::string filename;
				const bool answersFiles = config && config->param("filename", filename) && !filename.empty();
				if (answersFiles)
					QtHelpers::setFileDialogAnswerer([filename](const QtHelpers::FileDialogRequest& request) {
						if (request.save || request.folder)
							return QString();
						std::printf("answered dialog: %s (%s)\n", request.caption.toUtf8().constData(), filename.c_str());
						std::fflush(stdout);
						return QString::fromStdString(filename);
					});
				const auto finishStep = [&]() {
					QObject::disconnect(watch);
					script.answer = nullptr;
					if (answersFiles)
						QtHelpers::setFileDialogAnswerer({});
				};

				const std::size_t algorithmsBefore = window.algorithms().size();
				if (!config)
					action->trigger();
				else
				{
					// Configured before it runs: created here as the menu would, then handed to the window.
					const DataList input = window.selectedData();
					std::unique_ptr<Algorithm> algorithm = descriptor->compatible(input) ? descriptor->create(input) : nullptr;
					if (algorithm)
					{
						algorithm->configure(config.get());
						// An "algorithmName" of the executor that names no algorithm would only be
						// logged when the first frame comes.
						const std::string unknown = unknownPerFrameAlgorithm(*algorithm);
						if (!unknown.empty())
						{
							finishStep();
							return fail("'" + menuPath + "' could not be created: " + unknown);
						}
						AlgorithmController* controller = window.addAlgorithm(std::move(algorithm));
						// As when chosen from the menu, an IO panel that does not run by itself runs now.
						if (auto* io = dynamic_cast<IoController*>(controller); io && !io->runsOnInit())
							QtHelpers::postTo(io, [io]() { io->run(); });
					}
				}
				if (window.algorithms().size() == algorithmsBefore)
				{
					finishStep();
					// The menu says why; a configured algorithm was tested here.
					std::string reason = !config ? window.statusText().toStdString()
												 : !descriptor->compatible(window.selectedData()) ? descriptor->name + " cannot be used with the selected data"
																									: descriptor->name + " could not be created";
					if (!unpressedPath.empty())
						reason += " (the panel of '" + unpressedPath + "' added nothing: --run-created presses its \"" + unpressedButton.toStdString() + "\")";
					return fail("'" + menuPath + "' could not be created: " + reason);
				}
				Algorithm* created = window.algorithms()[algorithmsBefore];
				// An IO algorithm without a panel of its own loads at once, queued: its data counts too.
				QCoreApplication::processEvents();
				unpressedPath.clear();
				if (added.empty() && !script.quitRequested)
				{
					if (QAbstractButton* button = mainButton(panelOf(window, created)))
					{
						if (runCreated)
						{
							std::printf("pressed: %s (%s)\n", button->text().toUtf8().constData(), descriptor->name.c_str());
							std::fflush(stdout);
							button->click();
							// Read before the panel may close the algorithm (queued).
							const int status = created->status();
							if (status != Algorithm::StatusSuccess && status != Algorithm::StatusIncomplete && status != Algorithm::StatusUnknown)
							{
								finishStep();
								return fail("'" + menuPath + "' failed with status " + std::to_string(status));
							}
							QCoreApplication::processEvents();
						}
						else
						{
							unpressedPath = menuPath;
							unpressedButton = button->text();
						}
					}
				}
				finishStep();
				if (answer && !answer->problem().isEmpty())
					return fail("\"formatIdx\" " + answer->problem().toStdString());
				for (Data* data : added)
					std::printf("added: %s\n", shownName(*data).c_str());
				std::fflush(stdout);
				if (!added.empty())
				{
					selection = carried;
					for (Data* data : added)
						selection.add(data);
				}
				else if (!carried.empty())
					selection = carried;
			}
			if (!script.quitRequested && window.selectedData() != selection)
				window.setSelectedData(selection);
			return 0;
		}

		/// Why no data controller `name` opens for the selection: the name is none of the registered
		/// ones, or that controller does not take the selection; then which ones take it.
		std::string noDataController(const std::string& name, const DataList& selection)
		{
			bool registered = false;
			for (const AlgorithmControllerFactory* factory : FactoryRegistry::get().getAlgorithmControllerFactories())
			{
				const std::vector<std::string> names = factory->dataControllerNames();
				registered = registered || std::find(names.begin(), names.end(), name) != names.end();
			}
			std::string selected;
			for (Data* data : selection)
				if (data)
					selected += (selected.empty() ? "" : ", ") + shownName(*data);
			std::string fitting;
			for (const std::string& fit : FactoryRegistry::get().compatibleDataControllers(selection))
				fitting += (fitting.empty() ? "'" : ", '") + fit + "'";
			return "no data controller '" + name + "' for the selection (" + (selected.empty() ? std::string("nothing") : selected) + "): " +
				(registered ? std::string("it does not take that data") : std::string("no data controller has that name")) + "\n" +
				(fitting.empty() ? std::string("none takes the selection") : "the data controllers for the selection: " + fitting) +
				"; `quellmar list` prints every data controller";
		}

		/// Opens data controllers by name for the data the last algorithm added (else the current
		/// selection), as the "Data" menu does; with `runCreated` their main buttons are pressed
		/// (e.g. "Start" of a remote video stream). 0 when all opened, else 1.
		int openDataControllers(MainWindowBase& window, const std::vector<std::string>& names, bool runCreated)
		{
			DataList selection = window.selectedData();
			if (selection.empty() && !window.dataModel()->dataList().empty())
			{
				const DataList all = window.dataModel()->dataList();
				selection.add(all[all.size() - 1]);
				window.setSelectedData(selection);
			}
			for (const std::string& name : names)
			{
				DataController* controller = window.addDataController(name, window.selectedData());
				if (!controller)
					return fail(noDataController(name, window.selectedData()));
				QAbstractButton* button = runCreated ? mainButton(dynamic_cast<QWidget*>(controller)) : nullptr;
				if (button)
				{
					std::printf("pressed: %s (%s)\n", button->text().toUtf8().constData(), name.c_str());
					std::fflush(stdout);
					button->click();
				}
			}
			return 0;
		}
	}

	int gui(const std::vector<std::string>& paths, const GuiOptions& options, int argc, char** argv)
	{
		// Qt's default platform needs a display and aborts the program without one.
		if (!options.platformNamed && !isSet("QT_QPA_PLATFORM") && !isSet("DISPLAY") && !isSet("WAYLAND_DISPLAY"))
			return fail("gui needs a display and none is set (DISPLAY is empty); on a machine without a screen run it on a virtual one (package xvfb): "
						"xvfb-run -a " + commandLine(argc, argv));
		QApplication app(argc, argv);
		int result = 1;
		if (startPlugins(paths))
		{
			result = 0;
			auto window = std::make_unique<MainWindowBase>();
			if (options.windowWidth > 0)
				window->resize(options.windowWidth, options.windowHeight);
			window->show();
			GuiScript script;
			// Armed before anything runs, so that a dialog nobody answers cannot hold the run: each
			// closes the open modal dialogs and ends the run.
			const auto endRun = [&script]() {
				closeModalDialogs();
				script.quitRequested = true;
				QApplication::quit();
			};
			std::function<void()> screenshot;
			if (!options.screenshot.empty())
			{
				screenshot = [&]() {
					// Once the window has shown the scripted steps' work for 1.5 s; earlier only when a
					// modal dialog nobody answers holds them up.
					QWidget* modal = QApplication::activeModalWidget();
					const bool blocked = modal && !(script.answer && script.answer->handles(modal));
					const qint64 shown = script.creating ? 0 : script.sinceCreation.elapsed();
					if (!blocked && shown < 1500)
					{
						QTimer::singleShot(script.creating ? 200 : static_cast<int>(1500 - shown), window.get(), screenshot);
						return;
					}
					if (!saveScreenshot(*window, options.screenshot))
						result = fail("cannot save the screenshot '" + options.screenshot + "'");
					endRun();
				};
				QTimer::singleShot(1500, window.get(), screenshot);
			}
			if (options.quitAfter >= 0)
				QTimer::singleShot(options.quitAfter * 1000, window.get(), endRun);

			if (options.demoData)
				addDemoData(*window);
			if (options.settings)
				window->showSettingsDialog();
			DataList opened;
			for (const std::string& file : options.openPaths)
				if (!window->openAndSelect(file, &opened))
					result = fail("cannot open '" + file + "'");
			if (result == 0 && !opened.empty())
				window->setSelectedData(opened);
			if (result == 0 && !options.createPaths.empty())
			{
				result = createAlgorithms(*window, options.createPaths, options.createConfigs, options.runCreated, script);
				// What the created algorithms add later is printed as it comes (the output of an
				// executor whose configuration names its algorithm comes with the first frame).
				QObject::connect(window->dataItemModel(), &DataItemModel::dataAdded, window.get(), [](Data* data) {
					if (!data)
						return;
					std::printf("added: %s\n", shownName(*data).c_str());
					std::fflush(stdout);
				});
			}
			if (result == 0 && !script.quitRequested && !options.dataControllers.empty())
				result = openDataControllers(*window, options.dataControllers, options.runCreated);
			script.creating = false;
			script.sinceCreation.start();
			if (result == 0 && !script.quitRequested)
			{
				const int code = app.exec();
				result = result != 0 ? result : code;
			}
			// Panels, algorithms and data go before the plug-ins that made them.
			window.reset();
		}
		shutDown();
		return result;
	}
}
