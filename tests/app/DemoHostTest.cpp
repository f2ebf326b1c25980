#include "host/core/Properties.h"
#include "support/TestPaths.h"
#include "host/core/PropertiesIO.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>
#include <string>
#include <sys/wait.h>

namespace
{
	/// Runs the demo host with the arguments; returns stdout and stderr together.
	std::string quellmar(const std::string& args, int& status)
	{
		const std::string cmd = Quellmar::Test::buildDir() + "/bin/quellmar " + args + " 2>&1";
		FILE* pipe = popen(cmd.c_str(), "r");
		std::string out;
		char buf[512];
		while (pipe && fgets(buf, sizeof buf, pipe))
			out += buf;
		status = pipe ? WEXITSTATUS(pclose(pipe)) : -1;
		return out;
	}

	std::string library(const std::string& name) { return Quellmar::Test::buildDir() + "/lib/lib" + name + ".so"; }
	std::string testPlugin() { return "--plugin " + library("QuellmarTestPlugin"); }

	std::vector<std::string> lines(const std::string& text)
	{
		std::vector<std::string> result;
		std::istringstream in(text);
		for (std::string line; std::getline(in, line);)
			result.push_back(line);
		return result;
	}

	/// True when the listing has the row "  <id>   <menu path>" (padded), with "  [IO]" for IO algorithms.
	bool hasRow(const std::string& out, const std::string& id, const std::string& menuPath, bool io)
	{
		for (const auto& line : lines(out))
		{
			if (line.rfind("  " + id + " ", 0) != 0)
				continue;
			const auto start = line.find_first_not_of(' ', id.size() + 2);
			return start != std::string::npos && line.substr(start) == menuPath + (io ? "  [IO]" : "");
		}
		return false;
	}

	/// The rate of the line "[<second> s] <name>: <state>, <rate> fps", or a negative value when there is none.
	double rateOf(const std::string& out, int second, const std::string& name, const std::string& state)
	{
		const std::string head = "[" + std::to_string(second) + " s] " + name + ": " + state + ", ";
		for (const auto& line : lines(out))
		{
			if (line.rfind(head, 0) != 0 || line.size() < head.size() + 4 || line.compare(line.size() - 4, 4, " fps") != 0)
				continue;
			const std::string number = line.substr(head.size(), line.size() - head.size() - 4);
			const auto dot = number.find('.');
			if (dot == std::string::npos || dot + 2 != number.size())
				return -1.0;
			return std::stod(number);
		}
		return -1.0;
	}

	int count(const std::string& text, const std::string& part)
	{
		int n = 0;
		for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1))
			++n;
		return n;
	}
}

TEST(DemoHost, ListPrintsTheRegisteredRows)
{
	int status = -1;
	std::string out = quellmar("list", status);
	EXPECT_EQ(status, 0) << out;
	EXPECT_NE(out.find("Algorithms:\n"), std::string::npos) << out;
	EXPECT_NE(out.find("Data controllers:\n"), std::string::npos) << out;

	out = quellmar(testPlugin() + " list", status);
	EXPECT_EQ(status, 0) << out;
	EXPECT_TRUE(hasRow(out, "Test.CounterStream", "IO;Test;Counter Stream", true)) << out;
	EXPECT_TRUE(hasRow(out, "Test.BrokenStream", "IO;Test;Broken Stream", true)) << out;
	EXPECT_TRUE(hasRow(out, "Test.NeedsInput", "Test;Needs Input", false)) << out;
	EXPECT_NE(out.find("Data controllers:\n  Test;Counter Controls\n"), std::string::npos) << out;
	// Rows in registration order.
	EXPECT_LT(out.find("Test.CounterStream"), out.find("Test.BrokenStream"));
}

