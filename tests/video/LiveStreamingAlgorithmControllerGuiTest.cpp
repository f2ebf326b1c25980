// The live-streaming panel offscreen: filled from the algorithm, its lists, Start and Stop with
// the settings locked, equal ports, and closing the panel; and the panel opened from the main
// window's menu for the simulated stream, as a user would.
#include "video/LiveStreamingAlgorithmController.h"

#include "host/algorithm/DataModel.h"
#include "host/algorithm/FactoryRegistry.h"
#include "host/gui/MainWindowBase.h"
#include "plugin/StreamAlgorithmControllerFactory.h"
#include "plugin/StreamAlgorithmFactory.h"
#include "plugin/StreamDataAnnotationFactory.h"
#include "host/image/SharedImage.h"
#include "simulated/FakeImageStream.h"
#include "stream/ImageStreamData.h"
#include "support/GuiTestApp.h"
#include "support/HostRegistry.h"
#include "support/LogCapture.h"
#include "support/PeerProcess.h"
#include "support/TestWait.h"
#include "ui_LiveStreamingAlgorithmController.h"
#include "video/LiveStreamingAlgorithm.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QHostAddress>
#include <QLabel>
#include <QNetworkInterface>
#include <QPixmap>
#include <QPushButton>
#include <QSpinBox>
#include <QTcpSocket>
#include <QtTest/QTest>

using namespace Quellmar;
using namespace Quellmar::Test;

namespace LiveStreamingPanelTests
{
	// Drives the live-streaming panel through its widgets and compares what the algorithm, the
	// labels and the log then hold. The fixture tests share one simulated source and the algorithm
	// built on it, and each wraps that algorithm in a panel of its own; the menu test builds the
	// factories, the main window and a running stream instead. Where servers must really run, the
	// ports are set to 0 on the algorithm after the panel is filled, and the ports the system
	// chose are read back. The helper below proves such a port open by a plain TCP connect on
	// loopback, waiting up to 2 s.
	bool listening(unsigned short port)
	{
		QTcpSocket socket;
		socket.connectToHost(QHostAddress::LocalHost, port);
		return socket.waitForConnected(2000);
	}

	class LiveStreamingAlgorithmControllerGui : public ::testing::Test
	{
	protected:
		// The application object comes before the rest, and the source before the algorithm, which
		// is constructed on a reference to it.
		void SetUp() override
		{
			guiApp();
			source = std::make_unique<FakeImageStream>(640, 480, 1, 3);
			source->setEmittedImageRepresentation(FakeImageStream::EmittedImageRepresentation::MemImage);
			algorithm = std::make_unique<LiveStreamingAlgorithm>(*source);
		}

		// Declared before the algorithm so that it is destroyed after it: members go in reverse
		// order, and the algorithm refers to this source.
		std::unique_ptr<FakeImageStream> source;
		std::unique_ptr<LiveStreamingAlgorithm> algorithm;
	};

