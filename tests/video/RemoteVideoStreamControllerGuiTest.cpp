// The remote video panel offscreen: which selections it takes, the four button states of a
// connection made and ended through it, a stream that stops by itself, the statistics labels,
// the hardware-decoding choice shown as it is, and a selection change.
#include "QueuedStartHold.h"
#include "RemoteVideoTestSupport.h"

#include "simulated/FakeImageStream.h"
#include "support/GuiTestApp.h"
#include "support/LogCapture.h"
#include "ui_RemoteVideoStreamController.h"
#include "video/RemoteVideoStreamController.h"
#include "video/VideoCameraStreamPropertiesInspector.h"
#include "video/VideoCameraStreamPropertiesInspectorController.h"
#include "host/gui/PropertiesWidget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <QCheckBox>
#include <QDir>
#include <QGroupBox>
#include <QRegularExpression>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

using namespace Quellmar;
using namespace Quellmar::Test;
using namespace Quellmar::RemoteVideoTest;

namespace RemoteVideoPanelTests
{
	// One fieldsEnabled flag stands for four inputs (host, both ports and the hardware check box),
	// because the panel locks and unlocks them together.
	struct ButtonState
	{
		QString text;
		bool buttonEnabled;
		bool fieldsEnabled;
	};

	// The host field is the reference and the other three inputs are expected to match it. A
	// mismatch is reported without ending the test, and the returned flag is then the host
	// field's.
	ButtonState buttonState(RemoteVideoStreamController& panel)
	{
		auto* ui = panel.form();
		const bool fields = ui->lineEditHost->isEnabled();
		EXPECT_EQ(ui->spinBoxVideoPort->isEnabled(), fields);
		EXPECT_EQ(ui->spinBoxControlPort->isEnabled(), fields);
		EXPECT_EQ(ui->checkBoxUseHardwareAcceleration->isEnabled(), fields);
		return {ui->pushButtonStart->text(), ui->pushButtonStart->isEnabled(), fields};
	}

	// The expected text is added to the two flag checks because a failure is reported at these
	// lines, not at the calling test's, and the text tells which step failed.
	void expectState(RemoteVideoStreamController& panel, const char* text, bool buttonEnabled, bool fieldsEnabled)
	{
		const ButtonState s = buttonState(panel);
		EXPECT_EQ(s.text.toStdString(), text);
		EXPECT_EQ(s.buttonEnabled, buttonEnabled) << text;
		EXPECT_EQ(s.fieldsEnabled, fieldsEnabled) << text;
	}
}

using namespace RemoteVideoPanelTests;

TEST(RemoteVideoStreamControllerGui, TakesExactlyOneRemoteStream)
{
	// Qt needs an application object before the first widget is constructed, so this comes first
	// in each test that builds a panel.
	guiApp();
	RemoteVideoStream a, b;
	FakeImageStream other(16, 16, 1, 1);
	DataController* out = nullptr;
	EXPECT_FALSE(RemoteVideoStreamController::createCompatible(DataList(), &out));
	EXPECT_FALSE(RemoteVideoStreamController::createCompatible(DataList({&other}), &out));
	EXPECT_FALSE(RemoteVideoStreamController::createCompatible(DataList({&a, &b}), &out));
	EXPECT_FALSE(RemoteVideoStreamController::createCompatible(DataList({&a, &other}), &out));
	// A refusal leaves the output pointer untouched: it is still null after four of them.
	EXPECT_EQ(out, nullptr);
	// A null output pointer is allowed for a caller who only wants the yes or no.
	EXPECT_TRUE(RemoteVideoStreamController::createCompatible(DataList({&a}), nullptr));
	ASSERT_TRUE(RemoteVideoStreamController::createCompatible(DataList({&a}), &out));
	ASSERT_TRUE(out);
	auto* panel = dynamic_cast<RemoteVideoStreamController*>(out);
	ASSERT_TRUE(panel);
	EXPECT_EQ(panel->stream(), &a);
	// The caller owns the controller it gets. It is deleted here, while the stream it refers to
	// still exists.
	delete out;
}

