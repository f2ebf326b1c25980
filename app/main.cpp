// The demo host: loads plug-ins the way the application platform does, lists what they register,
// runs an IO algorithm and the algorithms chained after it headless (RunCommand.cpp,
// HeadlessSteps.h) and opens the main window, optionally scripted (GuiCommand.cpp,
// GuiScripting.h). This file reads the command line and loads the plug-ins.

#include "Commands.h"
#include "LibraryFile.h"

#include "host/algorithm/AlgorithmControllerFactory.h"
#include "host/algorithm/AlgorithmFactory.h"
#include "host/algorithm/FactoryRegistry.h"
#include "host/algorithm/PluginLoader.h"
#include "host/algorithm/PluginManager.h"
#include "host/capture/CaptureFake.h"
#include "host/gui/HostControllerFactory.h"
#include "host/core/StoppableThread.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace QuellmarApp
{
	using namespace Quellmar;

	// Puts the prefix on every line of the message, so "a\nb" comes out as two prefixed lines on
	// stderr. The result is always 1, so a caller can write "return fail(...)" and pass it on as
	// the exit status; callers with another result type ignore it.
	int fail(const std::string& message)
	{
		std::size_t begin = 0;
		// The body runs once before the test, so an empty message still prints one prefixed line.
		// A trailing line break adds no empty line: for "a\n" begin becomes 2, the size of the
		// message, and the loop ends.
		do
		{
			// Without a further line break find returns npos, and min turns that into the end of
			// the message.
			const std::size_t end = std::min(message.find('\n', begin), message.size());
			std::fprintf(stderr, "quellmar: %s\n", message.substr(begin, end - begin).c_str());
			begin = end + 1;
		} while (begin < message.size());
		std::fflush(stderr);
		return 1;
	}

	/// Registers the host's own factories, then loads and starts every plug-in; false (after
	/// printing why) when one is refused.
	bool startPlugins(const std::vector<std::string>& paths)
	{
		// The host's factories go in before the first plug-in is loaded, and they stay registered
		// when a plug-in is refused.
		registerHostFactories(FactoryRegistry::get());
		for (const auto& path : paths)
		{
			std::string error;
			if (!PluginManager::get().loadPlugin(path, &error))
			{
				fail(error);
				// Plug-ins loaded before the refused one are not released here. That is left to
				// the caller, which calls shutDown after a failure too, as list does.
				return false;
			}
		}
		return true;
	}

	/// Releases what the plug-ins registered, then the plug-in objects, before static destruction.
	void shutDown()
	{
		// The registry is emptied while the plug-ins are still there, because what they registered
		// can lead back into their code. Keep this order.
		FactoryRegistry::get().clear();
		PluginManager::get().unloadAll();
	}
}

namespace
{
	using namespace Quellmar;
	using namespace QuellmarApp;

	/// The unique id of the fake camera ("devicePath"), in the form of a USB device interface path.
	const char* const kFakeCameraId = "\\\\?\\usb#vid_1d6b&pid_0102&mi_00#7&1f2e3d4c&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}";

	/// One fake camera in the capture library's device list, delivering 30 frames a second. The
	/// usage text gives its unique id and lists its formats in the order the camera gives them
	/// (largest frame and highest rate first), which "formatIdx" counts.
	void addFakeCamera()
	{
		Quellmar::CaptureFake::Device camera;
		camera.name = "Fake Camera";
		camera.uniqueId = kFakeCameraId;
		const std::uint32_t yuy2 = Quellmar::CaptureFake::fourcc('Y', 'U', 'Y', '2');
		const std::uint32_t mjpg = Quellmar::CaptureFake::fourcc('M', 'J', 'P', 'G');
		// The order of these entries is not the order that "formatIdx" counts: the first entry,
		// 640x480, is number 2 in the usage text. The usage text is written by hand, so a change
		// of a format or of the delivery rate here has to be repeated there.
		camera.formats = {{640, 480, yuy2, 30, 16}, {1280, 720, mjpg, 30, 0}, {1280, 720, yuy2, 10, 16}};
		camera.deliveryFps = 30.0;
		Quellmar::CaptureFake::addDevice(camera);
	}

