// Opening cameras and video files from the main window's menu: the backend, camera and format
// choosers (answered as a user would, through the dialog on screen), the file dialog, the stream
// in the data model and the recent-file list, and every way the open ends early.
#include "CameraTestSupport.h"
#include "VideoFileTestSupport.h"

#include "host/algorithm/AlgorithmFactory.h"
#include "host/algorithm/DataModel.h"
#include "host/algorithm/FactoryRegistry.h"
#include "host/capture/CaptureFake.h"
#include "host/core/Properties.h"
#include "host/core/QtHelpers.h"
#include "host/gui/MainWindowBase.h"
#include "plugin/StreamAlgorithmControllerFactory.h"
#include "plugin/StreamAlgorithmFactory.h"
#include "support/GuiTestApp.h"
#include "support/LogCapture.h"
#include "support/TestWait.h"
#include "video/StreamIoController.h"
#include "video/VideoCameraStream.h"
#include "video/VideoFileStream.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace Quellmar;
using namespace std::chrono_literals;
using Quellmar::CameraTest::fakeDevice;
using Quellmar::CameraTest::format;
using Quellmar::Test::LogCapture;

namespace StreamIoControllerGuiTests
{
	// The controller's own log category. Errors of a failed open are counted under the algorithm's
	// category, "Stream.VideoStreamIoAlgorithm", instead.
	const char* const kCategory = "Stream.StreamIoController";

	/// What a chooser showed.
	struct SeenChooser
	{
		std::string title;
		std::vector<std::string> items;
		// Stays -1 when the dialog holds no combo box. Otherwise it is the entry preselected
		// before the answer was given.
		int currentIndex = -1;
		QSize minimumSize;
		Qt::WindowFlags flags;
		// True only when the first push button found in the dialog reads exactly "Ok".
		bool hasOk = false;
	};

	/// Answers the modal choosers as they appear: each answer is a position to pick and press
	/// "Ok" for, or -1 to close the dialog without it.
	class ChooserAnswerer
	{
	public:
		// Must exist before the menu entry is triggered. Polling by timer lets the answer come
		// from within whichever event loop is running, a modal dialog's own included.
		explicit ChooserAnswerer(std::vector<int> answers, std::string pictureName = std::string())
			: m_answers(std::move(answers))
			, m_pictureName(std::move(pictureName))
		{
			// The slot captures this, which is sound because the timer is a member and ends with
			// the object. The QTimer also makes the class impossible to copy or move.
			QObject::connect(&m_timer, &QTimer::timeout, [this]() { poll(); });
			m_timer.start(10);
		}

		const std::vector<SeenChooser>& seen() const { return m_seen; }

	private:
		void poll()
		{
			for (QWidget* widget : QApplication::topLevelWidgets())
			{
				auto* dialog = qobject_cast<QDialog*>(widget);
				// Marked on the dialog itself: the next chooser may live at the same address.
				if (!dialog || !dialog->isVisible() || !dialog->isModal() || dialog->property("answered").toBool())
					continue;
				// Set before anything else is done with the dialog, so a later poll that still
				// finds it visible neither records nor answers it twice.
				dialog->setProperty("answered", true);
				SeenChooser seen;
				seen.title = dialog->windowTitle().toStdString();
				seen.minimumSize = dialog->minimumSize();
				seen.flags = dialog->windowFlags();
				// Both lookups yield null when the dialog has no such child, which is why each use
				// below checks the pointer first.
				auto* combo = dialog->findChild<QComboBox*>();
				auto* ok = dialog->findChild<QPushButton*>();
				seen.hasOk = ok && ok->text() == "Ok";
				if (combo)
				{
					seen.currentIndex = combo->currentIndex();
					for (int i = 0; i < combo->count(); ++i)
						seen.items.push_back(combo->itemText(i).toStdString());
				}
				// Only the first chooser is pictured: m_seen is still empty here and is filled a
				// few lines further down.
				if (!m_pictureName.empty() && m_seen.empty())
				{
					dialog->adjustSize();
					dialog->grab().save(QString::fromStdString(VideoFileTest::testVideoPath(m_pictureName)));
				}
				// Recorded before the answer is given, so a test waiting on seen() also counts a
				// dialog that is about to be rejected.
				m_seen.push_back(seen);
				// With the answers {2, 1} the first chooser gets 2, the second 1 and a third would
				// get -1. An unexpected dialog is therefore closed and recorded rather than left
				// to block the test.
				const int answer = m_next < m_answers.size() ? m_answers[m_next++] : -1;
				if (answer >= 0 && combo && ok)
				{
					// The entry has to be current before the click, since the click ends the
					// dialog with whatever is selected at that moment.
					combo->setCurrentIndex(answer);
					ok->click();
				}
				else
					dialog->reject();
			}
		}