TEST(RemoteVideoStreamControllerGui, LabelsAndTheHardwareChoiceAsTheyAre)
{
	guiApp();
	// The rate is cut to a whole number, not rounded: 29.97 gives "29". A rate below one, such as
	// 0.9, shows dashes instead of "0".
	EXPECT_EQ(RemoteVideoStreamController::fpsText(29.97).toStdString(), "29");
	EXPECT_EQ(RemoteVideoStreamController::fpsText(0.9).toStdString(), "---");
	EXPECT_EQ(RemoteVideoStreamController::bytesPerSecondText(0).toStdString(), "---");
	EXPECT_EQ(RemoteVideoStreamController::bytesPerSecondText(2048).toStdString(), "2.0 KiB/s");

	RemoteVideoStream stream;
	// The opposite of the stream's default, which is on, so a panel that wrote its own choice into
	// the stream while opening would be noticed below.
	stream.setUseHardwareAcceleration(false);
	LogCapture log;
	RemoteVideoStreamController panel(&stream);
	panel.init();
	EXPECT_FALSE(panel.form()->checkBoxUseHardwareAcceleration->isChecked());
	EXPECT_FALSE(stream.useHardwareAcceleration()) << "opening the panel changes nothing";
	EXPECT_TRUE(log.entries().empty()) << log.dump();
	// Called directly on a stream that never connected: its rates are zero, so both labels show
	// dashes.
	panel.updateStats();
	EXPECT_EQ(panel.form()->labelFPS->text().toStdString(), "---");
	EXPECT_EQ(panel.form()->labelBytesPerSecond->text().toStdString(), "---");
	EXPECT_EQ(panel.form()->lineEditHost->text().toStdString(), "127.0.0.1");
	EXPECT_EQ(panel.form()->spinBoxVideoPort->value(), 3888);
	EXPECT_EQ(panel.form()->spinBoxControlPort->value(), 4051);
	// The same limits that tryConnect enforces, so the spin box cannot hold a port that the stream
	// would refuse as out of range.
	EXPECT_EQ(panel.form()->spinBoxVideoPort->minimum(), 1025);
	EXPECT_EQ(panel.form()->spinBoxVideoPort->maximum(), 50000);

	// The user's click switches it on, with the warning.
	panel.form()->checkBoxUseHardwareAcceleration->click();
	EXPECT_TRUE(stream.useHardwareAcceleration());
	EXPECT_EQ(log.count(Log::Warning, "Stream.RemoteVideoStreamController",
				  "Current build does NOT support CUDA based color conversion! HW Decoding might be slower than the CPU based one."),
		1);
}

