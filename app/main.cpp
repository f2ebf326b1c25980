// The demo host: loads plug-ins the way the application platform does, lists what they register,
// runs an IO algorithm headless and opens the main window.

#include "LibraryFile.h"

#include "host/algorithm/Algorithm.h"
#include "host/algorithm/AlgorithmControllerFactory.h"
#include "host/algorithm/AlgorithmFactory.h"
#include "host/algorithm/DataModel.h"
#include "host/algorithm/FactoryRegistry.h"
#include "host/algorithm/PluginLoader.h"
#include "host/algorithm/PluginManager.h"
#include "host/capture/CaptureFake.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/core/SignalConnection.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/MeshCreator.h"
#include "host/gui/DataItemModel.h"
#include "host/gui/HostControllerFactory.h"
#include "host/gui/MainWindowBase.h"
#include "host/image/MemImage.h"
#include "host/image/PixelType.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TrackedSharedImageSet.h"
#include "host/io/QuellmarFile.h"
#include "host/tracking/TrackingSequence.h"
#include "recording/StreamRecorderAlgorithm.h"
#include "stream/ImageStream.h"
#include "stream/ImageStreamData.h"
#include "stream/Stream.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cmath>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <set>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
	using namespace Quellmar;

	/// One fake camera in the capture library's device list, delivering 30 frames a second.
	void addFakeCamera()
	{
		Quellmar::CaptureFake::Device camera;
		camera.name = "Fake Camera";
		camera.uniqueId = "\\\\?\\usb#vid_1d6b&pid_0102&mi_00#7&1f2e3d4c&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}";
		const std::uint32_t yuy2 = Quellmar::CaptureFake::fourcc('Y', 'U', 'Y', '2');
		const std::uint32_t mjpg = Quellmar::CaptureFake::fourcc('M', 'J', 'P', 'G');
		camera.formats = {{640, 480, yuy2, 30, 16}, {1280, 720, mjpg, 30, 0}, {1280, 720, yuy2, 10, 16}};
		camera.deliveryFps = 30.0;
		Quellmar::CaptureFake::addDevice(camera);
	}

	void printUsage()
	{
		std::printf(
			"Usage: quellmar [--plugin PATH]... [COMMAND]\n"
			"  --plugin PATH   plug-in library to load; may be given several times\n"
			"                  (default: libQuellmarStream.so of this build; another build\n"
			"                  of it is refused, this program being linked with its own)\n"
			"  --fake-camera   add a fake camera (\"Fake Camera\": 1280x720 and 640x480 at 30 Hz)\n"
			"                  to the cameras of the machine, to try the camera path without one\n"
			"Commands:\n"
			"  (none)          load each plug-in library, check its descriptor and print its id\n"
			"  list            start the plug-ins and print every registered algorithm\n"
			"                  (identifier and menu path) and every data controller\n"
			"  run \"MENU PATH\" [--config FILE] [--seconds N] [--snapshot FILE.png] [--record DIR]\n"
			"                  run the IO algorithm with that menu path without input data,\n"
			"                  configured from the properties file FILE, print the state and\n"
			"                  frame rate of every stream it creates once per second for N\n"
			"                  seconds (default 5), then close the streams; --snapshot writes\n"
			"                  the last frame of each image stream as a PNG (FILE.png, FILE-2.png, ...)\n"
			"                  --record records every stream through \"Record Stream\" into DIR,\n"
			"                  then prints each saved file with its frame or sample count\n"
			"  gui [--open FILE]... [--create \"MENU PATH\"]... [--demo-data] [--settings] [--screenshot FILE] [--quit-after N]\n"
			"                  open the main window with the plug-ins loaded; --open reads a\n"
			"                  native data file (.qlm, File > Open...) and selects all it loaded;\n"
			"                  --create chooses that algorithm from the menu for the current\n"
			"                  selection; each further --create first selects the data the\n"
			"                  previous one added (if any) and chooses its algorithm for the selection;\n"
			"                  --demo-data adds an image and a mesh,\n"
			"                  --settings opens the settings dialog (Tools > Settings...),\n"
			"                  --screenshot saves a picture of the window once it is drawn (PNG)\n"
			"                  and quits, --quit-after quits after N seconds\n"
			"      [--config FILE] after a --create configures that algorithm from the\n"
			"                  properties file FILE before it runs (as run does);\n"
			"      [--data-controller \"NAME\"]... opens the data controller of that name for\n"
			"                  the selection (the data the algorithms added, else the newest\n"
			"                  data object), as the Data menu does\n"
			"      [--window-size WxH] opens the window at that size (e.g. 1280x800) instead of\n"
			"                  85 % of the screen\n");
	}

	int fail(const std::string& message)
	{
		std::fprintf(stderr, "quellmar: %s\n", message.c_str());
		return 1;
	}

	/// This program is linked with the stream plug-in, so loading another build of it by path
	/// would put a second copy of its code and registries into the process. Such a path is
	/// refused (printing why); the library the program is linked with, and plug-ins of other
	/// names, pass.
	bool refuseOtherBuildsOfTheLinkedPlugin(const std::vector<std::string>& paths)
	{
		const std::string linkedName = QUELLMAR_LINKED_PLUGIN;
		const std::string linked = LibraryFile::loadedPath(linkedName);
		if (linked.empty())
		{
			fail("the linked plug-in library " + linkedName + " cannot be found in this process");
			return false;
		}
		for (const auto& path : paths)
		{
			if (LibraryFile::isSameFile(path, linked) || LibraryFile::sharedObjectName(path) != linkedName)
				continue;
			fail("'" + path + "' is another build of " + linkedName + "; this program is linked with '" + linked +
				"' and loads only that one (two copies of the plug-in cannot share one process)");
			return false;
		}
		return true;
	}

	/// Registers the host's own factories, then loads and starts every plug-in; false (after
	/// printing why) when one is refused.
	bool startPlugins(const std::vector<std::string>& paths)
	{
		registerHostFactories(FactoryRegistry::get());
		for (const auto& path : paths)
		{
			std::string error;
			if (!PluginManager::get().loadPlugin(path, &error))
			{
				fail(error);
				return false;
			}
		}
		return true;
	}

	/// Releases what the plug-ins registered, then the plug-in objects, before static destruction.
	void shutDown()
	{
		FactoryRegistry::get().clear();
		PluginManager::get().unloadAll();
	}

	int printIds(const std::vector<std::string>& paths)
	{
		for (const auto& path : paths)
		{
			PluginLoader loader;
			if (!loader.load(path))
				return fail(loader.errorString());
			std::printf("%s\n", loader.id().c_str());
		}
		return 0;
	}

	int list(const std::vector<std::string>& paths)
	{
		if (!startPlugins(paths))
		{
			shutDown();
			return 1;
		}
		const auto descriptors = FactoryRegistry::get().algorithmDescriptors();
		std::printf("Algorithms:\n");
		for (const auto* d : descriptors)
			std::printf("  %-45s %s%s\n", d->id.c_str(), d->name.c_str(), d->io ? "  [IO]" : "");
		if (descriptors.empty())
			std::printf("  (none)\n");
		std::printf("Data controllers:\n");
		bool any = false;
		for (const auto* factory : FactoryRegistry::get().getAlgorithmControllerFactories())
		{
			for (const auto& name : factory->dataControllerNames())
			{
				std::printf("  %s\n", name.c_str());
				any = true;
			}
		}
		if (!any)
			std::printf("  (none)\n");
		std::fflush(stdout);
		shutDown();
		return 0;
	}

	struct RunOptions
	{
		std::string menuPath;
		std::string configFile;
		int seconds = 5;
		std::string snapshot;
		std::string recordDir;
	};

	/// The native data files in a folder.
	std::set<std::string> savedFiles(const std::string& folder)
	{
		std::set<std::string> files;
		std::error_code error;
		for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
			if (it->path().extension() == ".qlm")
				files.insert(it->path().string());
		return files;
	}

	/// "Record Stream" over the streams of a run, saving into a folder.
	std::unique_ptr<StreamRecorderAlgorithm> startRecording(const std::vector<Stream*>& streams, const std::string& folder)
	{
		const AlgorithmFactory::Descriptor* descriptor = FactoryRegistry::get().algorithmDescriptor("Record Stream", false);
		DataList input;
		for (Stream* stream : streams)
			input.add(stream);
		std::unique_ptr<Algorithm> created = descriptor && descriptor->compatible(input) ? descriptor->create(input) : nullptr;
		std::unique_ptr<StreamRecorderAlgorithm> recorder(dynamic_cast<StreamRecorderAlgorithm*>(created.get()));
		if (!recorder)
			return nullptr;
		created.release();
		Properties settings;
		settings.setParam("savePath", folder);
		recorder->configure(&settings);
		recorder->compute();
		if (recorder->status() != Algorithm::StatusSuccess)
			return nullptr;
		recorder->start();
		return recorder;
	}

	/// Stops the recording, waits for its saves and prints every file it saved with what it holds.
	bool finishRecording(StreamRecorderAlgorithm& recorder, const std::string& folder, const std::set<std::string>& before)
	{
		recorder.stop();
		const OwningDataList output = recorder.takeOutput();
		bool ok = recorder.lastOutputSavedInFull();
		for (const std::string& file : savedFiles(folder))
		{
			if (before.count(file))
				continue;
			OwningDataList loaded;
			if (!QuellmarFile::readFile(file, loaded))
			{
				std::fprintf(stderr, "quellmar: the recording %s cannot be read back\n", file.c_str());
				ok = false;
				continue;
			}
			std::string contents;
			for (const auto& item : loaded.items())
			{
				if (!contents.empty())
					contents += ", ";
				if (auto* set = dynamic_cast<SharedImageSet*>(item.get()))
					contents += std::to_string(set->size()) + " frames";
				else if (auto* sequence = dynamic_cast<TrackingSequence*>(item.get()))
					contents += std::to_string(sequence->size()) + " samples";
			}
			std::printf("saved: %s (%s)\n", file.c_str(), contents.c_str());
		}
		std::fflush(stdout);
		return ok;
	}

	/// The newest frame of an image stream, kept for `--snapshot`.
	struct LastFrame
	{
		std::mutex mutex;
		std::shared_ptr<const ImageStreamData> frame;
	};

	/// Writes the first image of a frame as an 8-bit PNG: one channel as grey, three or four as
	/// colour (two as grey of the first); other types scaled from their range; volumes show the
	/// middle slice.
	bool writeSnapshot(const ImageStreamData& frame, const std::string& path)
	{
		const std::vector<std::shared_ptr<const SharedImage>> images = frame.images();
		const MemImage* memory = images.empty() || !images[0] ? nullptr : images[0]->mem();
		if (!memory)
			return false;
		const ImageDescriptor d = memory->descriptor();
		const int c = d.channels;
		const std::size_t count = static_cast<std::size_t>(d.width) * d.height * c;
		const std::size_t offset = count * static_cast<std::size_t>(d.slices / 2);
		if (!PixelTypes::isKnown(d.pixelType))
			return false;
		std::vector<double> values(count);
		for (std::size_t i = 0; i < count; ++i)
			values[i] = PixelTypes::elementAsDouble(memory->data(), d.pixelType, offset + i);
		double low = 0.0;
		double high = 255.0;
		if (d.pixelType != PixelTypes::UByte && !values.empty())
		{
			low = high = values[0];
			for (double v : values)
			{
				low = std::min(low, v);
				high = std::max(high, v);
			}
		}
		const double factor = high > low ? 255.0 / (high - low) : 0.0;
		QImage picture(d.width, d.height, QImage::Format_RGB32);
		for (int y = 0; y < d.height; ++y)
			for (int x = 0; x < d.width; ++x)
			{
				const std::size_t i = (static_cast<std::size_t>(y) * d.width + x) * c;
				const auto byte = [&](int k) { return static_cast<int>(std::lround((values[i + k] - low) * factor)); };
				const int r = byte(0);
				picture.setPixel(x, y, c >= 3 ? qRgb(r, byte(1), byte(2)) : qRgb(r, r, r));
			}
		return picture.save(QString::fromStdString(path), "PNG");
	}

	/// Runs the algorithm and watches its streams; the model and the algorithm are the caller's
	/// so that they are gone before the plug-ins are released.
	int runAlgorithm(const RunOptions& options, DataModel& model, std::unique_ptr<Algorithm>& algorithm)
	{
		const AlgorithmFactory::Descriptor* descriptor = FactoryRegistry::get().algorithmDescriptor(options.menuPath, false);
		if (!descriptor)
			return fail("no algorithm is registered with the menu path '" + options.menuPath + "'");
		if (!descriptor->io || !descriptor->compatible(DataList()))
			return fail("'" + options.menuPath + "' is not an IO algorithm that works without input data");

		std::unique_ptr<Properties> config;
		if (!options.configFile.empty())
		{
			config = PropertiesIO::loadFromFile(options.configFile);
			if (!config)
				return fail("cannot read the configuration file '" + options.configFile + "'");
		}

		algorithm = descriptor->create(DataList());
		if (!algorithm)
			return fail("the algorithm " + descriptor->id + " could not be created");
		if (config)
			algorithm->configure(config.get());
		algorithm->compute();
		if (algorithm->status() != Algorithm::StatusSuccess)
			return fail(descriptor->id + " failed with status " + std::to_string(algorithm->status()));

		const DataList output = model.add(algorithm->takeOutput());
		std::vector<Stream*> streams;
		for (Data* data : output)
			if (auto* stream = dynamic_cast<Stream*>(data))
				streams.push_back(stream);
		if (streams.empty())
			return fail(descriptor->id + " created no stream");

		std::vector<std::pair<ImageStream*, std::shared_ptr<LastFrame>>> lastFrames;
		std::vector<std::shared_ptr<SignalConnection>> frameConnections;
		if (!options.snapshot.empty())
		{
			for (Stream* stream : streams)
			{
				auto* imageStream = dynamic_cast<ImageStream*>(stream);
				if (!imageStream)
					continue;
				auto last = std::make_shared<LastFrame>();
				lastFrames.emplace_back(imageStream, last);
				frameConnections.push_back(imageStream->signalNewData.connect([last](std::shared_ptr<const StreamData> data) {
					if (auto frame = std::dynamic_pointer_cast<const ImageStreamData>(data))
					{
						std::lock_guard<std::mutex> lock(last->mutex);
						last->frame = std::move(frame);
					}
				}));
			}
		}

		std::unique_ptr<StreamRecorderAlgorithm> recorder;
		std::set<std::string> filesBefore;
		if (!options.recordDir.empty())
		{
			std::error_code error;
			std::filesystem::create_directories(options.recordDir, error);
			filesBefore = savedFiles(options.recordDir);
			recorder = startRecording(streams, options.recordDir);
			if (!recorder)
				return fail("the streams could not be recorded into '" + options.recordDir + "'");
		}

		const auto begin = std::chrono::steady_clock::now();
		for (int second = 1; second <= options.seconds; ++second)
		{
			const auto due = begin + std::chrono::seconds(second);
			while (std::chrono::steady_clock::now() < due)
			{
				QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
			}
			for (Stream* stream : streams)
				std::printf("[%d s] %s: %s, %.1f fps\n", second, stream->name().c_str(), Stream::stateToString(stream->currentState()).c_str(),
					stream->updateRate());
			std::fflush(stdout);
		}

		const bool recorded = !recorder || finishRecording(*recorder, options.recordDir, filesBefore);
		recorder.reset();
		for (const auto& connection : frameConnections)
			connection->disconnect();
		for (std::size_t n = 0; n < lastFrames.size(); ++n)
		{
			std::shared_ptr<const ImageStreamData> frame;
			{
				std::lock_guard<std::mutex> lock(lastFrames[n].second->mutex);
				frame = lastFrames[n].second->frame;
			}
			std::string path = options.snapshot;
			if (n > 0)
			{
				const std::size_t dot = path.rfind('.');
				const std::string suffix = "-" + std::to_string(n + 1);
				path = dot == std::string::npos ? path + suffix : path.substr(0, dot) + suffix + path.substr(dot);
			}
			if (frame && writeSnapshot(*frame, path))
				std::printf("snapshot: %s (%s)\n", path.c_str(), lastFrames[n].first->name().c_str());
			else
				std::fprintf(stderr, "quellmar: no snapshot of %s could be written to %s\n", lastFrames[n].first->name().c_str(), path.c_str());
		}

		bool closed = true;
		for (Stream* stream : streams)
		{
			bool ok = false;
			try
			{
				ok = stream->closeAsync().get();
			}
			catch (const std::exception& e)
			{
				std::fprintf(stderr, "quellmar: closing %s failed: %s\n", stream->name().c_str(), e.what());
			}
			std::printf("%s: %s\n", stream->name().c_str(), Stream::stateToString(stream->currentState()).c_str());
			closed = closed && ok;
		}
		std::fflush(stdout);
		if (!recorded)
			return fail("the recording was not saved completely");
		return closed ? 0 : fail("not every stream could be closed");
	}

	int run(const std::vector<std::string>& paths, const RunOptions& options, int argc, char** argv)
	{
		QCoreApplication app(argc, argv);
		int result = 1;
		if (startPlugins(paths))
		{
			DataModel model;
			std::unique_ptr<Algorithm> algorithm;
			result = runAlgorithm(options, model, algorithm);
			model.clear();
			algorithm.reset();
		}
		shutDown();
		return result;
	}

	struct GuiOptions
	{
		std::vector<std::string> createPaths;
		/// Configuration file per entry of `createPaths` (empty: none).
		std::vector<std::string> createConfigs;
		std::vector<std::string> dataControllers;
		std::vector<std::string> openPaths;
		std::string screenshot;
		bool demoData = false;
		bool settings = false;
		int quitAfter = -1;
		/// Width and height of the window; 0: the window's default size.
		int windowWidth = 0;
		int windowHeight = 0;
	};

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

	/// Chooses the algorithms from the "Algorithms" menu in turn, as a user would, each for the
	/// current selection: the data the previous one added to the data model is selected first
	/// (when it added none, the selection stays). 0 when every one was created, else 1 (after
	/// printing why). `configs[n]`, when given and not empty, configures the n-th before it runs.
	int createAlgorithms(MainWindowBase& window, const std::vector<std::string>& menuPaths, const std::vector<std::string>& configs)
	{
		DataList added;
		for (std::size_t n = 0; n < menuPaths.size(); ++n)
		{
			const std::string& menuPath = menuPaths[n];
			const auto* descriptor = FactoryRegistry::get().algorithmDescriptor(menuPath, false);
			QAction* action = descriptor ? window.algorithmAction(descriptor->id) : nullptr;
			if (!action)
				return fail("no menu entry '" + menuPath + "'");
			// Data the previous one added becomes the selection; without any, the selection stays.
			if (n > 0 && !added.empty())
			{
				window.setSelectedData(added);
				if (window.selectedData().size() != added.size())
					return fail("the data added by '" + menuPaths[n - 1] + "' cannot be selected");
			}
			added.clear();
			const QMetaObject::Connection watch = QObject::connect(window.dataItemModel(), &DataItemModel::dataAdded, [&added](Data* data) {
				if (data)
					added.add(data);
			});
			const std::size_t algorithmsBefore = window.algorithms().size();
			const std::string configFile = n < configs.size() ? configs[n] : std::string();
			if (configFile.empty())
				action->trigger();
			else
			{
				// Configured before it runs: created here as the menu would, then handed to the window.
				std::unique_ptr<Properties> config = PropertiesIO::loadFromFile(configFile);
				if (!config)
				{
					QObject::disconnect(watch);
					return fail("cannot read the configuration file '" + configFile + "'");
				}
				const DataList input = window.selectedData();
				std::unique_ptr<Algorithm> algorithm = descriptor->compatible(input) ? descriptor->create(input) : nullptr;
				if (algorithm)
				{
					algorithm->configure(config.get());
					window.addAlgorithm(std::move(algorithm));
				}
			}
			if (window.algorithms().size() == algorithmsBefore)
			{
				QObject::disconnect(watch);
				return fail("'" + menuPath + "' could not be created: " + window.statusText().toStdString());
			}
			// An IO algorithm without a panel of its own loads at once, queued: its data counts too.
			QCoreApplication::processEvents();
			QObject::disconnect(watch);
		}
		return 0;
	}

	/// Opens data controllers by name for the data the last algorithm added (else the current
	/// selection), as the "Data" menu does. 0 when all opened, else 1.
	int openDataControllers(MainWindowBase& window, const std::vector<std::string>& names)
	{
		DataList selection = window.selectedData();
		if (selection.empty() && !window.dataModel()->dataList().empty())
		{
			const DataList all = window.dataModel()->dataList();
			selection.add(all[all.size() - 1]);
			window.setSelectedData(selection);
		}
		for (const std::string& name : names)
			if (!window.addDataController(name, window.selectedData()))
				return fail("no data controller '" + name + "' for the selection");
		return 0;
	}

	int gui(const std::vector<std::string>& paths, const GuiOptions& options, int argc, char** argv)
	{
		QApplication app(argc, argv);
		int result = 1;
		if (startPlugins(paths))
		{
			result = 0;
			auto window = std::make_unique<MainWindowBase>();
			if (options.windowWidth > 0)
				window->resize(options.windowWidth, options.windowHeight);
			window->show();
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
				result = createAlgorithms(*window, options.createPaths, options.createConfigs);
			if (result == 0 && !options.dataControllers.empty())
				result = openDataControllers(*window, options.dataControllers);
			if (result == 0 && !options.screenshot.empty())
			{
				// Once the window is mapped and has painted itself.
				QTimer::singleShot(1500, window.get(), [&]() {
					if (!saveScreenshot(*window, options.screenshot))
						result = fail("cannot save the screenshot '" + options.screenshot + "'");
					QApplication::quit();
				});
			}
			if (options.quitAfter >= 0)
				QTimer::singleShot(options.quitAfter * 1000, &app, &QApplication::quit);
			if (result == 0)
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

	bool parseSeconds(const char* text, int& seconds)
	{
		char* end = nullptr;
		const long value = std::strtol(text, &end, 10);
		if (!*text || *end || value < 0 || value > 86400)
			return false;
		seconds = static_cast<int>(value);
		return true;
	}
}

int main(int argc, char** argv)
{
	std::vector<std::string> plugins;
	std::string command;
	RunOptions runOptions;
	GuiOptions guiOptions;
	bool haveMenuPath = false;
	for (int i = 1; i < argc; ++i)
	{
		const char* arg = argv[i];
		if (std::strcmp(arg, "--plugin") == 0 && i + 1 < argc)
			plugins.push_back(argv[++i]);
		else if (std::strcmp(arg, "--fake-camera") == 0)
			addFakeCamera();
		else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0)
		{
			printUsage();
			return 0;
		}
		else if (command.empty() && (std::strcmp(arg, "list") == 0 || std::strcmp(arg, "run") == 0 || std::strcmp(arg, "gui") == 0))
			command = arg;
		else if (command == "gui" && std::strcmp(arg, "--create") == 0 && i + 1 < argc)
		{
			guiOptions.createPaths.push_back(argv[++i]);
			guiOptions.createConfigs.emplace_back();
		}
		else if (command == "gui" && std::strcmp(arg, "--config") == 0 && i + 1 < argc && !guiOptions.createPaths.empty())
			guiOptions.createConfigs.back() = argv[++i];
		else if (command == "gui" && std::strcmp(arg, "--data-controller") == 0 && i + 1 < argc)
			guiOptions.dataControllers.push_back(argv[++i]);
		else if (command == "gui" && std::strcmp(arg, "--open") == 0 && i + 1 < argc)
			guiOptions.openPaths.push_back(argv[++i]);
		else if (command == "gui" && std::strcmp(arg, "--screenshot") == 0 && i + 1 < argc)
			guiOptions.screenshot = argv[++i];
		else if (command == "gui" && std::strcmp(arg, "--demo-data") == 0)
			guiOptions.demoData = true;
		else if (command == "gui" && std::strcmp(arg, "--settings") == 0)
			guiOptions.settings = true;
		else if (command == "gui" && std::strcmp(arg, "--window-size") == 0 && i + 1 < argc)
		{
			char x = 0;
			char rest = 0;
			const char* size = argv[++i];
			if (std::sscanf(size, "%d%c%d%c", &guiOptions.windowWidth, &x, &guiOptions.windowHeight, &rest) != 3 || (x != 'x' && x != 'X') ||
				guiOptions.windowWidth < 200 || guiOptions.windowHeight < 150 || guiOptions.windowWidth > 16384 || guiOptions.windowHeight > 16384)
			{
				fail(std::string("invalid window size '") + size + "' (WIDTHxHEIGHT, e.g. 1280x800)");
				printUsage();
				return 1;
			}
		}
		else if (command == "gui" && std::strcmp(arg, "--quit-after") == 0 && i + 1 < argc)
		{
			if (!parseSeconds(argv[++i], guiOptions.quitAfter))
			{
				fail(std::string("invalid number of seconds '") + argv[i] + "'");
				printUsage();
				return 1;
			}
		}
		else if (command == "run" && std::strcmp(arg, "--config") == 0 && i + 1 < argc)
			runOptions.configFile = argv[++i];
		else if (command == "run" && std::strcmp(arg, "--snapshot") == 0 && i + 1 < argc)
			runOptions.snapshot = argv[++i];
		else if (command == "run" && std::strcmp(arg, "--record") == 0 && i + 1 < argc)
			runOptions.recordDir = argv[++i];
		else if (command == "run" && std::strcmp(arg, "--seconds") == 0 && i + 1 < argc)
		{
			if (!parseSeconds(argv[++i], runOptions.seconds))
			{
				fail(std::string("invalid number of seconds '") + argv[i] + "'");
				printUsage();
				return 1;
			}
		}
		else if (command == "run" && !haveMenuPath && arg[0] != '-')
		{
			runOptions.menuPath = arg;
			haveMenuPath = true;
		}
		else
		{
			fail(std::string("unknown argument '") + arg + "'");
			printUsage();
			return 1;
		}
	}
	if (plugins.empty())
		plugins.push_back(std::string(QUELLMAR_PLUGIN_DIR) + "/" + QUELLMAR_LINKED_PLUGIN);
	if (!refuseOtherBuildsOfTheLinkedPlugin(plugins))
		return 1;

	if (command.empty())
		return printIds(plugins);
	if (command == "list")
		return list(plugins);
	if (command == "gui")
		return gui(plugins, guiOptions, argc, argv);
	if (!haveMenuPath)
	{
		fail("run needs the menu path of an IO algorithm");
		printUsage();
		return 1;
	}
	return run(plugins, runOptions, argc, argv);
}
