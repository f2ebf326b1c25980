#include "host/core/DataList.h"
#include "host/image/ImageDescriptor.h"
#include "host/image/MemImage.h"
#include "host/image/PixelType.h"
#include "host/image/SharedImage.h"
#include "host/image/TrackedSharedImageSet.h"
#include "host/io/QuellmarFile.h"
#include "host/tracking/TrackingSequence.h"
#include "support/TestPaths.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/wait.h>

namespace PlaybackOpenXvfbTests
{
	std::string runCommand(const std::string& command, int& status)
	{
		FILE* pipe = popen((command + " 2>&1").c_str(), "r");
		std::string out;
		char buf[512];
		while (pipe && fgets(buf, sizeof buf, pipe))
			out += buf;
		status = pipe ? WEXITSTATUS(pclose(pipe)) : -1;
		return out;
	}

	/// A recording as the recorders leave it: 40 colour frames (a plum-coloured field with a
	/// moving white bar) at 25 Hz with one tracking sequence.
	void writeRecording(const std::string& path)
	{
		auto set = std::make_unique<Quellmar::TrackedSharedImageSet>();
		const Quellmar::ImageDescriptor format(Quellmar::PixelTypes::UByte, 160, 120, 1, 3);
		for (int n = 0; n < 40; ++n)
		{
			auto image = std::make_shared<Quellmar::SharedImage>(format);
			auto* bytes = static_cast<unsigned char*>(image->mem()->data());
			for (int y = 0; y < 120; ++y)
				for (int x = 0; x < 160; ++x)
				{
					unsigned char* p = bytes + 3 * (y * 160 + x);
					const bool bar = std::abs(x - 4 * n) < 6;
					p[0] = bar ? 255 : 200;
					p[1] = bar ? 255 : 40;
					p[2] = bar ? 255 : 160;
				}
			image->setDirtyMem();
			set->add(image);
			set->setTimestamp(10.0 + n * 0.04, n);
		}
		auto ts = std::make_unique<Quellmar::TrackingSequence>("probe recording");
		ts->setTrackerID(Quellmar::TrackerID("probe", "", "Probe"));
		for (int n = 0; n < 40; ++n)
			ts->add(Eigen::Matrix4d::Identity(), 10.0 + n * 0.04, 1.0, 0);
		set->addTracking(std::move(ts));
		set->setUseTimestamps(true);
		ASSERT_TRUE(Quellmar::QuellmarFile::writeFile(Quellmar::DataList{set.get()}, path));
	}
}

// A user opens a recording saved earlier and chooses "Streaming;Playback" for it: the replay
// shows in the 2D view, and the demo host prints the stream it added.
TEST(PlaybackOpenXvfbGui, AnOpenedRecordingReplaysInThe2DView)
{
	using namespace PlaybackOpenXvfbTests;
	int status = 0;
	runCommand("command -v xvfb-run", status);
	if (status != 0)
		GTEST_SKIP() << "xvfb-run is not installed (scripts/install-deps.sh installs it)";
	QTemporaryDir dir;
	ASSERT_TRUE(dir.isValid());
	const std::string recording = dir.filePath("REC.qlm").toStdString();
	writeRecording(recording);
	const char* keep = std::getenv("QUELLMAR_SCREENSHOT_DIR");
	const std::string png = keep ? std::string(keep) + "/playback-open.png" : dir.filePath("window.png").toStdString();
	const std::string out = runCommand("env ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" QT_QPA_PLATFORM=xcb timeout 180 xvfb-run -a -s '-screen 0 1400x900x24' " +
			Quellmar::Test::buildDir() + "/bin/quellmar gui --open " + recording + " --create 'Streaming;Playback' --screenshot " + png,
		status);
	ASSERT_EQ(status, 0) << out;
	// The replayed stream has no name of its own: it is printed as what it is.
	EXPECT_NE(out.find("added: (unnamed image stream)\n"), std::string::npos) << out;
	QImage picture;
	ASSERT_TRUE(picture.load(QString::fromStdString(png))) << out;
	int plum = 0;
	for (int y = 0; y < picture.height(); ++y)
		for (int x = 0; x < picture.width(); ++x)
		{
			const QColor c = picture.pixelColor(x, y);
			if (std::abs(c.red() - 200) < 20 && std::abs(c.green() - 40) < 20 && std::abs(c.blue() - 160) < 20)
				++plum;
		}
	EXPECT_GT(plum, 2000) << "no replayed frame in the 2D view";

	// a file that is not a recording is refused with the reason
	const std::string bad = runCommand("env ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" QT_QPA_PLATFORM=offscreen timeout 180 " +
			Quellmar::Test::buildDir() + "/bin/quellmar gui --open " + dir.filePath("missing.qlm").toStdString(),
		status);
	EXPECT_EQ(status, 1) << bad;
	EXPECT_NE(bad.find("cannot open '"), std::string::npos) << bad;
}