	// Goes to stdout, also after an error, while the error message itself goes to stderr through
	// fail.
	void printUsage()
	{
		// The whole text is one printf format: the %s takes the camera's id from the argument at
		// the end, and a percent sign meant literally has to be doubled, as in "85 %%". A single
		// one would make printf look for an argument that is not passed.
		std::printf(
			"Usage: quellmar [--plugin PATH]... [COMMAND]\n"
			"  --plugin PATH   plug-in library to load; may be given several times\n"
			"                  (default: libQuellmarStream.so of this build, which this program\n"
			"                  is linked with: it passes under any path that leads to that file,\n"
			"                  a symbolic or hard link; a copy or another build of it is refused)\n"
			"  --fake-camera   add a fake camera, \"Fake Camera\", to the cameras of the machine, to\n"
			"                  try the camera path without one; its unique id (\"devicePath\"; in a\n"
			"                  properties file, a JSON text, each backslash doubled) is\n"
			"                  %s\n"
			"                  its formats (\"formatIdx\"):\n"
			"                  0: 1280x720 MJPG at 30 Hz, 1: 1280x720 YUY2 at 10 Hz,\n"
			"                  2: 640x480 YUY2 at 30 Hz (it delivers 30 frames a second); its\n"
			"                  stream, as every camera's, is named \"OpenPNP Video Camera\"\n"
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
			"                  image stream as a PNG (FILE.png, FILE-2.png, ...); a snapshot that\n"
			"                  cannot be written (no frame came, the folder is missing) fails the\n"
			"                  run, as does a run without an image stream; --record records every\n"
			"                  source stream of the run (not its connections and output devices)\n"
			"                  through \"Record Stream\" into DIR (created when missing; a DIR that\n"
			"                  cannot be written fails the run before it starts), then prints each\n"
			"                  saved file with its frame or sample count; a recording that got no\n"
			"                  data fails the run and names the streams that delivered none\n"
			"  gui [--open FILE]... [--create \"MENU PATH\"]... [--run-created] [--demo-data] [--settings]\n"
			"      [--screenshot FILE] [--quit-after N] [-platform NAME]\n"
			"                  open the main window with the plug-ins loaded; it needs a display:\n"
			"                  without one run it as xvfb-run -a quellmar gui ..., or name a\n"
			"                  platform of Qt's with -platform (e.g. -platform offscreen: nothing\n"
			"                  is shown, --screenshot still works); --open reads a\n"
			"                  native data file (.qlm, File > Open...) and selects all it loaded;\n"
			"                  --create chooses that algorithm from the menu for the current\n"
			"                  selection; each further --create first selects the data the\n"
			"                  previous one added (if any) and chooses its algorithm for the selection\n"
			"                  (one that takes no input but not the selection, for nothing);\n"
			"                  --run-created presses the main button (\"Compute\", \"Start\") of each\n"
			"                  created panel that has added nothing yet, and of each data controller;\n"
			"                  --demo-data adds an image and a mesh,\n"
			"                  --settings opens the settings dialog (Tools > Settings...),\n"
			"                  --screenshot saves a picture of the window (PNG) once the created\n"
			"                  algorithms have shown their work for 1.5 s (earlier when a dialog\n"
			"                  that nobody answers holds them up) and quits, --quit-after quits N\n"
			"                  seconds after the start; both close the modal dialogs still open\n"
			"                  and end the run there\n"
			"      [--config FILE] after a --create configures that algorithm from the\n"
			"                  properties file FILE before it runs (as run does); its \"formatIdx\"\n"
			"                  answers the camera's \"Choose resolution\", its \"filename\" the\n"
			"                  file dialog of a video file;\n"
			"      [--data-controller \"NAME\"]... opens the data controller of that name for\n"
			"                  the selection (the data the algorithms added, else the newest\n"
			"                  data object), as the Data menu does\n"
			"      [--window-size WxH] opens the window at that size (e.g. 1280x800) instead of\n"
			"                  85 %% of the screen\n",
			kFakeCameraId);
	}