TEST(RemoteVideoStreamControllerGui, ButtonStatesOfAConnectionAndOfAServerThatVanishes)
{
	guiApp();
	FakeServer server;
	RemoteVideoStream stream;
	ASSERT_TRUE(stream.openAsync().get());
	RemoteVideoStreamController panel(&stream);
	panel.init();
	expectState(panel, "Start", true, true);
	panel.form()->spinBoxVideoPort->setValue(server.videoPort);
	panel.form()->spinBoxControlPort->setValue(server.controlPort);

	panel.form()->pushButtonStart->click();
	// Checked right after the click with no wait between: the button and fields must be locked
	// before the click returns, so that a second click cannot start another attempt.
	expectState(panel, "Connecting ...", false, false);
	// The button is disabled only while connecting or aborting, so its being enabled again marks
	// the end of the attempt, good or bad. The state check after it tells which.
	ASSERT_TRUE(waitFor([&] { return panel.form()->pushButtonStart->isEnabled(); }, 15s));
	expectState(panel, "Stop", true, false);
	// The panel can show "Stop" while the stream is still Starting, and a close is refused in that
	// state, so Running is awaited before the next click.
	ASSERT_TRUE(waitFor([&] { return stream.currentState() == Stream::Running; }, 5s));

	panel.form()->pushButtonStart->click();
	expectState(panel, "aborting ...", false, false);
	ASSERT_TRUE(waitFor([&] { return panel.form()->pushButtonStart->isEnabled(); }, 15s));
	expectState(panel, "Start", true, true);
	// A stop through the panel closes the stream completely, so the next click has to connect from
	// Closed. A vanished server, further down, leaves it Open instead.
	EXPECT_EQ(stream.currentState(), Stream::Closed);

	// Again, and the server goes away: the panel follows the stream back to "Start".
	panel.form()->pushButtonStart->click();
	ASSERT_TRUE(waitFor([&] { return panel.form()->pushButtonStart->isEnabled(); }, 15s));
	expectState(panel, "Stop", true, false);
	ASSERT_TRUE(waitFor([&] { return stream.currentState() == Stream::Running; }, 5s));
	// Only the video server goes; the control server stays up.
	server.video.reset();
	// The text is awaited here because the button is already enabled while it shows "Stop", so
	// waiting for that would return at once.
	ASSERT_TRUE(waitFor([&] { return panel.form()->pushButtonStart->text() == "Start"; }, 10s));
	expectState(panel, "Start", true, true);
	// The panel turns back as the stop begins; the stream's stop ends on its own thread.
	EXPECT_TRUE(waitFor([&] { return stream.currentState() == Stream::Open; }, 10s)) << stream.currentState();

	// Failing to connect returns to "Start".
	panel.form()->spinBoxVideoPort->setValue(server.controlPort);
	// Both port fields now hold the control port, a pair that the stream's port check refuses
	// although a server still listens there.
	panel.form()->pushButtonStart->click();
	ASSERT_TRUE(waitFor([&] { return panel.form()->pushButtonStart->isEnabled(); }, 15s));
	expectState(panel, "Start", true, true);
	ASSERT_TRUE(stream.closeAsync().get());
}

// "Stop" clicked while the stream's start is still queued (held on its worker): the stream refuses
// the close, the panel says so and keeps showing "Stop" with the fields locked, as the stream goes
// on to run; it does not show "Start" for a stream that runs.
TEST(RemoteVideoStreamControllerGui, ACloseTheStreamRefusesLeavesThePanelAsTheStreamIs)
{
	guiApp();
	// Declared before the stream and the panel, so it is destroyed after both.
	Quellmar::Test::QueuedStartHold held;
	auto streamOnHeap = std::make_unique<RemoteVideoStream>();
	RemoteVideoStream& stream = *streamOnHeap;
	ASSERT_TRUE(held.openHeld(stream));
	RemoteVideoStreamController panel(&stream);
	panel.init();
	// The start is asked of the stream itself, not through the panel, and needs no server. The
	// future is kept because its result can only be read after the release.
	std::shared_future<bool> started = stream.startAsync();
	ASSERT_TRUE(waitFor([&] { return panel.form()->pushButtonStart->text() == "Stop"; }, 10s));
	LogCapture log;
	panel.form()->pushButtonStart->click();
	ASSERT_TRUE(waitFor([&] { return panel.form()->pushButtonStart->isEnabled(); }, 15s));
	// The state named in the message shows that the start was still pending when the close was
	// refused.
	EXPECT_EQ(log.count(Log::Error, "Stream.RemoteVideoStreamController", "The remote video stream could not be closed; it is Starting"), 1)
		<< log.dump();
	expectState(panel, "Stop", true, false);
	// The held worker has to go on before the future is read; the other way round, get() would
	// wait for a start that cannot run.
	held.release();
	ASSERT_TRUE(started.get());
	EXPECT_EQ(stream.currentState(), Stream::Running);
	expectState(panel, "Stop", true, false);
	// Closed behind the panel's back: it has to return to "Start" by following the stream, without
	// a click.
	ASSERT_TRUE(stream.closeAsync().get());
	ASSERT_TRUE(waitFor([&] { return panel.form()->pushButtonStart->text() == "Start"; }, 10s));
}