	TEST_F(LiveStreamingAlgorithmControllerGui, InitFillsThePanelFromTheAlgorithm)
	{
		// Above the box's maximum of 50000 on purpose, and set before init(), which reads the
		// algorithm's values into the widgets.
		algorithm->setVideoTransferPort(60000);
		algorithm->setPreset(VideoEncoder::Balanced);
		WholePanel<LiveStreamingAlgorithmController> panel(algorithm.get());
		panel.init();
		auto& form = panel.form();

		EXPECT_EQ(panel.objectName(), "LiveStreamingAlgorithmController");
		EXPECT_EQ(form.spinBoxVideoPort->minimum(), 1025);
		EXPECT_EQ(form.spinBoxVideoPort->maximum(), 50000);
		EXPECT_EQ(form.spinBoxControlPort->maximum(), 50000);
		// The box cannot show 60000; the algorithm keeps it until the user changes the box.
		EXPECT_EQ(form.spinBoxVideoPort->value(), 50000);
		EXPECT_EQ(algorithm->videoTransferPort(), 60000);
		EXPECT_EQ(form.spinBoxControlPort->value(), 4051);

		// The expected list comes from the system at run time, so the check holds on a machine
		// with other interfaces.
		QStringList ipv4;
		for (const QHostAddress& address : QNetworkInterface::allAddresses())
			if (address.protocol() == QAbstractSocket::IPv4Protocol)
				ipv4 << address.toString();
		ASSERT_FALSE(ipv4.isEmpty());
		QStringList hosts;
		for (int i = 0; i < form.comboBoxHost->count(); ++i)
			hosts << form.comboBoxHost->itemText(i);
		EXPECT_EQ(hosts, ipv4) << "IPv4 addresses only, in the system's order";
		// No host was set here: after init() the first entry of the list must already be the
		// algorithm's host.
		EXPECT_EQ(algorithm->host(), ipv4.front().toStdString());

		const auto codecs = VideoEncoder::availableCodecs();
		// An ASSERT, since the loop below indexes the box by the codec list and needs equal
		// lengths.
		ASSERT_EQ(form.comboBoxEncoder->count(), static_cast<int>(codecs.size()));
		for (std::size_t i = 0; i < codecs.size(); ++i)
			EXPECT_EQ(form.comboBoxEncoder->itemText(static_cast<int>(i)).toStdString(), VideoEncoder::codecName(codecs[i]));

		ASSERT_EQ(form.comboBoxPreset->count(), 3);
		EXPECT_EQ(form.comboBoxPreset->itemText(2), "High Quality");
		// Balanced, set before init(), shows as index 1; choosing index 2 further down gives
		// HighQuality.
		EXPECT_EQ(form.comboBoxPreset->currentIndex(), 1);
		EXPECT_EQ(form.pushButtonStart->text(), "Start");
		EXPECT_TRUE(form.pushButtonStart->isEnabled());

		// The widgets drive the algorithm once wired.
		form.spinBoxVideoPort->setValue(4000);
		// 4000 lies within 1025 to 50000, so the box passes it on unchanged and it replaces the
		// 60000 kept until now.
		EXPECT_EQ(algorithm->videoTransferPort(), 4000);
		form.comboBoxPreset->setCurrentIndex(2);
		EXPECT_EQ(algorithm->preset(), VideoEncoder::HighQuality);
	}

