// `quellmar gui` scripted: dialogs nobody answers never hold a run (`--screenshot` and
// `--quit-after` close them), a configuration answers the camera's format chooser, and
// `--run-created` presses the panels' main buttons so that a further `--create` finds the data.

#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "support/PeerProcess.h"
#include "support/TestPaths.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <sys/wait.h>

namespace DemoHostScriptGuiTests
{
	/// Seconds after which `gui` ends a run that hangs (a busy machine takes a while to start one).
	constexpr int kGuiTimeout = 120;

	/// Runs the demo host's `gui` with the arguments under `timeout kGuiTimeout`; returns stdout and
	/// stderr together. `display` "xvfb" runs it on a virtual X server, otherwise offscreen.
	std::string gui(const std::string& arguments, int& status, double& seconds, const std::string& display = "offscreen")
	{
		const std::string timeout = "timeout " + std::to_string(kGuiTimeout) + " ";
		const std::string platform = display == "xvfb" ? "QT_QPA_PLATFORM=xcb " + timeout + "xvfb-run -a -s '-screen 0 1400x900x24' "
														: "QT_QPA_PLATFORM=offscreen " + timeout;
		const std::string command = "env ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" " + platform + Quellmar::Test::buildDir() +
			"/bin/quellmar --fake-camera gui " + arguments + " 2>&1";
		const auto begin = std::chrono::steady_clock::now();
		FILE* pipe = popen(command.c_str(), "r");
		std::string out;
		char buf[512];
		while (pipe && fgets(buf, sizeof buf, pipe))
			out += buf;
		status = pipe ? WEXITSTATUS(pclose(pipe)) : -1;
		seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
		return out;
	}

	bool hasXvfb()
	{
		return std::system("command -v xvfb-run > /dev/null 2>&1") == 0;
	}

	std::string config(const QTemporaryDir& dir, const std::string& name, const Quellmar::Properties& properties)
	{
		const std::string path = dir.filePath(QString::fromStdString(name)).toStdString();
		EXPECT_TRUE(Quellmar::PropertiesIO::saveToFile(properties, path));
		return path;
	}

	// The camera with three formats asks "Choose resolution". Without an answer, --screenshot (after
	// taking its picture) or --quit-after closes the chooser and ends the run with status 0; a
	// "formatIdx" answers it and the camera opens; a position the chooser lacks is refused, naming
	// the choices there are.
	TEST(DemoHostScriptGui, DialogsAreAnsweredFromTheConfigurationOrClosed)
	{
		QTemporaryDir dir;
		ASSERT_TRUE(dir.isValid());
		Quellmar::Properties small;
		small.setParam("formatIdx", 2);
		Quellmar::Properties missing;
		missing.setParam("formatIdx", 3);
		const std::string png = dir.filePath("camera.png").toStdString();
		const std::string camera = "--create 'IO;Streaming;Video Camera Stream' ";
		struct Row
		{
			std::string arguments;
			std::string display;
			int status;
			std::vector<std::string> expected;
		};
		std::vector<Row> rows = {
			{camera + "--screenshot " + png, "offscreen", 0, {"screenshot: " + png, "closed dialog: Choose resolution\n"}},
			{camera + "--quit-after 2", "offscreen", 0, {"closed dialog: Choose resolution\n"}},
			{camera + "--config " + config(dir, "small.json", small) + " --screenshot " + png, "offscreen", 0,
				{"answered dialog: Choose resolution (640x480 @ 30 fps YUY2)\n", "added: OpenPNP Video Camera\n", "screenshot: " + png}},
			{camera + "--config " + config(dir, "missing.json", missing), "offscreen", 1,
				{"quellmar: \"formatIdx\" 3 is not one of the 3 choices of 'Choose resolution' (0: 1280x720 @ 30 fps MJPG, 1: 1280x720 @ 10 fps YUY2, 2: "
				 "640x480 @ 30 fps YUY2)\n"}},
		};
		if (hasXvfb())
			rows.push_back({camera + "--screenshot " + png, "xvfb", 0, {"screenshot: " + png, "closed dialog: Choose resolution\n"}});
		// A video file's "filename" answers its file dialog the same way.
		const std::string video = dir.filePath("clip.mp4").toStdString();
		if (std::system(("ffmpeg -loglevel error -f lavfi -i testsrc2=s=160x120:r=25 -frames:v 25 -c:v mpeg4 " + video + " 2> /dev/null").c_str()) == 0)
		{
			Quellmar::Properties file;
			file.setParam("mode", 0);
			file.setParam("filename", video);
			rows.push_back({"--create 'IO;Streaming;Video File Stream' --config " + config(dir, "file.json", file) + " --screenshot " + png, "offscreen", 0,
				{"answered dialog: Load data (" + video + ")\n", "added: Video File Stream\n", "screenshot: " + png}});
		}
		for (const Row& row : rows)
		{
			QFile::remove(QString::fromStdString(png));
			int status = -1;
			double seconds = 0.0;
			const std::string out = gui(row.arguments, status, seconds, row.display);
			EXPECT_EQ(status, row.status) << row.display << ": " << row.arguments << "\n" << out;
			EXPECT_LT(seconds, kGuiTimeout) << row.arguments;
			for (const std::string& text : row.expected)
				EXPECT_NE(out.find(text), std::string::npos) << "missing '" << text << "' in\n" << out;
			if (row.arguments.find("--screenshot") != std::string::npos)
			{
				QImage picture;
				EXPECT_TRUE(picture.load(QString::fromStdString(png))) << out;
				EXPECT_GE(picture.width(), 800) << out;
			}
		}
	}