TEST(RemoteVideoStreamControllerGui, ASelectionChangeRefreshesTheFields)
{
	guiApp();
	FakeServer server;
	RemoteVideoStream connected, fresh;
	ASSERT_TRUE(connected.openAsync().get());
	ASSERT_TRUE(connected.tryConnect("127.0.0.1", server.videoPort, server.controlPort));
	ASSERT_TRUE(waitFor([&] { return connected.currentState() == Stream::Running; }, 5s));
	FakeImageStream other(16, 16, 1, 1);

	RemoteVideoStreamController panel(&fresh);
	panel.init();
	EXPECT_EQ(panel.form()->spinBoxVideoPort->value(), 3888);
	// A selection without a remote stream leaves the panel on the one it has.
	panel.onSelectedDataChanged(DataList({&other}));
	EXPECT_EQ(panel.stream(), &fresh);
	// Unlike createCompatible, which refuses a mixed selection, a selection change picks the
	// remote stream out from among other data.
	panel.onSelectedDataChanged(DataList({&other, &connected}));
	EXPECT_EQ(panel.stream(), &connected);
	EXPECT_EQ(panel.form()->spinBoxVideoPort->value(), server.videoPort);
	EXPECT_EQ(panel.form()->spinBoxControlPort->value(), server.controlPort);
	// The stream was running before the panel turned to it, so the button must come from its
	// present state, not from a change the panel saw.
	expectState(panel, "Stop", true, false);
	ASSERT_TRUE(connected.closeAsync().get());
	// The panel now follows the new stream's changes too, not just its values at the switch.
	ASSERT_TRUE(waitFor([&] { return panel.form()->pushButtonStart->text() == "Start"; }, 10s));
}

// The camera settings dialog of a remote camera serving the simulated stream: its title names
// the camera (a remote camera has no device name: the stream's own) and every setting reads in
// words. With QUELLMAR_SCREENSHOT_DIR set the dialog's picture is kept there
// ("camera-settings.png").
TEST(RemoteVideoStreamControllerGui, TheCameraSettingsOfARemoteCameraReadInWords)
{
	guiApp();
	auto source = std::make_unique<FakeImageStream>(320, 240, 1, 3);
	source->setEmittedImageRepresentation(FakeImageStream::EmittedImageRepresentation::MemImage);
	ASSERT_TRUE(source->openAsync().get());
	ASSERT_TRUE(source->startAsync().get());
	// The server streams from the source it is given, so the source must outlive it; the end of
	// the test takes them down in that order.
	auto server = std::make_unique<StreamingServer>(*source);
	auto stream = std::make_unique<RemoteVideoStream>();
	ASSERT_TRUE(stream->openAsync().get());
	FrameRecorder frames(*stream);
	ASSERT_TRUE(stream->tryConnect("127.0.0.1", server->videoPort, server->controlPort));
	ASSERT_TRUE(frames.waitForCount(1));
	{
		// The inspector gets a bare pointer to the stream, so the enclosing block ends it and the
		// dialog before the stream is closed.
		VideoCameraStreamPropertiesInspector inspector(stream.get());
		WholePanel<VideoCameraStreamPropertiesInspectorController> dialog(&inspector);
		EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Camera Property Settings (Remote Camera Stream)"));
		ASSERT_TRUE(dialog.propertiesWidget());
		QStringList texts;
		// Empty labels are left out because the loop below reads the first character of each text.
		for (const QLabel* label : dialog.propertiesWidget()->findChildren<QLabel*>())
			if (!label->text().isEmpty())
				texts.append(label->text());
		for (const QGroupBox* box : dialog.propertiesWidget()->findChildren<QGroupBox*>())
			texts.append(box->title());
		EXPECT_TRUE(texts.contains("Frame rate (fps)")) << texts.join(", ").toStdString();
		EXPECT_TRUE(texts.contains("Pixel type")) << texts.join(", ").toStdString();
		EXPECT_TRUE(texts.contains("Descriptor")) << texts.join(", ").toStdString();
		for (const QString& text : texts)
		{
			// A small letter directly followed by a capital betrays a raw key: "pixelType" matches
			// at "lT", while "Pixel type" and "ROI" do not.
			const QRegularExpression camelCase(QStringLiteral("[a-z][A-Z]"));
			EXPECT_FALSE(camelCase.match(text).hasMatch()) << text.toStdString();
			EXPECT_TRUE(text.at(0).isUpper()) << text.toStdString();
		}
		// The dialog is sized, shown and given its pending events first, so that a picture taken
		// below has the finished layout.
		dialog.resize(dialog.sizeHint());
		dialog.show();
		QCoreApplication::processEvents();
		if (const char* dir = std::getenv("QUELLMAR_SCREENSHOT_DIR"))
		{
			EXPECT_TRUE(dialog.grab().save(QDir(QString::fromLocal8Bit(dir)).filePath("camera-settings.png"), "PNG"));
		}
	}
	ASSERT_TRUE(stream->closeAsync().get());
	server.reset();
	ASSERT_TRUE(source->closeAsync().get());
}