TEST(DemoHost, RefusesLibrariesWithAWrongDescriptor)
{
	int status = -1;
	std::string out = quellmar("--plugin " + library("QuellmarBadMagicPlugin"), status);
	EXPECT_EQ(status, 1) << out;
	EXPECT_NE(out.find("Invalid plug-in library '" + library("QuellmarBadMagicPlugin") +
						   "': descriptor does not start with the plug-in magic marker"),
		std::string::npos)
		<< out;

	out = quellmar("--plugin " + library("QuellmarBadMagicPlugin") + " list", status);
	EXPECT_EQ(status, 1) << out;
	EXPECT_NE(out.find("descriptor does not start with the plug-in magic marker"), std::string::npos) << out;
	EXPECT_EQ(out.find("Algorithms:"), std::string::npos) << out;

	out = quellmar("--plugin " + library("QuellmarOldHostPlugin") + " list", status);
	EXPECT_EQ(status, 1) << out;
	EXPECT_NE(out.find("built for host version 3.2.0, this host is 4.4.6"), std::string::npos) << out;

	// The same plug-in twice: the second is refused.
	out = quellmar(testPlugin() + " " + testPlugin() + " list", status);
	EXPECT_EQ(status, 1) << out;
	EXPECT_NE(out.find("Plug-in 'Quellmar.TestPlugin' is already loaded"), std::string::npos) << out;
}

// The demo host is linked with the stream plug-in: another build of it (a library with its
// shared-object name) is refused before it is loaded, whatever the command; the linked library
// itself passes, also under another path.
TEST(DemoHost, RefusesAnotherBuildOfTheLinkedPlugin)
{
	const std::string other = library("QuellmarOtherStreamBuild");
	const std::string linked = QFileInfo(QString::fromStdString(library("QuellmarStream"))).canonicalFilePath().toStdString();
	for (const std::string command : {"", " list", " run \"IO;Streaming;Fake Image Stream\" --seconds 1", " gui --quit-after 0"})
	{
		int status = -1;
		const std::string out = quellmar("--plugin " + other + command, status);
		EXPECT_EQ(status, 1) << command << "\n" << out;
		EXPECT_NE(out.find("quellmar: '" + other + "' is another build of libQuellmarStream.so; this program is linked with '" + linked +
							   "' and loads only that one (two copies of the plug-in cannot share one process)"),
			std::string::npos)
			<< out;
		EXPECT_EQ(out.find("Algorithms:"), std::string::npos) << out;
		EXPECT_EQ(out.find("fps"), std::string::npos) << out;
	}

	QTemporaryDir dir;
	ASSERT_TRUE(dir.isValid());
	const std::string link = dir.filePath("libQuellmarStream.so").toStdString();
	ASSERT_TRUE(QFile::link(QString::fromStdString(library("QuellmarStream")), QString::fromStdString(link)));
	int status = -1;
	std::string out = quellmar("--plugin " + link, status);
	EXPECT_EQ(status, 0) << out;
	EXPECT_EQ(out, "Quellmar.Stream\n");

	// A copy, byte for byte, is a second library to the loader: refused, and called a copy.
	QDir(dir.path()).mkdir("copy");
	const std::string copy = dir.filePath("copy/libQuellmarStream.so").toStdString();
	ASSERT_TRUE(QFile::copy(QString::fromStdString(linked), QString::fromStdString(copy)));
	out = quellmar("--plugin " + copy + " list", status);
	EXPECT_EQ(status, 1) << out;
	EXPECT_NE(out.find("quellmar: '" + copy + "' is a copy of '" + linked + "', the libQuellmarStream.so this program is linked with; "), std::string::npos)
		<< out;
	EXPECT_EQ(out.find("Algorithms:"), std::string::npos) << out;
}

TEST(DemoHost, RunPrintsStatesAndRatesThenClosesTheStreams)
{
	int status = -1;
	const std::string out = quellmar(testPlugin() + " run \"IO;Test;Counter Stream\" --seconds 2", status);
	EXPECT_EQ(status, 0) << out;
	EXPECT_GE(rateOf(out, 1, "Counter Stream", "Running"), 0.0) << out;
	// 50 frames per second by default; a loaded machine makes fewer, but some.
	EXPECT_GT(rateOf(out, 2, "Counter Stream", "Running"), 0.0) << out;
	EXPECT_NE(out.find("Counter Stream: Closed\n"), std::string::npos) << out;
	EXPECT_EQ(count(out, "fps\n"), 2) << out;
}

