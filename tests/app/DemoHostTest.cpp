#include "host/core/Properties.h"
#include "support/PeerProcess.h"
#include "support/TestPaths.h"
#include "host/core/PropertiesIO.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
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

	/// Runs `args`, which hold "--seconds N", for a stream whose frames the run needs. A sanitizer
	/// build on a machine whose cores are all taken may make no frame while a short run lasts: the
	/// run is made again, for 10 s, then 30 s, while it says that no frame came. `seconds` is the
	/// length of the run returned.
	std::string quellmarUntilFrames(std::string args, int& status, int* seconds = nullptr)
	{
		const std::string option = "--seconds ";
		const auto at = args.find(option);
		const auto begin = at == std::string::npos ? at : at + option.size();
		const auto end = at == std::string::npos ? at : args.find(' ', begin);
		int length = at == std::string::npos ? 0 : std::atoi(args.substr(begin, end - begin).c_str());
		std::string out;
		for (const int longer : {10, 30, 0})
		{
			out = quellmar(args, status);
			const bool starved = out.find("no frame came from it during the run") != std::string::npos ||
				out.find("no data came from Fake Image Stream") != std::string::npos || out.find("Fake Image Stream: no data came from it") != std::string::npos;
			if (!starved || at == std::string::npos || longer == 0)
				break;
			args.replace(begin, args.find(' ', begin) - begin, std::to_string(longer));
			length = longer;
		}
		if (seconds)
			*seconds = length;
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

	// The same plug-in twice: the second is refused, and the words say so.
	out = quellmar(testPlugin() + " " + testPlugin() + " list", status);
	EXPECT_EQ(status, 1) << out;
	EXPECT_NE(out.find("Plug-in 'Quellmar.TestPlugin' is already loaded"), std::string::npos) << out;
	const std::string linked = library("QuellmarStream");
	out = quellmar("--plugin " + linked + " --plugin " + linked + " list", status);
	EXPECT_EQ(status, 1) << out;
	EXPECT_NE(out.find("quellmar: Plug-in 'Quellmar.Stream' is already loaded; '" + linked + "' is refused (a plug-in is loaded once)\n"), std::string::npos)
		<< out;
	EXPECT_EQ(out.find("ignored"), std::string::npos) << out;
	EXPECT_EQ(out.find("Algorithms:"), std::string::npos) << out;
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
		{testPlugin() + " run \"IO;Test;Nothing\"",
			"quellmar: no algorithm is registered with the menu path 'IO;Test;Nothing'\nquellmar: `quellmar list` prints the menu path of every algorithm\n"},
		{testPlugin() + " run \"Test;Needs Input\"", "quellmar: 'Test;Needs Input' is not an IO algorithm that works without input data"},
		{testPlugin() + " run", "quellmar: run needs the menu path of an IO algorithm"},
	});
}

