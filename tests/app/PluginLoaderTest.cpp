/*
 * Checks descriptor parsing, the plug-in loader and the quellmar executable, from the smallest
 * piece outwards. The parser tests work on strings alone, while the others need the built
 * libraries and the executable under the test build directory. The executable runs as a separate
 * process through run(), which hands back its text and exit code for the tests to compare.
 */
#include "host/algorithm/PluginDescriptor.h"
#include "support/TestPaths.h"
#include "host/algorithm/PluginLoader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace Quellmar;

namespace
{
	std::string run(const std::string& args, int& status)
	{
		// The shell merges stderr into stdout, so error messages reach the pipe as well.
		const std::string cmd = Quellmar::Test::buildDir() + "/bin/quellmar " + args + " 2>&1";
		FILE* pipe = popen(cmd.c_str(), "r");
		std::string out;
		char buf[256];
		while (pipe && fgets(buf, sizeof buf, pipe))
			out += buf;
		// pclose() waits for the child and returns a wait status, not the exit code: an exit with
		// 1 arrives as 256 and WEXITSTATUS turns it into 1. A failed popen() gives -1.
		status = pipe ? WEXITSTATUS(pclose(pipe)) : -1;
		return out;
	}
}

TEST(PluginDescriptor, ParsesTheStreamPluginDescriptor)
{
	std::string error;
	auto d = PluginDescriptor::parse(
		"__QUELLMAR_PLUGIN_V2_MAGIC_STRING__|hostversion=4.4.6|buildflags=GLIBCXX_DEBUG:_GLIBCXX_DEBUG|pluginversion=", error);
	ASSERT_TRUE(d) << error;
	EXPECT_EQ(d->fields.at("hostversion"), "4.4.6");
	// The colon belongs to the value, since fields are separated by the bar alone.
	EXPECT_EQ(d->fields.at("buildflags"), "GLIBCXX_DEBUG:_GLIBCXX_DEBUG");
	EXPECT_EQ(d->fields.at("pluginversion"), "");
}

TEST(PluginDescriptor, RefusesMalformedTexts)
{
	// Among the faults are a wrong magic, a missing bar after the magic, a field without an equals
	// sign, a missing pluginversion and a repeated hostversion.
	const char* bad[] = {
		"",
		"__WRONG_MAGIC__|hostversion=1|buildflags=|pluginversion=",
		"__QUELLMAR_PLUGIN_V2_MAGIC_STRING__hostversion=1",
		"__QUELLMAR_PLUGIN_V2_MAGIC_STRING__|hostversion|buildflags=|pluginversion=",
		"__QUELLMAR_PLUGIN_V2_MAGIC_STRING__|hostversion=1|buildflags=",
		"__QUELLMAR_PLUGIN_V2_MAGIC_STRING__|hostversion=1|hostversion=2|buildflags=|pluginversion=",
	};
	for (const char* text : bad)
	{
		std::string error;
		EXPECT_FALSE(PluginDescriptor::parse(text, error)) << text;
		EXPECT_FALSE(error.empty()) << text;
	}
	std::string error;
	EXPECT_FALSE(PluginDescriptor::parse(nullptr, error));
}

TEST(PluginLoader, LoadsTheStreamPlugin)
{
	PluginLoader loader;
	ASSERT_TRUE(loader.load(Quellmar::Test::buildDir() + "/lib/libQuellmarStream.so")) << loader.errorString();
	EXPECT_EQ(loader.id(), "Quellmar.Stream");
	// Declared after the loader and so destroyed before it; keep that order, because the plug-in's
	// code lives in the library the loader opened.
	auto plugin = loader.createPlugin();
	ASSERT_TRUE(plugin);
	EXPECT_EQ(plugin->description(),
			  "Plugin for real-time streaming of image, tracking, or custom data and network communication");
	EXPECT_TRUE(plugin->dependencies().empty());
}

TEST(DemoHost, PrintsThePluginId)
{
	int status = -1;
	const std::string out = run("", status);
	EXPECT_EQ(status, 0) << out;
	EXPECT_NE(out.find("Quellmar.Stream\n"), std::string::npos) << out;
}

TEST(DemoHost, FailsClearlyOnMissingOrInvalidLibrary)
{
	int status = -1;
	std::string out = run("--plugin /nonexistent/libNope.so", status);
	EXPECT_EQ(status, 1);
	EXPECT_NE(out.find("Cannot load plug-in library"), std::string::npos) << out;

	// The host library is a real shared object without a plug-in descriptor.
	out = run(std::string("--plugin ") + Quellmar::Test::buildDir() + "/lib/libQuellmarHost.so", status);
	EXPECT_EQ(status, 1);
	// This library opens, so the failure has to come from the later symbol lookup and carry a
	// different message.
	EXPECT_NE(out.find("no symbol quellmarPluginDescriptor"), std::string::npos) << out;
}