		std::vector<int> m_answers;
		std::size_t m_next = 0;
		std::string m_pictureName;
		std::vector<SeenChooser> m_seen;
		// Declared last and so destroyed first: no timeout can reach poll() once the vectors above
		// are gone.
		QTimer m_timer;
	};

	// Runs a real main window with just the two stream factories registered. The tests add fake
	// cameras or answer the file dialog, then trigger the menu entry through choose().
	class StreamIoControllerGui : public Quellmar::CameraTest::CameraTestBase
	{
	protected:
		void SetUp() override
		{
			CameraTestBase::SetUp();
			// Qt needs its application object before the first widget is built, so this comes
			// ahead of the window.
			Quellmar::Test::guiApp();
			// The registry is shared by the whole process, so entries left by earlier tests are
			// dropped before the two factories go in.
			FactoryRegistry::get().clear();
			FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmFactory>(new StreamAlgorithmFactory()));
			FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmControllerFactory>(new StreamAlgorithmControllerFactory()));
			window = std::make_unique<MainWindowBase>();
			window->resize(1000, 700);
			window->show();
		}

		void TearDown() override
		{
			// The answerers installed by the tests capture locals of the test body by reference,
			// and those are already gone when TearDown runs.
			QtHelpers::setFileDialogAnswerer(nullptr);
			// The window goes first, then the events still queued are delivered, and only then is
			// the registry emptied, so no controller outlives the factories while it is being
			// closed.
			window.reset();
			QCoreApplication::processEvents();
			FactoryRegistry::get().clear();
			CameraTestBase::TearDown();
		}

		/// Chooses the menu entry; the window then runs the controller (queued). The controller,
		/// checked to be the open-a-stream controller, or null.
		StreamIoController* choose(const std::string& menuPath)
		{
			// The path is the full menu path with its parts joined by semicolons, such as
			// "IO;Streaming;Video File Stream". An unknown path gives null, which the tests assert
			// against.
			const AlgorithmFactory::Descriptor* d = FactoryRegistry::get().algorithmDescriptor(menuPath, false);
			if (!d)
				return nullptr;
			QAction* action = window->algorithmAction(d->id);
			if (!action)
				return nullptr;
			action->trigger();
			// The algorithm has to be there as soon as the trigger returns, and be the only one.
			// Calling this while an earlier algorithm is still open therefore gives null.
			if (window->algorithms().size() != 1)
				return nullptr;
			return dynamic_cast<StreamIoController*>(window->controller(window->algorithms().back()));
		}

		// True says only that the algorithm is gone. It closes after a failed open as well as
		// after a successful one, so callers must also check the streams or the log.
		bool waitForAlgorithmClosed() { return Quellmar::Test::waitFor([this] { return window->algorithms().empty(); }, 30s); }

		/// The streams in the data model.
		std::vector<Stream*> streams() const
		{
			// The pointers are borrowed from the data model and must not be used after the window
			// is reset.
			std::vector<Stream*> result;
			for (Data* data : window->dataModel()->dataList())
				if (auto* stream = dynamic_cast<Stream*>(data))
					result.push_back(stream);
			return result;
		}

		std::unique_ptr<MainWindowBase> window;
	};
}

using namespace StreamIoControllerGuiTests;