TEST(DemoHost, RunReportsFailedRunsAndBadOptions)
{
	QTemporaryDir dir;
	ASSERT_TRUE(dir.isValid());
	// A properties file without the comma after "k": the fault's line and column, not only its byte.
	const std::string broken = dir.filePath("broken.json").toStdString();
	{
		QFile file(QString::fromStdString(broken));
		ASSERT_TRUE(file.open(QIODevice::WriteOnly));
		file.write("{\"name\": \"\",\n\t\"params\": [\n\t{\"key\": \"k\" \"type\": \"int\", \"value\": 1}]}\n");
	}
	const std::string notAFolder = dir.filePath("notes.txt").toStdString();
	{
		QFile file(QString::fromStdString(notAFolder));
		ASSERT_TRUE(file.open(QIODevice::WriteOnly));
	}
	Quellmar::Properties sharpen;
	sharpen.setParam("algorithmName", std::string("Sharpen"));
	const std::string executor = dir.filePath("sharpen.json").toStdString();
	ASSERT_TRUE(Quellmar::PropertiesIO::saveToFile(sharpen, executor));
	Quellmar::Properties server;
	server.setParam("Port", 0);
	const std::string link = dir.filePath("server.json").toStdString();
	ASSERT_TRUE(Quellmar::PropertiesIO::saveToFile(server, link));

	expectFailures({
		{testPlugin() + " run \"IO;Test;Broken Stream\" --seconds 1", "quellmar: Test.BrokenStream failed with status 1"},
		{testPlugin() + " run \"IO;Test;Counter Stream\" --config /nonexistent/config.json",
			"quellmar: cannot read the configuration file '/nonexistent/config.json'"},
		{testPlugin() + " run \"IO;Test;Counter Stream\" --seconds -3", "quellmar: invalid number of seconds '-3'"},
		{testPlugin() + " run \"IO;Test;Counter Stream\" --config " + broken,
			"Could not read properties text: expected ',' or '}' (at offset 39, line 3, column 14)\n"},
		// A folder the recording cannot go into ends the run before it starts, with the system's reason.
		{testPlugin() + " run \"IO;Test;Counter Stream\" --seconds 1 --record " + notAFolder,
			"quellmar: cannot record into '" + notAFolder + "': Not a directory\n"},
		{testPlugin() + " run \"IO;Test;Counter Stream\" --seconds 1 --record " + notAFolder + "/recordings",
			"quellmar: cannot record into '" + notAFolder + "/recordings': Not a directory\n"},
		{"run \"IO;Streaming;IGTLink Connection\" --config " + link + " --seconds 1 --record " + dir.filePath("recordings").toStdString(),
			"quellmar: the run has no stream to record (its streams: IGTLink Connection; connections and output devices are not recorded)\n"},
		// An executor's "algorithmName" that no algorithm has: the names there are.
		{"run \"IO;Streaming;Fake Image Stream\" --then \"Streaming;Execute Stream Algorithm\" --config " + executor + " --seconds 1",
			"quellmar: Stream.StreamAlgorithmExecutor: no algorithm is registered as 'Sharpen' (its \"algorithmName\")\n"
			"quellmar: the algorithms that take an image: 'Threshold', 'Basic Processing', 'Image Resampling', "},
	});
}

// What a run was asked to write and did not is a failed run that says why: a snapshot into a
// folder that is missing or of a run without an image stream, a recording into which no data came
// (naming the streams that delivered none); a recording that lacks the data of some streams only
// is saved and names them.
TEST(DemoHost, RunFailsWhenWhatItWasAskedToWriteIsNotWritten)
{
	QTemporaryDir dir;
	ASSERT_TRUE(dir.isValid());
	Quellmar::Properties devices;
	Quellmar::Properties* list = devices.addSubProperties("Devices");
	list->addSubProperties("OscillatingDevice");
	const std::string tracking = dir.filePath("tracking.json").toStdString();
	ASSERT_TRUE(Quellmar::PropertiesIO::saveToFile(devices, tracking));
	Quellmar::Properties server;
	server.setParam("Connection Name", std::string("Link"));
	server.setParam("Port", 0);
	const std::string link = dir.filePath("server.json").toStdString();
	ASSERT_TRUE(Quellmar::PropertiesIO::saveToFile(server, link));
	Quellmar::Properties device;
	device.setParam("streamType", std::string("Igtlink Input Tracking Stream"));
	device.setParam("Type", std::string("TDATA"));
	device.setParam("deviceName", std::string("Tracker"));
	const std::string input = dir.filePath("device.json").toStdString();
	ASSERT_TRUE(Quellmar::PropertiesIO::saveToFile(device, input));
	const std::string missing = dir.filePath("missing/frame.png").toStdString();
	const std::string tracker = "--then \"IO;Streaming;IGTLink Connection\" --config " + link + " --then \"IGTLink Data IO\" --config " + input;

	struct Row
	{
		std::string arguments;
		int status;
		std::string message;
	};
	const std::vector<Row> rows = {
		// Long enough for a first frame on a busy machine or under a sanitizer.
		{"run \"IO;Streaming;Fake Image Stream\" --seconds 3 --snapshot " + missing, 1,
			"quellmar: no snapshot of Fake Image Stream was written to " + missing + ": No such file or directory\n"},
		{"run \"IO;Streaming;Fake Tracking Stream\" --config " + tracking + " --seconds 1 --snapshot " + dir.filePath("tracking.png").toStdString(), 1,
			"quellmar: the run has no image stream to snapshot (its streams: Fake Tracking Stream)\n"},
		{"run \"IO;Streaming;IGTLink Connection\" --config " + link + " --then \"IGTLink Data IO\" --config " + input + " --seconds 1 --record " +
				dir.filePath("none").toStdString(),
			1, "quellmar: nothing was recorded: no data came from Tracker during the run\n"},
		{"run \"IO;Streaming;Fake Image Stream\" " + tracker + " --seconds 2 --record " + dir.filePath("some").toStdString(), 0,
			"quellmar: nothing was recorded from Tracker: no data came from it during the run\n"},
	};
	for (const Row& row : rows)
	{
		int status = -1;
		const std::string out = quellmarUntilFrames(row.arguments, status);
		EXPECT_EQ(status, row.status) << row.arguments << "\n" << out;
		EXPECT_NE(out.find(row.message), std::string::npos) << row.message << "\n" << out;
		// The run ran and closed its streams.
		EXPECT_NE(out.find("[1 s] "), std::string::npos) << out;
		EXPECT_NE(out.find(": Closed\n"), std::string::npos) << out;
		EXPECT_EQ(out.find("the recording was not saved completely"), std::string::npos) << out;
	}
	EXPECT_EQ(QDir(dir.filePath("none")).entryList({"*.qlm"}).size(), 0) << "nothing to save";
	EXPECT_EQ(QDir(dir.filePath("some")).entryList({"*.qlm"}).size(), 1) << "the image stream's frames are saved";
}