TEST(RemoteVideoStreamControllerGui, SettingKeysInWords)
{
	// A capital after a small letter or an underscore begins a new word, and a run of capitals
	// stays whole up to the one that begins the next word: "setROIValue" gives "Set ROI value".
	// "fps" has wording of its own that no splitting could give, and an empty key stays empty.
	const std::vector<std::pair<std::string, std::string>> rows = {
		{"fps", "Frame rate (fps)"},
		{"numImages", "Number of images"},
		{"emitVitalsData", "Emit vitals data"},
		{"emittedImageRepresentation", "Emitted image representation"},
		{"pixelType", "Pixel type"},
		{"width", "Width"},
		{"x", "X"},
		{"ROI", "ROI"},
		{"setROIValue", "Set ROI value"},
		{"exposure_time", "Exposure time"},
		{"Gain", "Gain"},
		{"", ""},
	};
	for (const auto& [key, words] : rows)
		EXPECT_EQ(VideoCameraStreamPropertiesInspectorController::keyInWords(key), words) << key;

	// Labels of their own stay; the keys stay as they are.
	Properties settings;
	settings.setParam("fps", 30.0);
	settings.setParam("gainLevel", 2);
	// The key in words would be "Gain level", so finding "Gain" afterwards proves that an existing
	// label was kept.
	settings.setParamAttribute("gainLevel", "label", "Gain");
	settings.subProperties("roiBlock", true)->setParam("xOffset", 4);
	const Properties labelled = VideoCameraStreamPropertiesInspectorController::withLabels(settings);
	std::string label;
	EXPECT_TRUE(labelled.paramAttribute("fps", "label", label));
	EXPECT_EQ(label, "Frame rate (fps)");
	EXPECT_TRUE(labelled.paramAttribute("gainLevel", "label", label));
	EXPECT_EQ(label, "Gain");
	// Blocks are still found by their raw key. A block's label is an attribute of the block
	// itself, while a parameter's label belongs to the parameter.
	const Properties* block = labelled.subProperties("roiBlock");
	ASSERT_TRUE(block);
	EXPECT_EQ(block->attribute("label"), "Roi block");
	EXPECT_TRUE(block->paramAttribute("xOffset", "label", label));
	EXPECT_EQ(label, "X offset");
	// The value inside the nested block must come through the labelling unchanged.
	int offset = 0;
	EXPECT_TRUE(block->param("xOffset", offset));
	EXPECT_EQ(offset, 4);
}