TEST_F(StreamIoControllerGui, OneCameraWithOneFormatOpensWithoutAnyDialog)
{
	CaptureFake::addDevice(fakeDevice("single-cam", {format(320, 240, 30, "MJPG")}, 30.0, "Single Camera"));
	LogCapture log;
	// No dialog is expected. One that did appear would be closed by the default answer and show up
	// in seen().
	ChooserAnswerer answerer({});
	ASSERT_NE(choose("IO;Streaming;Video Camera Stream"), nullptr);
	ASSERT_TRUE(waitForAlgorithmClosed());
	EXPECT_TRUE(answerer.seen().empty());
	EXPECT_EQ(log.count(Log::Info, kCategory, "Available backends: OpenPNP "), 1);
	EXPECT_EQ(log.count(Log::Info, kCategory, "Using backend: OpenPNP"), 1);

	const std::vector<Stream*> added = streams();
	ASSERT_EQ(added.size(), 1u);
	auto* camera = dynamic_cast<VideoCameraStream*>(added[0]);
	ASSERT_NE(camera, nullptr);
	EXPECT_EQ(camera->currentState(), Stream::Running);
	EXPECT_EQ(camera->format().width, 320u);
	EXPECT_EQ(camera->format().codec, "MJPG");

	ASSERT_EQ(window->recentFiles().size(), 1u);
	const MainWindowBase::RecentFile& recent = window->recentFiles()[0];
	// A camera has no file path, so the entry carries the stream's display name here, and the
	// device is found through the config.
	EXPECT_EQ(recent.path, "Video Camera Stream");
	EXPECT_EQ(recent.id, "Stream.VideoStreamIoDevice");
	EXPECT_EQ(recent.config.name(), "Config");
	std::string devicePath;
	// Starts at a value the check below rejects, so a missing "mode" cannot pass for 1.
	int mode = -1;
	EXPECT_TRUE(recent.config.param("devicePath", devicePath));
	EXPECT_EQ(devicePath, "single-cam");
	EXPECT_TRUE(recent.config.param("mode", mode));
	EXPECT_EQ(mode, 1);
	// Waits for the stream to finish closing while the window and its data model still exist.
	ASSERT_TRUE(camera->closeAsync().get());
}

TEST_F(StreamIoControllerGui, NoCameraLogsTheBackendsAndOpensNothing)
{
	// An attached camera would be listed beside the fakes and take away the case under test.
	if (Quellmar::CameraTest::realCamerasPresent())
		GTEST_SKIP() << "A camera is attached";
	LogCapture log;
	ChooserAnswerer answerer({});
	ASSERT_NE(choose("IO;Streaming;Video Camera Stream"), nullptr);
	// Waits for the log line and not for the algorithm to close, because without a camera the
	// algorithm stays open, as checked below.
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return log.contains("No cameras found on 1 registered backends."); }, 30s));
	EXPECT_EQ(log.count(Log::Info, kCategory, "Available backends: OpenPNP "), 1);
	EXPECT_EQ(log.count(Log::Info, kCategory, "No cameras found on 1 registered backends."), 1);
	EXPECT_TRUE(answerer.seen().empty());
	EXPECT_EQ(window->algorithms().size(), 1u);
	EXPECT_TRUE(streams().empty());
	EXPECT_TRUE(window->recentFiles().empty());
}