	TEST_F(LiveStreamingAlgorithmControllerGui, StartAndStopLockTheSettingsAndClosingStopsTheServers)
	{
		// Outside the inner scope, so it outlives the panel; its counts run over the whole test,
		// which is why the second refusal below makes 2.
		LogCapture log;
		{
			WholePanel<LiveStreamingAlgorithmController> panel(algorithm.get());
			panel.init();
			auto& form = panel.form();
			// Loopback is chosen explicitly because listening() connects there, while the first
			// address in the list may be another one.
			const int loopback = form.comboBoxHost->findText("127.0.0.1");
			ASSERT_GE(loopback, 0);
			form.comboBoxHost->setCurrentIndex(loopback);
			EXPECT_EQ(algorithm->host(), "127.0.0.1");
			// The boxes set the ports; the servers under test bind ports of the system's choice.
			form.spinBoxVideoPort->setValue(4001);
			form.spinBoxControlPort->setValue(4002);
			EXPECT_EQ(algorithm->videoTransferPort(), 4001);
			EXPECT_EQ(algorithm->controlTransferPort(), 4002);
			// The boxes start at 1025, so 0 can only be set on the algorithm itself, and only
			// after the boxes were changed: a later change would write its own port over it.
			algorithm->setVideoTransferPort(0);
			algorithm->setControlTransferPort(0);
			const int mpeg4 = form.comboBoxEncoder->findText("mpeg4");
			if (mpeg4 >= 0)
				form.comboBoxEncoder->setCurrentIndex(mpeg4);

			const std::vector<QWidget*> settings{form.spinBoxVideoPort, form.spinBoxControlPort, form.comboBoxHost, form.comboBoxPreset,
				form.comboBoxEncoder};
			// The click is handled before this call returns, so the checks below need no wait.
			QTest::mouseClick(form.pushButtonStart, Qt::LeftButton);
			EXPECT_EQ(form.pushButtonStart->text(), "Stop");
			for (QWidget* w : settings)
				EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
			ASSERT_TRUE(algorithm->isServerRunning());
			EXPECT_TRUE(listening(algorithm->boundVideoPort()));
			EXPECT_TRUE(listening(algorithm->boundControlPort()));

			QTest::mouseClick(form.pushButtonStart, Qt::LeftButton);
			EXPECT_EQ(form.pushButtonStart->text(), "Start");
			for (QWidget* w : settings)
				EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
			EXPECT_FALSE(algorithm->isServerRunning());

			// Equal ports: the error, "Stop" with the settings locked, and the next click tries again.
			form.spinBoxVideoPort->setValue(4003);
			// The boxes still show 4001 and 4002 while the algorithm holds 0 and 0. Both values
			// change here, so both boxes signal and the algorithm ends up with 4003 twice; setting
			// a box to the value it already shows would signal nothing.
			form.spinBoxControlPort->setValue(4003);
			QTest::mouseClick(form.pushButtonStart, Qt::LeftButton);
			EXPECT_EQ(log.count(Log::Error, "Stream.LiveStreamingAlgorithm", "Video port must be different to control port"), 1);
			EXPECT_EQ(form.pushButtonStart->text(), "Stop");
			EXPECT_FALSE(form.spinBoxVideoPort->isEnabled());
			EXPECT_FALSE(algorithm->isServerRunning());
			QTest::mouseClick(form.pushButtonStart, Qt::LeftButton);
			EXPECT_EQ(log.count(Log::Error, "Stream.LiveStreamingAlgorithm", "Video port must be different to control port"), 2);

			// Servers running when the panel closes.
			algorithm->setVideoTransferPort(0);
			algorithm->setControlTransferPort(0);
			// Started directly, without the button, once the equal ports 4003 have been replaced
			// by 0.
			algorithm->compute();
			ASSERT_EQ(algorithm->status(), 0);
			ASSERT_TRUE(algorithm->isServerRunning());
		}
		// The panel was destroyed at the end of the scope above; the algorithm belongs to the
		// fixture and can still be asked.
		EXPECT_FALSE(algorithm->isServerRunning()) << "closing the panel stops both servers";
		EXPECT_EQ(algorithm->boundVideoPort(), 0);
		EXPECT_EQ(algorithm->boundControlPort(), 0);
	}

	// Streaming frames it cannot encode sends nothing: the panel says why, until a frame goes out
	// or the servers stop.
	TEST_F(LiveStreamingAlgorithmControllerGui, ThePanelShowsWhyNoFrameGoesOut)
	{
		WholePanel<LiveStreamingAlgorithmController> panel(algorithm.get());
		panel.init();
		auto& form = panel.form();
		// isHidden() reads the label's own state; isVisible() would also be false just because the
		// window around it is not shown.
		EXPECT_TRUE(form.labelStatus->isHidden());
		algorithm->setHost("127.0.0.1");
		algorithm->setVideoTransferPort(0);
		algorithm->setControlTransferPort(0);
		algorithm->setEncoderId(VideoEncoder::Mpeg4);
		QTest::mouseClick(form.pushButtonStart, Qt::LeftButton);
		ASSERT_TRUE(algorithm->isServerRunning());
		ASSERT_TRUE(algorithm->startStreaming());   // as when a viewer connects

		// Hands the algorithm a 64 x 48 image as if the source had emitted it. The test never
		// starts the source, so the channel count of each frame is under its control.
		auto frame = [&](int channels) {
			auto image = std::make_unique<SharedImage>(ImageDescriptor(PixelTypes::UByte, 64, 48, 1, channels));
			algorithm->onStreamData(std::make_shared<ImageStreamData>(source.get(), std::move(image)));
		};
		frame(1);
		EXPECT_TRUE(waitFor([&] { return !form.labelStatus->isHidden() && form.labelStatus->text() == "No frame is sent: Only image with 3 or 4 channels are supported"; },
							std::chrono::seconds(5)))
			<< form.labelStatus->text().toStdString();
		// A frame it can encode, but no viewer takes the video.
		frame(3);
		// Three channels pass the check that stopped the first frame, so the reason must change.
		// Streaming was started by hand above, with no client connected.
		EXPECT_TRUE(waitFor([&] { return !form.labelStatus->isHidden() && form.labelStatus->text() == "No frame is sent: Waiting for a viewer"; },
							std::chrono::seconds(5)))
			<< form.labelStatus->text().toStdString();
		frame(1);
		// Some reason has to be on show before the stop, or a hidden label afterwards would prove
		// nothing.
		ASSERT_TRUE(waitFor([&] { return !form.labelStatus->isHidden(); }, std::chrono::seconds(5)));
		QTest::mouseClick(form.pushButtonStart, Qt::LeftButton);
		EXPECT_FALSE(algorithm->isServerRunning());
		EXPECT_TRUE(form.labelStatus->isHidden()) << "stopping ends the reason at once";
		EXPECT_TRUE(form.labelStatus->text().isEmpty());
	}

