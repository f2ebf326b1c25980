// The demo host: loads the streaming plug-in the way the application platform does.

#include "host/algorithm/PluginLoader.h"
#include "host/core/Log.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace
{
	void printUsage()
	{
		std::printf(
			"Usage: quellmar [--plugin PATH]\n"
			"  Loads the streaming plug-in, checks its descriptor and prints its id.\n"
			"  --plugin PATH   plug-in library to load (default: libQuellmarStream.so of this build)\n");
	}
}

int main(int argc, char** argv)
{
	std::string pluginPath = std::string(QUELLMAR_PLUGIN_DIR) + "/libQuellmarStream.so";
	for (int i = 1; i < argc; ++i)
	{
		if (std::strcmp(argv[i], "--plugin") == 0 && i + 1 < argc)
			pluginPath = argv[++i];
		else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
		{
			printUsage();
			return 0;
		}
		else
		{
			std::fprintf(stderr, "quellmar: unknown argument '%s'\n", argv[i]);
			printUsage();
			return 1;
		}
	}

	Quellmar::PluginLoader loader;
	if (!loader.load(pluginPath))
	{
		std::fprintf(stderr, "quellmar: %s\n", loader.errorString().c_str());
		return 1;
	}
	std::printf("%s\n", loader.id().c_str());
	return 0;
}