TEST_F(StreamIoControllerGui, CameraAndFormatAreChosenInTurn)
{
	// The three ids differ in shape on purpose: a device interface path, a plain word and a bus
	// position. The chooser's labels depend on that shape.
	CaptureFake::addDevice(fakeDevice("\\\\?\\usb#vid_046d&pid_0825&mi_00#6&2b1a1b2&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}",
		{format(640, 480, 30)}, 30.0, "Interface Camera"));
	CaptureFake::addDevice(fakeDevice("plain-id", {format(640, 480, 30)}, 30.0, "Plain Camera"));
	CaptureFake::addDevice(fakeDevice("usb-0000:00:14.0-1.2",
		{format(640, 480, 30), format(1920, 1080, 30), format(1920, 1080, 60, "MJPG")}, 30.0, "Bus Camera"));

	// Picks the third camera, "Bus Camera", and then the second entry of its sorted format list,
	// which is 1920x1080 at 30 fps.
	ChooserAnswerer answerer({2, 1}, "chooser-camera.png");
	ASSERT_NE(choose("IO;Streaming;Video Camera Stream"), nullptr);
	ASSERT_TRUE(waitForAlgorithmClosed());
	ASSERT_EQ(answerer.seen().size(), 2u);

	const SeenChooser& cameraChooser = answerer.seen()[0];
	EXPECT_EQ(cameraChooser.title, "Choose camera");
	// The interface path contributes "2b1a1b2", the second piece of "6&2b1a1b2&0&0000", and the
	// bus id the "1.2" after its last dash. "plain-id" adds nothing although it has a dash too.
	EXPECT_EQ(cameraChooser.items, (std::vector<std::string>{"Interface Camera 2b1a1b2", "Plain Camera", "Bus Camera 1.2"}));
	EXPECT_EQ(cameraChooser.currentIndex, 0);
	EXPECT_TRUE(cameraChooser.hasOk);
	EXPECT_GE(cameraChooser.minimumSize.width(), 320);
	EXPECT_GE(cameraChooser.minimumSize.height(), 120);
	EXPECT_TRUE(cameraChooser.flags.testFlag(Qt::WindowTitleHint));
	EXPECT_TRUE(cameraChooser.flags.testFlag(Qt::WindowSystemMenuHint));

	const SeenChooser& formatChooser = answerer.seen()[1];
	EXPECT_EQ(formatChooser.title, "Choose resolution");
	// The list is ordered with the larger picture first and, at equal size, the higher rate first,
	// so an index here is not an index into the device's own formats.
	EXPECT_EQ(formatChooser.items,
		(std::vector<std::string>{"1920x1080 @ 60 fps MJPG", "1920x1080 @ 30 fps YUY2", "640x480 @ 30 fps YUY2"}));

	const std::vector<Stream*> added = streams();
	ASSERT_EQ(added.size(), 1u);
	auto* camera = dynamic_cast<VideoCameraStream*>(added[0]);
	ASSERT_NE(camera, nullptr);
	EXPECT_EQ(camera->device().name, "Bus Camera");
	// The rate tells the chosen format from the other 1920x1080 one, which runs at 60.
	EXPECT_EQ(camera->format().fps, 30.0);
	EXPECT_EQ(camera->format().width, 1920u);
	EXPECT_EQ(camera->currentState(), Stream::Running);
	ASSERT_TRUE(camera->closeAsync().get());
}

TEST_F(StreamIoControllerGui, ClosingTheCameraChooserEndsTheOpenAndKeepsTheAlgorithm)
{
	// Two formats each, so a format chooser would follow if the open went on after the camera
	// chooser was closed.
	CaptureFake::addDevice(fakeDevice("cam-a", {format(640, 480, 30), format(320, 240, 30)}, 30.0, "Camera A"));
	CaptureFake::addDevice(fakeDevice("cam-b", {format(640, 480, 30), format(320, 240, 30)}, 30.0, "Camera B"));
	LogCapture log;
	ChooserAnswerer answerer({-1});
	ASSERT_NE(choose("IO;Streaming;Video Camera Stream"), nullptr);
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return answerer.seen().size() == 1u; }, 30s));
	// The open ends without configuring or computing: nothing is logged by the algorithm.
	EXPECT_FALSE(Quellmar::Test::waitFor([&] { return window->algorithms().empty(); }, 300ms));
	EXPECT_EQ(log.count(Log::Error, "Stream.VideoStreamIoAlgorithm", "Could not open video stream"), 0);
	EXPECT_TRUE(streams().empty());
	EXPECT_EQ(window->algorithms().size(), 1u);
	// Nothing else closes the algorithm after this kind of cancel, so the test does it and waits
	// for the result.
	window->closeAlgorithm(window->algorithms().back());
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return window->algorithms().empty(); }, 30s));
}

TEST_F(StreamIoControllerGui, ClosingTheFormatChooserOpensWithNoFormatWhichFailsAndClosesTheAlgorithm)
{
	CaptureFake::addDevice(fakeDevice("cam-a", {format(640, 480, 30), format(320, 240, 30)}, 30.0, "Camera A"));
	CaptureFake::addDevice(fakeDevice("cam-b", {format(640, 480, 30), format(320, 240, 30)}, 30.0, "Camera B"));
	LogCapture log;
	// Picks "Camera B" and then closes the format chooser. Unlike closing the camera chooser, this
	// does not stop the open.
	ChooserAnswerer answerer({1, -1});
	ASSERT_NE(choose("IO;Streaming;Video Camera Stream"), nullptr);
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return answerer.seen().size() == 2u; }, 30s));
	// -1 is passed on: the camera gets no format, the compute fails and the algorithm is closed.
	ASSERT_TRUE(waitForAlgorithmClosed());
	EXPECT_EQ(log.count(Log::Error, "Stream.VideoStreamIoAlgorithm", "Could not open video stream"), 1) << log.dump();
	EXPECT_TRUE(streams().empty());
}