	// A server connection, then an OpenIGTLink device for it, in the main window: the connection's
	// panel waits for "Compute", so the device finds no connection unless --run-created presses it.
	TEST(DemoHostScriptGui, RunCreatedPressesTheMainButtonsSoTheNextCreateFindsTheData)
	{
		QTemporaryDir dir;
		ASSERT_TRUE(dir.isValid());
		Quellmar::Properties server;
		server.setParam("Connection Name", std::string("Link"));
		server.setParam("Port", 0);
		Quellmar::Properties tracking;
		tracking.setParam("streamType", std::string("Igtlink Input Tracking Stream"));
		tracking.setParam("Type", std::string("TRANSFORM"));
		tracking.setParam("deviceName", std::string("Tracker"));
		Quellmar::Properties image;
		image.setParam("streamType", std::string("Igtlink Output Image Stream"));
		image.setParam("Type", std::string("IMAGE"));
		image.setParam("deviceName", std::string("Image"));
		const std::string connection = "--create 'IO;Streaming;IGTLink Connection' --config " + config(dir, "server.json", server);
		const std::string trackingDevice = " --create 'IGTLink Data IO' --config " + config(dir, "tracking.json", tracking);
		const std::string imageDevice = " --create 'IGTLink Data IO' --config " + config(dir, "image.json", image);
		struct Row
		{
			std::string arguments;
			int status;
			std::vector<std::string> expected;
		};
		const std::vector<Row> rows = {
			{connection + trackingDevice + " --quit-after 5", 1,
				{"quellmar: 'IGTLink Data IO' could not be created: IGTLink Data IO cannot be used with the selected data (the panel of "
				 "'IO;Streaming;IGTLink Connection' added nothing: --run-created presses its \"Compute\")\n"}},
			{"--run-created " + connection + trackingDevice + " --screenshot " + dir.filePath("window.png").toStdString(), 0,
				{"pressed: Compute (IO;Streaming;IGTLink Connection)\n", "added: Link\n", "pressed: Compute (IGTLink Data IO)\n", "added: Tracker\n"}},
			// The connection takes no input: it is created for nothing, and the device gets the
			// stream and the connection.
			{"--run-created --create 'IO;Streaming;Fake Image Stream' " + connection + imageDevice + " --screenshot " + dir.filePath("window.png").toStdString(), 0,
				{"added: Fake Image Stream\n", "pressed: Compute (IO;Streaming;IGTLink Connection)\n", "added: Link\n", "pressed: Compute (IGTLink Data IO)\n",
					"added: Image\n"}},
		};
		for (const Row& row : rows)
		{
			int status = -1;
			double seconds = 0.0;
			const std::string out = gui(row.arguments, status, seconds);
			EXPECT_EQ(status, row.status) << row.arguments << "\n" << out;
			// In this order.
			std::size_t from = 0;
			for (const std::string& text : row.expected)
			{
				const std::size_t at = out.find(text, from);
				EXPECT_NE(at, std::string::npos) << "missing '" << text << "' (in order) in\n" << out;
				if (at != std::string::npos)
					from = at + text.size();
			}
		}
	}

	// Every data object the created algorithms add is printed, an unnamed one as what it is: the
	// executor's output once Start is pressed, and also when its configuration names the algorithm
	// and the output comes with the first frame, after the step.
	TEST(DemoHostScriptGui, EveryDataObjectAddedIsPrintedUnnamedOnesAsWhatTheyAre)
	{
		QTemporaryDir dir;
		ASSERT_TRUE(dir.isValid());
		Quellmar::Properties named;
		named.setParam("algorithmName", std::string("Basic Processing"));
		const std::string source = "--create 'IO;Streaming;Fake Image Stream' ";
		const std::string executor = "--create 'Streaming;Execute Stream Algorithm' ";
		struct Row
		{
			std::string arguments;
			std::vector<std::string> expected;
		};
		const std::vector<Row> rows = {
			{"--run-created " + source + executor,
				{"added: Fake Image Stream", "pressed: Start (Streaming;Execute Stream Algorithm)", "added: (unnamed image stream)"}},
			{source + executor + "--config " + config(dir, "named.json", named), {"added: Fake Image Stream", "added: (unnamed image stream)"}},
		};
		for (const Row& row : rows)
		{
			// Watched line by line and ended once all came: no fixed wait for the first frame.
			Quellmar::Test::PeerProcess host("/bin/sh", {"-c", "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" QT_QPA_PLATFORM=offscreen exec " +
																   Quellmar::Test::buildDir() + "/bin/quellmar gui " + row.arguments + " --quit-after 300"});
			ASSERT_TRUE(host.isRunning());
			for (const std::string& line : row.expected)
			{
				const bool seen = host.waitForLine(line, std::chrono::seconds(60));
				std::string out;
				for (const std::string& printed : host.lines())
					out += printed + "\n";
				ASSERT_TRUE(seen) << "missing '" << line << "' (in order) in\n" << out << host.errorOutput();
			}
			host.kill();
		}
	}
}
