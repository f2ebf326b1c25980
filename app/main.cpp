// The demo host: loads plug-ins the way the application platform does, lists what they register,
// runs an IO algorithm and the algorithms chained after it headless (HeadlessSteps.h) and opens
// the main window, optionally scripted (GuiScripting.h).

#include "HeadlessSteps.h"
#include "GuiScripting.h"
#include "LibraryFile.h"

#include "host/algorithm/Algorithm.h"
#include "host/algorithm/AlgorithmControllerFactory.h"
#include "host/algorithm/AlgorithmFactory.h"
#include "host/algorithm/DataModel.h"
#include "host/algorithm/FactoryRegistry.h"
#include "host/algorithm/IoAlgorithm.h"
#include "host/algorithm/PluginLoader.h"
#include "host/algorithm/PluginManager.h"
#include "host/capture/CaptureFake.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/core/QtHelpers.h"
#include "host/core/SignalConnection.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/MeshCreator.h"
#include "host/gui/DataItemModel.h"
#include "host/gui/DataController.h"
#include "host/gui/HostControllerFactory.h"
#include "host/gui/IoController.h"
#include "host/gui/MainWindowBase.h"
#include "host/image/MemImage.h"
#include "host/image/PixelType.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "host/image/TrackedSharedImageSet.h"
#include "host/io/QuellmarFile.h"
#include "host/tracking/TrackingSequence.h"
#include "igtl/Connection.h"
#include "recording/StreamRecorderAlgorithm.h"
#include "stream/ImageStream.h"
#include "stream/ImageStreamData.h"
#include "stream/OutStream.h"
#include "stream/Stream.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <cmath>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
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
	using namespace QuellmarApp;

	/// One fake camera in the capture library's device list, delivering 30 frames a second. The
	/// usage text lists its formats in the order the camera gives them (largest frame and highest
	/// rate first), which "formatIdx" counts.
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
			"  --fake-camera   add a fake camera, \"Fake Camera\", to the cameras of the machine, to\n"
			"                  try the camera path without one; its formats (\"formatIdx\"):\n"
			"                  0: 1280x720 MJPG at 30 Hz, 1: 1280x720 YUY2 at 10 Hz,\n"
			"                  2: 640x480 YUY2 at 30 Hz (it delivers 30 frames a second)\n"
			"Commands:\n"
			"  (none)          load each plug-in library, check its descriptor and print its id\n"
			"  list            start the plug-ins and print every registered algorithm\n"
			"                  (identifier and menu path) and every data controller\n"
			"  run \"MENU PATH\" [--config FILE] [--then \"MENU PATH\" [--config FILE]]...\n"
			"      [--seconds N] [--snapshot FILE.png] [--record DIR]\n"
			"                  run the IO algorithm with that menu path without input data,\n"
			"                  configured from the properties file FILE; each --then creates\n"
			"                  one more algorithm for the data the step before it added (one\n"
			"                  that takes no input, such as a connection, for nothing: what it\n"
			"                  adds joins that data for the next step), configured from its\n"
			"                  --config, and runs it as its panel's main button would (\"Compute\",\n"
			"                  \"Start\"); then print the state and frame rate of every stream\n"
			"                  in the data model once per second for N seconds (default 5) and\n"
			"                  close the streams; a step that cannot be created or fails ends\n"
			"                  the run with status 1; --snapshot writes the last frame of each\n"
			"                  image stream as a PNG (FILE.png, FILE-2.png, ...); --record\n"
			"                  records every stream through \"Record Stream\" into DIR, then\n"
			"                  prints each saved file with its frame or sample count\n"
			"  gui [--open FILE]... [--create \"MENU PATH\"]... [--run-created] [--demo-data] [--settings]\n"
			"      [--screenshot FILE] [--quit-after N]\n"
			"                  open the main window with the plug-ins loaded; --open reads a\n"
			"                  native data file (.qlm, File > Open...) and selects all it loaded;\n"
			"                  --create chooses that algorithm from the menu for the current\n"
			"                  selection; each further --create first selects the data the\n"
			"                  previous one added (if any) and chooses its algorithm for the selection\n"
			"                  (one that takes no input but not the selection, for nothing);\n"
			"                  --run-created presses the main button (\"Compute\", \"Start\") of each\n"
			"                  created panel that has added nothing yet, and of each data controller;\n"
			"                  --demo-data adds an image and a mesh,\n"
			"                  --settings opens the settings dialog (Tools > Settings...),\n"
			"                  --screenshot saves a picture of the window once it is drawn (PNG)\n"
			"                  and quits, --quit-after quits after N seconds; both count from the\n"
			"                  start, close the modal dialogs still open and end the run there\n"
			"      [--config FILE] after a --create configures that algorithm from the\n"
			"                  properties file FILE before it runs (as run does); its \"formatIdx\"\n"
			"                  answers the camera's \"Choose resolution\", its \"filename\" the\n"
			"                  file dialog of a video file;\n"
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

	/// One algorithm of a chain: its menu path and its configuration file (empty: none).
	struct Step
	{
		std::string menuPath;
		std::string configFile;
	};

	struct RunOptions
	{
		/// The IO algorithm, then each `--then`.
		std::vector<Step> steps;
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

	/// "Record Stream" over the streams of a run, saving into a folder; not started yet.
	std::unique_ptr<StreamRecorderAlgorithm> prepareRecording(const std::vector<Stream*>& streams, const std::string& folder)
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

	/// The names of the data, for messages.
	std::string namesOf(const DataList& data)
	{
		std::string names;
		for (Data* item : data)
			if (item)
				names += (names.empty() ? "" : ", ") + item->name();
		return names.empty() ? std::string("nothing") : names;
	}

	/// The streams of the data model, in the order they were added.
	std::vector<Stream*> streamsOf(const DataModel& model)
	{
		std::vector<Stream*> streams;
		for (Data* data : model.dataList())
			if (auto* stream = dynamic_cast<Stream*>(data))
				streams.push_back(stream);
		return streams;
	}

	/// The streams a recording takes: the sources, not the links and senders.
	std::vector<Stream*> recordableStreams(const std::vector<Stream*>& streams)
	{
		std::vector<Stream*> sources;
		for (Stream* stream : streams)
			if (!dynamic_cast<OutStream*>(stream) && !dynamic_cast<IGTL::Connection*>(stream))
				sources.push_back(stream);
		return sources;
	}

	/// Creates and runs the steps of the chain in turn, each the way its panel's main button would
	/// (see HeadlessSteps.h). The first is an IO algorithm without input; each further one is
	/// created for the data the step before it added (when it added none, for what the step
	/// before that got). A further step that takes no input (a second source, e.g. a connection)
	/// is created for nothing instead, and the data it adds joins what the step before it added,
	/// so that the step after it gets both. 0 when every step ran, else 1 (after printing why).
	int runSteps(const RunOptions& options, DataModel& model, std::vector<std::unique_ptr<Algorithm>>& algorithms,
		std::vector<Algorithm*>& waiting)
	{
		DataList selection;
		for (std::size_t n = 0; n < options.steps.size(); ++n)
		{
			const Step& step = options.steps[n];
			const AlgorithmFactory::Descriptor* descriptor = FactoryRegistry::get().algorithmDescriptor(step.menuPath, false);
			if (!descriptor)
				return fail("no algorithm is registered with the menu path '" + step.menuPath + "'");
			DataList input;
			DataList carried;
			if (n == 0)
			{
				if (!descriptor->io || !descriptor->compatible(DataList()))
					return fail("'" + step.menuPath + "' is not an IO algorithm that works without input data");
			}
			else if (descriptor->compatible(selection))
				input = selection;
			else if (descriptor->compatible(DataList()))
				carried = selection;
			else
				return fail("'" + step.menuPath + "' cannot be used with the data of the step before it (" + namesOf(selection) + ")");

			std::unique_ptr<Properties> config;
			if (!step.configFile.empty())
			{
				config = PropertiesIO::loadFromFile(step.configFile);
				if (!config)
					return fail("cannot read the configuration file '" + step.configFile + "'");
			}

			std::unique_ptr<Algorithm> created = descriptor->create(input);
			if (!created)
				return fail("the algorithm " + descriptor->id + " could not be created");
			Algorithm* algorithm = created.get();
			algorithms.push_back(std::move(created));
			if (config)
				algorithm->configure(config.get());
			const StepResult result = runAsItsPanelWould(*algorithm, config.get(), model, algorithms);
			if (!result.ok)
				return fail(result.error);
			if (!result.note.empty())
				std::printf("%s\n", result.note.c_str());
			std::fflush(stdout);
			if (isWaitingForData(*algorithm))
				waiting.push_back(algorithm);
			if (n == 0 && std::none_of(result.added.begin(), result.added.end(), [](Data* d) { return dynamic_cast<Stream*>(d) != nullptr; }))
				return fail(descriptor->id + " created no stream");
			// The next step's input: what this one added (with what a source step carried over);
			// without anything added, the input stays.
			if (!result.added.empty())
			{
				selection = carried;
				for (Data* data : result.added)
					selection.add(data);
			}
		}
		return 0;
	}

	/// Runs the chain and watches the streams of the data model; the model and the algorithms
	/// are the caller's so that they are gone before the plug-ins are released.
	int runChain(const RunOptions& options, DataModel& model, std::vector<std::unique_ptr<Algorithm>>& algorithms)
	{
		std::vector<Algorithm*> waiting;
		if (const int failed = runSteps(options, model, algorithms, waiting))
			return failed;
		const std::vector<Stream*> streams = streamsOf(model);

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
			const std::vector<Stream*> sources = recordableStreams(streams);
			recorder = sources.empty() ? nullptr : prepareRecording(sources, options.recordDir);
			if (!recorder)
				return fail("the streams could not be recorded into '" + options.recordDir + "'");
			// From now on: a tracking stream without instruments yet (an OpenIGTLink device before its
			// first message) has its instruments recorded as they appear.
			recorder->start();
		}

		const auto begin = std::chrono::steady_clock::now();
		for (int second = 1; second <= options.seconds; ++second)
		{
			const auto due = begin + std::chrono::seconds(second);
			while (std::chrono::steady_clock::now() < due)
			{
				QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
				for (auto it = waiting.begin(); it != waiting.end();)
				{
					const DataList received = collectWaiting(**it, model);
					for (Data* data : received)
						std::printf("received: %s\n", data->name().c_str());
					it = isWaitingForData(**it) ? it + 1 : waiting.erase(it);
				}
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
			}
			for (Stream* stream : streamsOf(model))
				std::printf("[%d s] %s: %s, %.1f fps\n", second, stream->name().c_str(), Stream::stateToString(stream->currentState()).c_str(),
					stream->updateRate());
			std::fflush(stdout);
		}

		for (const auto& connection : frameConnections)
			connection->disconnect();
		const bool recorded = !recorder || finishRecording(*recorder, options.recordDir, filesBefore);
		recorder.reset();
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

		// What works on the streams (forwarders, servers, device makers) ends before they close;
		// the IO algorithms only forget the streams they handed out.
		for (auto it = algorithms.rbegin(); it != algorithms.rend(); ++it)
			if (!dynamic_cast<IoAlgorithm*>(it->get()))
				it->reset();

		// Last added first: a device closes before its connection.
		bool closed = true;
		const std::vector<Stream*> open = streamsOf(model);
		for (auto it = open.rbegin(); it != open.rend(); ++it)
		{
			Stream* stream = *it;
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

	/// Closes the streams a failed run leaves open (last added first), without reporting them.
	void closeStreams(const DataModel& model)
	{
		const std::vector<Stream*> streams = streamsOf(model);
		for (auto it = streams.rbegin(); it != streams.rend(); ++it)
		{
			if ((*it)->currentState() == Stream::Closed)
				continue;
			try
			{
				(*it)->closeAsync().wait();
			}
			catch (const std::exception& e)
			{
				std::fprintf(stderr, "quellmar: closing %s failed: %s\n", (*it)->name().c_str(), e.what());
			}
		}
	}

	int run(const std::vector<std::string>& paths, const RunOptions& options, int argc, char** argv)
	{
		QCoreApplication app(argc, argv);
		int result = 1;
		if (startPlugins(paths))
		{
			DataModel model;
			std::vector<std::unique_ptr<Algorithm>> algorithms;
			result = runChain(options, model, algorithms);
			// Whatever works on the data goes first, then the data, then the IO algorithms.
			for (auto it = algorithms.rbegin(); it != algorithms.rend(); ++it)
				if (!dynamic_cast<IoAlgorithm*>(it->get()))
					it->reset();
			closeStreams(model);
			model.clear();
			algorithms.clear();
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
		/// Press the main button of each created panel that has not run (and of each data controller).
		bool runCreated = false;
		int quitAfter = -1;
		/// Width and height of the window; 0: the window's default size.
		int windowWidth = 0;
		int windowHeight = 0;
	};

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
				return fail("no menu entry '" + menuPath + "'");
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
					AlgorithmController* controller = window.addAlgorithm(std::move(algorithm));
					// As when chosen from the menu, an IO panel that does not run by itself runs now.
					if (auto* io = dynamic_cast<IoController*>(controller); io && !io->runsOnInit())
						QMetaObject::invokeMethod(io, "run", Qt::QueuedConnection);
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
				std::printf("added: %s\n", data->name().c_str());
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
				return fail("no data controller '" + name + "' for the selection");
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
				result = createAlgorithms(*window, options.createPaths, options.createConfigs, options.runCreated, script);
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
	std::string runConfigBeforePath;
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
		else if (command == "gui" && std::strcmp(arg, "--run-created") == 0)
			guiOptions.runCreated = true;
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
		{
			// After a menu path it configures that step; before the first, the first.
			if (runOptions.steps.empty())
				runConfigBeforePath = argv[++i];
			else
				runOptions.steps.back().configFile = argv[++i];
		}
		else if (command == "run" && std::strcmp(arg, "--then") == 0 && i + 1 < argc)
		{
			if (!haveMenuPath)
			{
				fail("--then follows the menu path of the IO algorithm");
				printUsage();
				return 1;
			}
			runOptions.steps.push_back({argv[++i], std::string()});
		}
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
			runOptions.steps.insert(runOptions.steps.begin(), Step{arg, runConfigBeforePath});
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