	/// This program is linked with the stream plug-in, so loading another build of it by path
	/// would put a second copy of its code and registries into the process. Such a path is
	/// refused (printing why), as is a copy of the linked file (the loader would load it as a
	/// library of its own); the linked file under any path that leads to it (a symbolic or hard
	/// link), and plug-ins of other names, pass.
	bool refuseOtherBuildsOfTheLinkedPlugin(const std::vector<std::string>& paths)
	{
		// The same macro builds the default plug-in path in runCommand, so the default and this
		// check speak of the same library name.
		const std::string linkedName = QUELLMAR_LINKED_PLUGIN;
		const std::string linked = LibraryFile::loadedPath(linkedName);
		// Without the path of the loaded library there is nothing to compare with, so the program
		// stops here even if the given paths name other plug-ins.
		if (linked.empty())
		{
			fail("the linked plug-in library " + linkedName + " cannot be found in this process");
			return false;
		}
		for (const auto& path : paths)
		{
			// Either test lets a path pass. The first accepts the linked file itself, whatever
			// name the link to it has; the second accepts a different file as long as its shared
			// object name is not that of the linked library. What remains is a second file with
			// the linked library's name.
			if (LibraryFile::isSameFile(path, linked) || LibraryFile::sharedObjectName(path) != linkedName)
				continue;
			// Both branches refuse the path. The comparison of the contents only chooses the
			// message, which tells a plain copy from a different build.
			if (LibraryFile::haveSameContents(path, linked))
				fail("'" + path + "' is a copy of '" + linked + "', the " + linkedName +
					" this program is linked with; a copy would be loaded as a second plug-in, and two copies of the plug-in cannot share one "
					"process: name that file or a link to it");
			else
				fail("'" + path + "' is another build of " + linkedName + "; this program is linked with '" + linked +
					"' and loads only that one (two copies of the plug-in cannot share one process)");
			// The first refused path ends the check, so one message is printed even if several
			// paths would be refused.
			return false;
		}
		return true;
	}

	// Loads the libraries without starting them or registering any factory, which is why no
	// shutDown follows. The first library that fails ends the loop with status 1; ids printed
	// before it remain in the output.
	int printIds(const std::vector<std::string>& paths)
	{
		for (const auto& path : paths)
		{
			// A new loader for each path: it lives until the end of its turn, so the id is read
			// while the loader still exists and nothing carries over to the next path.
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
			// A refusal can come after the host factories and some plug-ins are already in place,
			// so the failure path has to release them as well.
			shutDown();
			return 1;
		}
		// These are pointers, not copies. They have to be used before shutDown clears the registry
		// at the end.
		const auto descriptors = FactoryRegistry::get().algorithmDescriptors();
		std::printf("Algorithms:\n");
		for (const auto* d : descriptors)
			std::printf("  %-45s %s%s\n", d->id.c_str(), d->name.c_str(), d->io ? "  [IO]" : "");
		if (descriptors.empty())
			std::printf("  (none)\n");
		std::printf("Data controllers:\n");
		// Tracks printed names rather than factories, because a factory may return an empty list
		// of names. With two such factories and no others, "(none)" is still printed.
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
		// The listing is written out before the plug-ins are released, so trouble during the
		// release cannot swallow it.
		std::fflush(stdout);
		shutDown();
		return 0;
	}

	// Accepts a whole decimal number from 0 to 86400 and leaves the output untouched otherwise, so
	// a default set by the caller survives a refused text.
	bool parseSeconds(const char* text, int& seconds)
	{
		char* end = nullptr;
		const long value = std::strtol(text, &end, 10);
		// An empty text is caught by the first test, and "5s" by the second, since strtol stops at
		// the "s". A number too large for long comes back as LONG_MAX and fails the upper limit,
		// so errno need not be looked at.
		if (!*text || *end || value < 0 || value > 86400)
			return false;
		seconds = static_cast<int>(value);
		return true;
	}

	// Declared here and defined below main. All its early returns lead back to main, so the wait
	// for ending threads applies to each of them.
	int runCommand(int argc, char** argv);
}