TEST(DemoHost, RunAppliesAConfigurationFile)
{
	QTemporaryDir dir;
	ASSERT_TRUE(dir.isValid());
	const std::string file = dir.filePath("counter.json").toStdString();
	Quellmar::Properties config("Counter");
	config.setParam("start", false);
	config.setParam("rate", 20.0);
	ASSERT_TRUE(Quellmar::PropertiesIO::saveToFile(config, file));

	int status = -1;
	const std::string out = quellmar(testPlugin() + " run \"IO;Test;Counter Stream\" --config " + file + " --seconds 1", status);
	EXPECT_EQ(status, 0) << out;
	EXPECT_NE(out.find("[1 s] Counter Stream: Open, 0.0 fps\n"), std::string::npos) << out;
	EXPECT_NE(out.find("Counter Stream: Closed\n"), std::string::npos) << out;
}

namespace
{
	struct FailureCase
	{
		std::string args;
		std::string message;
	};

	void expectFailures(const std::vector<FailureCase>& cases)
	{
		for (const auto& c : cases)
		{
			int status = -1;
			const std::string out = quellmar(c.args, status);
			EXPECT_EQ(status, 1) << c.args << "\n" << out;
			EXPECT_NE(out.find(c.message), std::string::npos) << c.args << "\n" << out;
			EXPECT_EQ(out.find("fps"), std::string::npos) << out;
		}
	}
}

TEST(DemoHost, RunRefusesUnknownOrUnsuitableAlgorithms)
{
	expectFailures({
		{testPlugin() + " run \"IO;Test;Nothing\"", "quellmar: no algorithm is registered with the menu path 'IO;Test;Nothing'"},
		{testPlugin() + " run \"Test;Needs Input\"", "quellmar: 'Test;Needs Input' is not an IO algorithm that works without input data"},
		{testPlugin() + " run", "quellmar: run needs the menu path of an IO algorithm"},
	});
}

TEST(DemoHost, RunReportsFailedRunsAndBadOptions)
{
	expectFailures({
		{testPlugin() + " run \"IO;Test;Broken Stream\" --seconds 1", "quellmar: Test.BrokenStream failed with status 1"},
		{testPlugin() + " run \"IO;Test;Counter Stream\" --config /nonexistent/config.json",
			"quellmar: cannot read the configuration file '/nonexistent/config.json'"},
		{testPlugin() + " run \"IO;Test;Counter Stream\" --seconds -3", "quellmar: invalid number of seconds '-3'"},
	});
}

TEST(DemoHost, RunRecordsEveryStreamIntoAFolder)
{
	QTemporaryDir dir;
	ASSERT_TRUE(dir.isValid());
	const std::string folder = dir.path().toStdString() + "/recordings";
	int status = -1;
	const std::string out = quellmar("run \"IO;Streaming;Fake Image Stream\" --seconds 3 --record " + folder, status);
	EXPECT_EQ(status, 0) << out;
	const std::string head = "saved: " + folder + "/Patient-01_";
	const auto at = out.find(head);
	ASSERT_NE(at, std::string::npos) << out;
	EXPECT_EQ(count(out, "saved: "), 1) << out;
	// "... .qlm (<n> frames)": 30 frames per second for 3 s, fewer on a loaded machine.
	const auto open = out.find(".qlm (", at);
	ASSERT_NE(open, std::string::npos) << out;
	const int frames = std::atoi(out.c_str() + open + 6);
	EXPECT_GT(frames, 0) << out;
	EXPECT_LE(frames, 3 * 30 + 30) << out;
	EXPECT_NE(out.find(" frames)\n", open), std::string::npos) << out;
}

namespace
{
	/// The unique id of the demo host's fake camera, as "devicePath" names it.
	const char* const kFakeCameraUniqueId = "\\\\?\\usb#vid_1d6b&pid_0102&mi_00#7&1f2e3d4c&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}";
}