TEST_F(StreamIoControllerGui, FileDialogAsksWithTheVideoFilter)
{
	std::vector<QtHelpers::FileDialogRequest> requests;
	QtHelpers::setFileDialogAnswerer([&requests](const QtHelpers::FileDialogRequest& request) {
		requests.push_back(request);
		// An empty string stands for a cancelled dialog.
		return QString();
	});
	StreamIoController* controller = choose("IO;Streaming;Video File Stream");
	ASSERT_NE(controller, nullptr);
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return !requests.empty(); }, 30s));
	// A reference into the vector: the button click further down appends a second request and may
	// move the elements, so it must not be used after that.
	const QtHelpers::FileDialogRequest& request = requests[0];
	EXPECT_FALSE(request.save);
	EXPECT_EQ(request.filter.toStdString(), "Video File Stream (*.avi *.mkv *.mov *.mp4 *.wmv *.ogv *.gif);;All files (*)");
	EXPECT_EQ(request.settingsKey.toStdString(), "IoController/Video File Stream/openFile");
	EXPECT_EQ(request.caption.toStdString(), "Load data");
	EXPECT_EQ(request.parent, window.get());
	// Cancelled: the controller and its algorithm stay, nothing is loaded.
	QCoreApplication::processEvents();
	EXPECT_EQ(window->algorithms().size(), 1u);
	EXPECT_TRUE(streams().empty());
	EXPECT_TRUE(window->recentFiles().empty());
	// The panel's button asks again.
	EXPECT_FALSE(controller->locationEdit()->isVisibleTo(controller));
	controller->runButton()->click();
	EXPECT_EQ(requests.size(), 2u);
}

TEST_F(StreamIoControllerGui, ChosenFileIsOpenedAndRemembered)
{
	const std::string path = VideoFileTest::videoFile({"testsrc2_320x240_25_50.avi", "testsrc2=s=320x240:r=25", 50, VideoFileTest::mpeg4()});
	ASSERT_FALSE(path.empty());
	QtHelpers::setFileDialogAnswerer([&path](const QtHelpers::FileDialogRequest&) { return QString::fromStdString(path); });
	ASSERT_NE(choose("IO;Streaming;Video File Stream"), nullptr);
	ASSERT_TRUE(waitForAlgorithmClosed());

	const std::vector<Stream*> added = streams();
	ASSERT_EQ(added.size(), 1u);
	auto* file = dynamic_cast<VideoFileStream*>(added[0]);
	ASSERT_NE(file, nullptr);
	EXPECT_EQ(file->filename(), path);
	// The stream is named after the file, without directory and extension.
	EXPECT_EQ(file->name(), "testsrc2_320x240_25_50");
	EXPECT_EQ(file->currentState(), Stream::Running);

	ASSERT_EQ(window->recentFiles().size(), 1u);
	const MainWindowBase::RecentFile& recent = window->recentFiles()[0];
	// Here the entry's path is the file itself, unlike a camera's, which carries the display name.
	EXPECT_EQ(recent.path, path);
	EXPECT_EQ(recent.id, "Stream.VideoStreamIoFile");
	EXPECT_EQ(recent.config.name(), "Config");
	std::string filename;
	EXPECT_TRUE(recent.config.param("filename", filename));
	EXPECT_EQ(filename, path);
	ASSERT_TRUE(file->closeAsync().get());
}

TEST_F(StreamIoControllerGui, UnopenableFileClosesTheAlgorithm)
{
	const std::string path = VideoFileTest::testVideoPath("not-a-video.mp4");
	{
		// The block closes the file before the open starts, so the text is on disk when the stream
		// reads it.
		FILE* f = std::fopen(path.c_str(), "wb");
		ASSERT_NE(f, nullptr);
		std::fputs("this is no video", f);
		std::fclose(f);
	}
	QtHelpers::setFileDialogAnswerer([&path](const QtHelpers::FileDialogRequest&) { return QString::fromStdString(path); });
	LogCapture log;
	ASSERT_NE(choose("IO;Streaming;Video File Stream"), nullptr);
	ASSERT_TRUE(waitForAlgorithmClosed());
	EXPECT_EQ(log.count(Log::Error, "Stream.VideoStreamIoAlgorithm", "Could not open video stream"), 1);
	EXPECT_TRUE(streams().empty());
	// A file that failed to open is not remembered.
	EXPECT_TRUE(window->recentFiles().empty());
}