int main(int argc, char** argv)
{
	// The status is kept across the wait; a thread that is still ending afterwards adds a message
	// but does not change the status.
	const int status = runCommand(argc, argv);
	// Threads that end on their own (their stream destroyed in one of their callbacks) finish
	// before the exit destroys what they use: the one wait, at most 10 s (the library adds none to
	// the exit; a thread still ending then ends with the process).
	if (!Quellmar::Threading::StoppableThread::awaitEndingThreads(std::chrono::seconds(10)))
		std::fprintf(stderr, "quellmar: a thread was still ending at the exit\n");
	return status;
}

namespace
{
	// Reads the arguments from left to right, then checks the plug-in paths and hands over to one
	// command. An option of run or gui is recognized only after its command word, while --plugin,
	// --fake-camera and --help work in any place. An option whose value is missing fails its "i +
	// 1 < argc" test, falls through to the last branch and is reported as an unknown argument.
	int runCommand(int argc, char** argv)
	{
		std::vector<std::string> plugins;
		// Set by the first command word and not changed again. In "run list" the second word is
		// therefore taken as the menu path "list", not as a command.
		std::string command;
		RunOptions runOptions;
		GuiOptions guiOptions;
		bool haveMenuPath = false;
		// Holds a --config given before the menu path, when there is no step yet to attach it to.
		// If it is repeated there, the last one wins.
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
				// Help ends the program at once with status 0: later arguments are not looked at
				// and no plug-in is loaded.
				printUsage();
				return 0;
			}
			else if (command.empty() && (std::strcmp(arg, "list") == 0 || std::strcmp(arg, "run") == 0 || std::strcmp(arg, "gui") == 0))
				command = arg;
			else if (command == "gui" && std::strcmp(arg, "--create") == 0 && i + 1 < argc)
			{
				// The two lists grow together, so the entry at an index of createConfigs belongs
				// to the path at the same index. The config starts empty and a following --config
				// fills the last entry; without a --create before it, --config is an unknown
				// argument for gui.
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
			else if (command == "gui" && (std::strcmp(arg, "-platform") == 0 || std::strcmp(arg, "--platform") == 0) && i + 1 < argc)
			{
				// Qt reads it from the arguments handed to the application.
				++i;
				guiOptions.platformNamed = true;
			}
			else if (command == "gui" && std::strcmp(arg, "--window-size") == 0 && i + 1 < argc)
			{
				// For "1280x800" sscanf converts three items and finds nothing for the fourth,
				// hence the test for exactly 3. "1280x800p" converts four and "1280x" two, and
				// both are refused. The two characters are initialized because a failed conversion
				// leaves them unwritten.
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
					// The index has already moved on to the value, so argv[i] is the refused text
					// and not the option.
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
				// Refusing --then before the menu path guarantees that the IO algorithm is the
				// first step and that later steps have one to follow.
				if (!haveMenuPath)
				{
					fail("--then follows the menu path of the IO algorithm");
					printUsage();
					return 1;
				}
				// The step starts without a configuration; a --config that follows is written to
				// the last step, which is this one.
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
				// No step exists yet, since --then is refused until the menu path is known, so
				// this becomes the first and takes the --config seen before it. A second word
				// without a dash no longer matches this branch and ends as an unknown argument.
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
		// The default path goes through the same check as paths given by the user, so it too must
		// lead to the library file already loaded in this process.
		if (plugins.empty())
			plugins.push_back(std::string(QUELLMAR_PLUGIN_DIR) + "/" + QUELLMAR_LINKED_PLUGIN);
		// Comes before the dispatch, so it guards every command, including the plain printing of
		// ids, before any library is loaded by path.
		if (!refuseOtherBuildsOfTheLinkedPlugin(plugins))
			return 1;

		if (command.empty())
			return printIds(plugins);
		if (command == "list")
			return list(plugins);
		if (command == "gui")
			return gui(plugins, guiOptions, argc, argv);
		// Only run is left at this point. Options alone, as in "run --seconds 3", get this far
		// without a menu path.
		if (!haveMenuPath)
		{
			fail("run needs the menu path of an IO algorithm");
			printUsage();
			return 1;
		}
		return run(plugins, runOptions, argc, argv);
	}
}
