#include <gtest/gtest.h>

#include <QColor>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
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

	std::string quellmar() { return std::string(QUELLMAR_BUILD_DIR) + "/bin/quellmar"; }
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
	const std::string out = run("env ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" QT_QPA_PLATFORM=xcb timeout 60 xvfb-run -a -s '-screen 0 1400x900x24' " + quellmar()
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
	const std::string out = run("env ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" QT_QPA_PLATFORM=offscreen timeout 60 " + quellmar() + " gui --create 'No;Such Algorithm'", status);
	EXPECT_EQ(status, 1) << out;
	EXPECT_NE(out.find("no menu entry 'No;Such Algorithm'"), std::string::npos) << out;
}
