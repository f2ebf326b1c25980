#include <gtest/gtest.h>

#include <QColor>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>
#include <sys/wait.h>

namespace
{
	/// Runs a shell command; returns stdout and stderr together.
	std::string run(const std::string& command, int& status)
	{
		FILE* pipe = popen((command + " 2>&1").c_str(), "r");
		std::string out;
		char buf[512];
		while (pipe && fgets(buf, sizeof buf, pipe))
			out += buf;
		status = pipe ? WEXITSTATUS(pclose(pipe)) : -1;
		return out;
	}

	std::string quellmarPath() { return Quellmar::Test::buildDir() + "/bin/quellmar"; }
}

// Starts the demo host's main window on a virtual X server, lets it grab itself and checks the
// picture: the window was shown and its views drew the demo image and the demo mesh.
TEST(DemoHostXvfbGui, TheMainWindowIsShownAndDrawnOnAnXServer)
{
	int status = 0;
	run("command -v xvfb-run", status);
	if (status != 0)
		GTEST_SKIP() << "xvfb-run is not installed (scripts/install-deps.sh installs it)";
	QTemporaryDir dir;
	ASSERT_TRUE(dir.isValid());
	const std::string png = dir.filePath("window.png").toStdString();
	const std::string out = run("env ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" QT_QPA_PLATFORM=xcb timeout 180 xvfb-run -a -s '-screen 0 1400x900x24' " + quellmarPath()
			+ " gui --demo-data --screenshot " + png,
		status);
	ASSERT_EQ(status, 0) << out;
	EXPECT_NE(out.find("screenshot: " + png), std::string::npos) << out;

	QImage picture;
	ASSERT_TRUE(picture.load(QString::fromStdString(png))) << out;
	EXPECT_GE(picture.width(), 800);
	EXPECT_GE(picture.height(), 500);

	int dark = 0;
	int bright = 0;
	int meshColoured = 0;
	std::set<QRgb> colours;
	for (int y = 0; y < picture.height(); y += 2)
	{
		for (int x = 0; x < picture.width(); x += 2)
		{
			const QColor c = picture.pixelColor(x, y);
			colours.insert(c.rgb());
			if (c.value() < 20)
				++dark;
			if (c.red() > 240 && c.green() > 240 && c.blue() > 240)
				++bright;
			// The mesh is drawn in shades of a warm tan: red above green above blue.
			if (c.red() > c.green() + 10 && c.green() > c.blue() + 20 && c.red() > 90)
				++meshColoured;
		}
	}
	EXPECT_GT(colours.size(), 50u) << "the window looks unpainted";
	EXPECT_GT(dark, 500) << "no dark image or view background";
	EXPECT_GT(bright, 500) << "no bright image pixels or panels";
	EXPECT_GT(meshColoured, 300) << "the 3D view shows no mesh";
}