// The fake camera's unique id and its formats, in the order its "formatIdx" counts them (the
// camera lists the largest frame and the highest rate first).
TEST(DemoHost, HelpNamesTheFakeCamerasUniqueIdAndFormats)
{
	int status = -1;
	const std::string out = quellmar("--help", status);
	EXPECT_EQ(status, 0) << out;
	EXPECT_NE(out.find(std::string("\n                  ") + kFakeCameraUniqueId + "\n"), std::string::npos) << out;
	for (const std::string format : {"0: 1280x720 MJPG at 30 Hz", "1: 1280x720 YUY2 at 10 Hz", "2: 640x480 YUY2 at 30 Hz"})
		EXPECT_NE(out.find(format), std::string::npos) << format << "\n" << out;
	EXPECT_NE(out.find("--then \"MENU PATH\""), std::string::npos) << out;
	EXPECT_NE(out.find("--run-created"), std::string::npos) << out;
	// The text is printed as it stands: a percent sign in it is no conversion.
	EXPECT_NE(out.find("instead of\n                  85 % of the screen\n"), std::string::npos) << out;
}

// A camera run that names no camera there is fails and says so, with the unique id of each camera
// there is; the fake camera's unique id from the help opens it in the format "formatIdx" chooses.
TEST(DemoHost, ACameraRunNamesTheMissingCameraAndTheCamerasThereAre)
{
	QTemporaryDir dir;
	ASSERT_TRUE(dir.isValid());
	const auto camera = [&dir](const std::string& name, const char* devicePath) {
		Quellmar::Properties config;
		config.setParam("mode", 1);
		if (devicePath)
			config.setParam("devicePath", std::string(devicePath));
		config.setParam("formatIdx", 2);
		const std::string file = dir.filePath(QString::fromStdString(name)).toStdString();
		EXPECT_TRUE(Quellmar::PropertiesIO::saveToFile(config, file));
		return file;
	};
	const std::string failed = "quellmar: Stream.VideoStreamIoDevice failed with status 1: no camera has the unique id ";
	const std::string fake = std::string("Fake Camera: '") + kFakeCameraUniqueId + "'";
	struct Row
	{
		std::string arguments;
		std::vector<std::string> messages;
	};
	const std::vector<Row> rows = {
		{"--fake-camera run 'IO;Streaming;Video Camera Stream' --config " + camera("none.json", nullptr),
			{failed + "'' (no \"devicePath\" is configured); the cameras (name: unique id): ", fake}},
		{"run 'IO;Streaming;Video Camera Stream' --fake-camera --config " + camera("other.json", "usb-0000:00:14.0-7"),
			{failed + "'usb-0000:00:14.0-7'; the cameras (name: unique id): ", fake}},
		{"run 'IO;Streaming;Video Camera Stream' --config " + camera("fake.json", kFakeCameraUniqueId), {failed + "'" + kFakeCameraUniqueId + "'"}},
	};
	for (const Row& row : rows)
	{
		int status = -1;
		const std::string out = quellmar(row.arguments + " --seconds 1", status);
		EXPECT_EQ(status, 1) << row.arguments << "\n" << out;
		for (const std::string& message : row.messages)
			EXPECT_NE(out.find(message), std::string::npos) << message << "\n" << out;
		EXPECT_EQ(out.find("fps"), std::string::npos) << out;
	}

	const std::string png = dir.filePath("camera.png").toStdString();
	int status = -1;
	const std::string out = quellmar("--fake-camera run 'IO;Streaming;Video Camera Stream' --config " + camera("fake.json", kFakeCameraUniqueId) +
			" --seconds 2 --snapshot " + png,
		status);
	EXPECT_EQ(status, 0) << out;
	EXPECT_GE(rateOf(out, 2, "OpenPNP Video Camera", "Running"), 0.0) << out;
	EXPECT_NE(out.find("OpenPNP Video Camera: Closed\n"), std::string::npos) << out;
	QImage frame;
	ASSERT_TRUE(frame.load(QString::fromStdString(png))) << out;
	EXPECT_EQ(frame.size(), QSize(640, 480)) << "format 2";
}
