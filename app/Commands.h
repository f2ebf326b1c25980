#pragma once

// The commands of the demo host that run algorithms: `quellmar run` (RunCommand.cpp) and
// `quellmar gui` (GuiCommand.cpp), and what main.cpp, which reads the command line, shares with
// them.

#include <string>
#include <vector>

namespace Quellmar
{
	class Data;
}

namespace QuellmarApp
{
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
		/// `-platform NAME` was given (Qt reads it): no display is needed.
		bool platformNamed = false;
	};

	/// The line that follows an unknown menu path.
	inline const char* const kMenuPathsHint = "`quellmar list` prints the menu path of every algorithm";

	/// The name a data object is printed with: its own, or for an unnamed one (the executor's
	/// output, a playback stream) what it is: "(unnamed image stream)", "(unnamed stream)" or
	/// "(unnamed data)".
	std::string shownName(const Quellmar::Data& data);

	/// Prints "quellmar: MESSAGE" on the error output, each line of a message of several lines (a
	/// reason, then a hint) so prefixed; returns 1, the exit status of a failed command.
	int fail(const std::string& message);
	/// Registers the host's own factories, then loads and starts every plug-in; false (after
	/// printing why) when one is refused.
	bool startPlugins(const std::vector<std::string>& paths);
	/// Releases what the plug-ins registered, then the plug-in objects, before static destruction.
	void shutDown();

	/// `quellmar run`: runs the chain of `options` headless, watches and closes its streams.
	/// Returns the exit status.
	int run(const std::vector<std::string>& paths, const RunOptions& options, int argc, char** argv);
	/// `quellmar gui`: opens the main window and runs the script of `options` in it. Returns the
	/// exit status.
	int gui(const std::vector<std::string>& paths, const GuiOptions& options, int argc, char** argv);
}
