// The demo host: loads plug-ins the way the application platform does, lists what they register
// and runs an IO algorithm headless.

#include "host/algorithm/Algorithm.h"
#include "host/algorithm/AlgorithmControllerFactory.h"
#include "host/algorithm/AlgorithmFactory.h"
#include "host/algorithm/DataModel.h"
#include "host/algorithm/FactoryRegistry.h"
#include "host/algorithm/PluginLoader.h"
#include "host/algorithm/PluginManager.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "stream/Stream.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
	using namespace Quellmar;

	void printUsage()
	{
		std::printf(
			"Usage: quellmar [--plugin PATH]... [COMMAND]\n"
			"  --plugin PATH   plug-in library to load; may be given several times\n"
			"                  (default: libQuellmarStream.so of this build)\n"
			"Commands:\n"
			"  (none)          load each plug-in library, check its descriptor and print its id\n"
			"  list            start the plug-ins and print every registered algorithm\n"
			"                  (identifier and menu path) and every data controller\n"
			"  run \"MENU PATH\" [--config FILE] [--seconds N]\n"
			"                  run the IO algorithm with that menu path without input data,\n"
			"                  configured from the properties file FILE, print the state and\n"
			"                  frame rate of every stream it creates once per second for N\n"
			"                  seconds (default 5), then close the streams\n");
	}

	int fail(const std::string& message)
	{
		std::fprintf(stderr, "quellmar: %s\n", message.c_str());
		return 1;
	}

	/// Loads and starts every plug-in; false (after printing why) when one is refused.
	bool startPlugins(const std::vector<std::string>& paths)
	{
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
	};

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
	bool haveMenuPath = false;
	for (int i = 1; i < argc; ++i)
	{
		const char* arg = argv[i];
		if (std::strcmp(arg, "--plugin") == 0 && i + 1 < argc)
			plugins.push_back(argv[++i]);
		else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0)
		{
			printUsage();
			return 0;
		}
		else if (command.empty() && (std::strcmp(arg, "list") == 0 || std::strcmp(arg, "run") == 0))
			command = arg;
		else if (command == "run" && std::strcmp(arg, "--config") == 0 && i + 1 < argc)
			runOptions.configFile = argv[++i];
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
		plugins.push_back(std::string(QUELLMAR_PLUGIN_DIR) + "/libQuellmarStream.so");

	if (command.empty())
		return printIds(plugins);
	if (command == "list")
		return list(plugins);
	if (!haveMenuPath)
	{
		fail("run needs the menu path of an IO algorithm");
		printUsage();
		return 1;
	}
	return run(plugins, runOptions, argc, argv);
}