TEST(DemoHost, RunRecordsEveryStreamIntoAFolder)
{
	QTemporaryDir dir;
	ASSERT_TRUE(dir.isValid());
	const std::string folder = dir.path().toStdString() + "/recordings";
	int status = -1;
	int seconds = 0;
	const std::string out = quellmarUntilFrames("run \"IO;Streaming;Fake Image Stream\" --seconds 3 --record " + folder, status, &seconds);
	EXPECT_EQ(status, 0) << out;
	const std::string head = "saved: " + folder + "/Patient-01_";
	const auto at = out.find(head);
	ASSERT_NE(at, std::string::npos) << out;
	EXPECT_EQ(count(out, "saved: "), 1) << out;
	// "... .qlm (<n> frames)": 30 frames per second for the run's length, fewer on a loaded machine.
	const auto open = out.find(".qlm (", at);
	ASSERT_NE(open, std::string::npos) << out;
	const int frames = std::atoi(out.c_str() + open + 6);
	EXPECT_GT(frames, 0) << out;
	EXPECT_LE(frames, seconds * 30 + 30) << out;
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
	const auto camera = [&dir](const std::string& name, const char* devicePath, int formatIdx = 2) {
		Quellmar::Properties config;
		config.setParam("mode", 1);
		if (devicePath)
			config.setParam("devicePath", std::string(devicePath));
		config.setParam("formatIdx", formatIdx);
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
		// The camera is there, but not the format: the formats there are, in the order "formatIdx" counts.
		{"--fake-camera run 'IO;Streaming;Video Camera Stream' --config " + camera("five.json", kFakeCameraUniqueId, 5),
			{"quellmar: Stream.VideoStreamIoDevice failed with status 1: the camera Fake Camera has no format 5 (its \"formatIdx\"); its formats: "
			 "0: 1280x720 MJPG at 30 Hz, 1: 1280x720 YUY2 at 10 Hz, 2: 640x480 YUY2 at 30 Hz\n"}},
		{"--fake-camera run 'IO;Streaming;Video Camera Stream' --config " + camera("minus.json", kFakeCameraUniqueId, -1),
			{"the camera Fake Camera has no format -1 (its \"formatIdx\"); its formats: 0: 1280x720 MJPG at 30 Hz, "}},
	};
	for (const Row& row : rows)
	{
		int status = -1;
		const std::string out = quellmar(row.arguments + " --seconds 1", status);
		EXPECT_EQ(status, 1) << row.arguments << "\n" << out;
		for (const std::string& message : row.messages)
			EXPECT_NE(out.find(message), std::string::npos) << message << "\n" << out;
		EXPECT_EQ(out.find("fps"), std::string::npos) << out;
		// The IO algorithm logs its own message alone; the cause is the demo host's to name.
		EXPECT_EQ(count(out, "Stream.VideoStreamIoAlgorithm: "), 1) << out;
		EXPECT_NE(out.find("Stream.VideoStreamIoAlgorithm: Could not open video stream\n"), std::string::npos) << out;
	}

	const std::string png = dir.filePath("camera.png").toStdString();
	int status = -1;
	const std::string out = quellmarUntilFrames("--fake-camera run 'IO;Streaming;Video Camera Stream' --config " + camera("fake.json", kFakeCameraUniqueId) +
			" --seconds 2 --snapshot " + png,
		status);
	EXPECT_EQ(status, 0) << out;
	EXPECT_GE(rateOf(out, 2, "OpenPNP Video Camera", "Running"), 0.0) << out;
	EXPECT_NE(out.find("OpenPNP Video Camera: Closed\n"), std::string::npos) << out;
	QImage frame;
	ASSERT_TRUE(frame.load(QString::fromStdString(png))) << out;
	EXPECT_EQ(frame.size(), QSize(640, 480)) << "format 2";
}