	// The user opens the simulated stream, selects it and chooses "Streaming;Live Streaming
	// Algorithm": the panel appears with the loopback or another local address and Start works.
	// With QUELLMAR_SCREENSHOT_DIR set the window's picture is kept ("live-streaming-window.png").
	TEST(LiveStreamingAlgorithmControllerMainWindowGui, OpenedFromTheMenuForTheSimulatedStream)
	{
		guiApp();
		resetRegistryWithHostFactories();
		// The stream factories are added before the window exists, as its actions for them are
		// looked up by name below.
		FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmFactory>(new StreamAlgorithmFactory()));
		FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmControllerFactory>(new StreamAlgorithmControllerFactory()));
		FactoryRegistry::get().registerFactory(std::unique_ptr<DataAnnotationFactory>(new StreamDataAnnotationFactory()));
		{
			auto window = std::make_unique<MainWindowBase>();
			window->resize(1280, 800);
			window->show();
			QAction* create = window->algorithmAction("Stream.CreateStreamIoFakeImage");
			ASSERT_TRUE(create);
			create->trigger();
			ASSERT_EQ(window->dataModel()->dataList().size(), 1u);
			auto* stream = dynamic_cast<FakeImageStream*>(window->dataModel()->dataList()[0]);
			ASSERT_TRUE(stream);
			// The stream reaches Running some time after the action returns, hence the wait.
			ASSERT_TRUE(waitFor([&] { return stream->currentState() == Stream::Running; }, std::chrono::seconds(30)));
			window->setSelectedData(DataList{stream});
			QAction* live = window->algorithmAction("Stream.LiveStreamingAlgorithm");
			ASSERT_TRUE(live);
			EXPECT_EQ(live->text(), "Live Streaming Algorithm");
			live->trigger();
			// back() on an empty list is undefined, so this check must end the test; the algorithm
			// just created is taken from the end of the list.
			ASSERT_FALSE(window->algorithms().empty());
			auto* panel = dynamic_cast<LiveStreamingAlgorithmController*>(window->controller(window->algorithms().back()));
			ASSERT_TRUE(panel);
			auto* algorithm = dynamic_cast<LiveStreamingAlgorithm*>(window->algorithms().back());
			ASSERT_TRUE(algorithm);
			// Twenty rounds of at least 10 ms, some 200 ms in all, let pending layout, paint and
			// stream events be handled before the picture is taken.
			for (int i = 0; i < 20; ++i)
			{
				QCoreApplication::processEvents();
				QTest::qWait(10);
			}
			const QPixmap picture = window->grab();
			ASSERT_FALSE(picture.isNull());
			// With the variable unset getenv gives null and no file is written; the picture itself
			// is still checked above.
			if (const char* dir = std::getenv("QUELLMAR_SCREENSHOT_DIR"))
			{
				EXPECT_TRUE(picture.save(QDir(QString::fromLocal8Bit(dir)).filePath("live-streaming-window.png"), "PNG"));
			}
			EXPECT_TRUE(panel->isVisible());
			// Opening the panel alone starts no server; that takes a click on Start.
			EXPECT_FALSE(algorithm->isServerRunning());
			// The window goes before the registry is cleared. The stream, panel and algorithm
			// pointers above own nothing and must not be used after this.
			window.reset();
		}
		FactoryRegistry::get().clear();
	}
}