TEST(DemoHostXvfbGui, AnUnknownMenuPathIsRefused)
{
	int status = 0;
	const std::string out = run("env ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" QT_QPA_PLATFORM=offscreen timeout 180 " + quellmarPath() + " gui --create 'No;Such Algorithm'", status);
	EXPECT_EQ(status, 1) << out;
	EXPECT_NE(out.find("no menu entry 'No;Such Algorithm'"), std::string::npos) << out;
	EXPECT_NE(out.find("no menu entry 'No;Such Algorithm'\nquellmar: `quellmar list` prints the menu path of every algorithm\n"), std::string::npos) << out;
}

// A name in a gui script that nothing has is refused with the names there are: a data controller
// (those that take the selection), an executor's "algorithmName" (the algorithms that take an
// image, before the first frame would fail). A camera's "formatIdx" that the chooser lacks names
// its choices (DemoHostScriptGui).
TEST(DemoHostXvfbGui, UnknownNamesAreRefusedWithTheNamesThereAre)
{
	QTemporaryDir dir;
	ASSERT_TRUE(dir.isValid());
	const auto config = [&dir](const std::string& name, const std::string& json) {
		const QString path = dir.filePath(QString::fromStdString(name));
		QFile file(path);
		EXPECT_TRUE(file.open(QIODevice::WriteOnly));
		file.write(json.c_str());
		return path.toStdString();
	};
	const std::string sharpen = config("sharpen.json", R"({"name": "", "params": [{"key": "algorithmName", "type": "string", "value": "Sharpen"}]})");
	struct Row
	{
		std::string arguments;
		std::vector<std::string> messages;
	};
	const std::vector<Row> rows = {
		{"gui --create 'IO;Streaming;Fake Image Stream' --data-controller 'No Such Controls'",
			{"quellmar: no data controller 'No Such Controls' for the selection (Fake Image Stream): no data controller has that name\n"
			 "quellmar: the data controllers for the selection: 'Stream;Stream Controls', ",
				"; `quellmar list` prints every data controller\n"}},
		// A registered data controller that does not take the selection.
		{"gui --demo-data --data-controller 'Stream;Stream Controls'",
			{"quellmar: no data controller 'Stream;Stream Controls' for the selection (Demo sphere): it does not take that data\n"}},
		{"gui --create 'IO;Streaming;Fake Image Stream' --create 'Streaming;Execute Stream Algorithm' --config " + sharpen,
			{"quellmar: 'Streaming;Execute Stream Algorithm' could not be created: no algorithm is registered as 'Sharpen' (its \"algorithmName\")\n"
			 "quellmar: the algorithms that take an image: 'Threshold', 'Basic Processing', "}},
	};
	for (const Row& row : rows)
	{
		int status = 0;
		const std::string out = run("env ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" QT_QPA_PLATFORM=offscreen timeout 180 " + quellmarPath() + " " +
				row.arguments + " --quit-after 60",
			status);
		EXPECT_EQ(status, 1) << row.arguments << "\n" << out;
		for (const std::string& message : row.messages)
			EXPECT_NE(out.find(message), std::string::npos) << message << "\n" << out;
	}
}

// The simulated stream, then the executor for it, chosen from the menu as a user would: the
// picture shows the running stream in the data tree (its icon and the green "running" badge),
// its frames in the 2D view and the executor's panel.
TEST(DemoHostXvfbGui, RepeatedCreateBuildsOnTheDataThePreviousOneAdded)
{
	int status = 0;
	run("command -v xvfb-run", status);
	if (status != 0)
		GTEST_SKIP() << "xvfb-run is not installed (scripts/install-deps.sh installs it)";
	QTemporaryDir dir;
	ASSERT_TRUE(dir.isValid());
	const char* keep = std::getenv("QUELLMAR_SCREENSHOT_DIR");
	const std::string png = keep ? std::string(keep) + "/demo-create-executor.png" : dir.filePath("window.png").toStdString();
	const std::string out = run("env ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" QT_QPA_PLATFORM=xcb timeout 180 xvfb-run -a -s '-screen 0 1400x900x24' " + quellmarPath()
			+ " gui --create 'IO;Streaming;Fake Image Stream' --create 'Streaming;Execute Stream Algorithm' --screenshot " + png,
		status);
	ASSERT_EQ(status, 0) << out;
	QImage picture;
	ASSERT_TRUE(picture.load(QString::fromStdString(png))) << out;

	int runningGreen = 0;
	int iconBlue = 0;
	int grey = 0;
	for (int y = 0; y < picture.height(); ++y)
	{
		for (int x = 0; x < picture.width(); ++x)
		{
			const QColor c = picture.pixelColor(x, y);
			if (std::abs(c.red() - 60) < 25 && std::abs(c.green() - 180) < 25 && std::abs(c.blue() - 80) < 25)
				++runningGreen;
			if (std::abs(c.red() - 70) < 20 && std::abs(c.green() - 130) < 20 && std::abs(c.blue() - 200) < 20)
				++iconBlue;
			if (c.red() == c.green() && c.green() == c.blue() && c.red() > 30 && c.red() < 225)
				++grey;
		}
	}
	EXPECT_GT(runningGreen, 20) << "no running badge in the data tree";
	EXPECT_GT(iconBlue, 20) << "no image stream icon in the data tree";
	EXPECT_GT(grey, 2000) << "no simulated frame in the 2D view";
}

TEST(DemoHostXvfbGui, ACreateThatFindsNoSuitableDataIsRefused)
{
	struct Row
	{
		std::string arguments;
		std::string message;
	};
	const std::vector<Row> rows = {
		{"--create 'Streaming;Execute Stream Algorithm'", "'Streaming;Execute Stream Algorithm' could not be created: Streaming;Execute Stream Algorithm cannot be used with the selected data"},
		{"--create 'IO;Streaming;Fake Image Stream' --create 'Filters;Threshold'", "'Filters;Threshold' could not be created: Filters;Threshold cannot be used with the selected data"},
		// The executor adds no data: the stream stays selected, and the threshold does not take it.
		{"--create 'IO;Streaming;Fake Image Stream' --create 'Streaming;Execute Stream Algorithm' --create 'Filters;Threshold'",
			"'Filters;Threshold' could not be created: Filters;Threshold cannot be used with the selected data"},
	};
	for (const Row& row : rows)
	{
		int status = 0;
		const std::string out = run("env ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" QT_QPA_PLATFORM=offscreen timeout 180 " + quellmarPath() + " gui " + row.arguments, status);
		EXPECT_EQ(status, 1) << out;
		EXPECT_NE(out.find(row.message), std::string::npos) << out;
	}
}

// Each --create is chosen for the current selection: an algorithm that adds no data leaves the
// stream selected for the next one.
TEST(DemoHostXvfbGui, ACreateThatAddsNoDataLeavesTheSelectionForTheNext)
{
	int status = 0;
	const std::string out = run("env ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" QT_QPA_PLATFORM=offscreen timeout 180 " + quellmarPath() +
			" gui --create 'IO;Streaming;Fake Image Stream' --create 'Streaming;Record Stream to Video' --create 'Streaming;Record Stream to Video'"
			" --quit-after 1",
		status);
	EXPECT_EQ(status, 0) << out;
}

// The executor panel's GUI tests (one types the host threshold's name, the other keeps the default
// "Basic Processing"; each presses Start and grabs the window with the processed stream in the 2D
// view), run on a virtual X server instead of the offscreen platform.
TEST(DemoHostXvfbGui, TheExecutorPanelTestPassesOnAnXServer)
{
	int status = 0;
	run("command -v xvfb-run", status);
	if (status != 0)
		GTEST_SKIP() << "xvfb-run is not installed (scripts/install-deps.sh installs it)";
	const std::string tests = Quellmar::Test::buildDir() + "/bin/test_processing";
	if (!QFile::exists(QString::fromStdString(tests)))
		GTEST_SKIP() << "test_processing is not built";
	const std::string out = run("env ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" QT_QPA_PLATFORM=xcb timeout 300 xvfb-run -a -s '-screen 0 1400x900x24' " + tests
			+ " --gtest_filter=StreamAlgorithmExecutorControllerGui.TheProcessedStreamIsShownInThe2DView"
			  ":StreamAlgorithmExecutorControllerGui.TheDefaultChoiceProcessesTheSimulatedStream",
		status);
	EXPECT_EQ(status, 0) << out;
	EXPECT_NE(out.find("[  PASSED  ] 2 tests"), std::string::npos) << out;
}