namespace
{
	/// The README of the checkout.
	std::string readme()
	{
		QFile file(QString::fromStdString(Quellmar::Test::sourceDir() + "/README.md"));
		return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
	}

	/// The text with every run of blanks and line breaks made one space (the help and the README
	/// break their lines in other places).
	std::string flowing(const std::string& text)
	{
		std::string result;
		for (char c : text)
		{
			const bool blank = c == ' ' || c == '\n' || c == '\t';
			if (!blank)
				result += c;
			else if (!result.empty() && result.back() != ' ')
				result += ' ';
		}
		return result;
	}

	/// The text of a here-document of the README: the lines between "<<'END'" after `opening`
	/// and the line "END"; empty when there is none.
	std::string hereDocument(const std::string& text, const std::string& opening, const std::string& end)
	{
		const std::string head = opening + " <<'" + end + "'\n";
		const auto begin = text.find(head);
		if (begin == std::string::npos)
			return std::string();
		const auto start = begin + head.size();
		const auto stop = text.find("\n" + end + "\n", start);
		return stop == std::string::npos ? std::string() : text.substr(start, stop + 1 - start);
	}
}

// The help and the README say the same of what --record records, of when --screenshot is taken and
// of what gui needs.
TEST(DemoHost, TheHelpAndTheReadmeSayTheSame)
{
	int status = -1;
	const std::string help = flowing(quellmar("--help", status));
	ASSERT_EQ(status, 0) << help;
	const std::string text = flowing(readme());
	ASSERT_FALSE(text.empty());
	for (const std::string phrase : {"records every source stream of the run", "through \"Record Stream\"",
			 "once the created algorithms have shown their work for 1.5 s", "xvfb-run -a", "-platform NAME"})
	{
		EXPECT_NE(help.find(phrase), std::string::npos) << "help: " << phrase << "\n" << help;
		EXPECT_NE(text.find(phrase), std::string::npos) << "README: " << phrase;
	}
	EXPECT_EQ(help.find("records every stream"), std::string::npos) << help;
	EXPECT_EQ(help.find("once it is drawn"), std::string::npos) << help;
}

// Without a display, and without a platform asked for, gui says how to run it in one line before
// Qt starts, and fails; a platform asked for (-platform or QT_QPA_PLATFORM) is used.
TEST(DemoHost, GuiWithoutADisplaySaysHowToRunIt)
{
	const std::string program = Quellmar::Test::buildDir() + "/bin/quellmar";
	struct Row
	{
		std::string environment;   ///< set after DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are taken away
		std::string arguments;
		int status;
		std::string output;   ///< the whole output, or empty to check only the status
	};
	const std::vector<Row> rows = {
		{"", "gui --create 'IO;Streaming;Fake Image Stream' --quit-after 0", 1,
			"quellmar: gui needs a display and none is set (DISPLAY is empty); on a machine without a screen run it on a virtual one (package xvfb): "
			"xvfb-run -a " + program + " gui --create 'IO;Streaming;Fake Image Stream' --quit-after 0\n"},
		{"DISPLAY= WAYLAND_DISPLAY=", "gui --quit-after 0", 1, ""},
		{"", "gui -platform offscreen --quit-after 0", 0, ""},
		{"", "gui --platform offscreen --quit-after 0", 0, ""},
		{"QT_QPA_PLATFORM=offscreen", "gui --quit-after 0", 0, ""},
	};
	for (const Row& row : rows)
	{
		const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" " +
			row.environment + " timeout 180 " + program + " " + row.arguments;
		FILE* pipe = popen((command + " 2>&1").c_str(), "r");
		ASSERT_NE(pipe, nullptr);
		std::string out;
		char buffer[512];
		while (fgets(buffer, sizeof buffer, pipe))
			out += buffer;
		const int result = pclose(pipe);
		EXPECT_TRUE(WIFEXITED(result) && WEXITSTATUS(result) == row.status) << command << "\n" << out;
		if (!row.output.empty())
		{
			EXPECT_EQ(out, row.output) << command;
		}
		EXPECT_EQ(out.find("could not connect to display"), std::string::npos) << out;
	}
}

// The README's volume of the simulated stream is a volume: 32 slices of the width and height it
// gives (a configuration with only "slices" makes 1 x 1 x 32).
TEST(DemoHost, TheReadmesVolumeExampleMakesAVolume)
{
	const std::string text = readme();
	const std::string json = hereDocument(text, "cat > /tmp/volume.json", "JSON");
	ASSERT_FALSE(json.empty()) << "no /tmp/volume.json in the README";
	EXPECT_NE(text.find("quellmar gui --create \"IO;Streaming;Fake Image Stream\" --config /tmp/volume.json"), std::string::npos);
	const auto config = Quellmar::PropertiesIO::loadFromString(json);
	ASSERT_NE(config, nullptr) << json;
	int width = 1;
	int height = 1;
	int slices = 1;
	config->param("width", width);
	config->param("height", height);
	config->param("slices", slices);
	EXPECT_EQ(slices, 32);
	EXPECT_GE(width, 32);
	EXPECT_GE(height, 32);

	QTemporaryDir dir;
	ASSERT_TRUE(dir.isValid());
	const std::string file = dir.filePath("volume.json").toStdString();
	{
		QFile out(QString::fromStdString(file));
		ASSERT_TRUE(out.open(QIODevice::WriteOnly));
		out.write(json.c_str());
	}
	const std::string png = dir.filePath("slice.png").toStdString();
	int status = -1;
	const std::string out = quellmarUntilFrames("run \"IO;Streaming;Fake Image Stream\" --config " + file + " --seconds 3 --snapshot " + png, status);
	ASSERT_EQ(status, 0) << out;
	QImage slice;
	ASSERT_TRUE(slice.load(QString::fromStdString(png))) << out;
	EXPECT_EQ(slice.size(), QSize(width, height)) << "the middle slice";
}

namespace
{
	/// The README's Python OpenIGTLink peer, reading from `port` instead of 18944.
	std::string readmePeer(int port)
	{
		std::string script = hereDocument(readme(), "/usr/bin/python3 -", "PY");
		const std::string number = std::to_string(port);
		for (auto at = script.find("18944"); at != std::string::npos; at = script.find("18944", at + number.size()))
			script.replace(at, 5, number);
		return script;
	}
}

// The README's Python peer ends with a line that says what happened, not with a Python error,
// when nothing listens at its port and when the server it reaches sends no IMAGE (here TRANSFORM
// messages only).
TEST(DemoHostReadmePeer, ThePythonPeerEndsWithAClearLine)
{
	using namespace std::chrono_literals;
	using Quellmar::Test::PeerProcess;
	ASSERT_FALSE(readmePeer(1).empty()) << "no Python peer in the README";

	// Bound by the test and listened on by nobody.
	const auto held = Quellmar::Test::HeldPort::tcp();
	const int nobody = held.port();
	ASSERT_NE(nobody, 0);
	PeerProcess alone("/usr/bin/python3", PeerProcess::python(readmePeer(nobody)));
	ASSERT_TRUE(alone.isRunning());
	EXPECT_EQ(alone.wait(120s), 1);
	std::string errors = alone.errorOutput();
	EXPECT_EQ(errors, "no OpenIGTLink server on 127.0.0.1:" + std::to_string(nobody) + " (is the demo host running?)\n");

	const std::string script = Quellmar::Test::sourceDir() + "/tests/app/igtl_transform_server.py";
	PeerProcess poses("/usr/bin/python3", {"-u", script, "Probe", "20"});
	ASSERT_TRUE(poses.isRunning());
	const std::optional<std::string> ready = poses.readLine(20s);
	ASSERT_TRUE(ready && ready->rfind("READY ", 0) == 0) << poses.errorOutput();
	const int port = std::stoi(ready->substr(6));
	PeerProcess reader("/usr/bin/python3", PeerProcess::python(readmePeer(port)));
	ASSERT_TRUE(reader.isRunning());
	EXPECT_EQ(reader.wait(120s), 1);
	errors = reader.errorOutput();
	EXPECT_EQ(errors, "no IMAGE message came from 127.0.0.1:" + std::to_string(port) + " in 3 s\n");
}
