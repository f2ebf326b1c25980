// The stream controls' Stop on a playback, as a user clicks it: the stream stops at once and the
// next Start plays from the first record, image and tracking, looped and played once. And a
// request that a stream refuses at once: the controls say so and show the state the stream has.

#include "PlaybackUnderControl.h"

#include "display/StreamController.h"
#include "host/core/Log.h"
#include "host/gui/MainWindowBase.h"
#include "stream/ImageStream.h"

#include "support/GuiTestApp.h"
#include "support/LogCapture.h"
#include "support/TestLatch.h"
#include "support/TestWait.h"

#include "ui_StreamControllerWidget.h"

#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace Quellmar;
using namespace std::chrono_literals;

namespace playback_stop_gui
{
	using Quellmar::Test::Recorded;

	struct Kind
	{
		const char* name;
		Recorded recorded;
		bool looped;
	};

	class PlaybackStopInTheControls : public Quellmar::Test::WithMainWindow<::testing::TestWithParam<Kind>>
	{
	};

	// Start, some records, Stop: the stream is Open once the stop has settled and hands over nothing
	// more; Start again: the first record is the recording's first, as the button promised.
	TEST_P(PlaybackStopInTheControls, EndsAtTheFirstRecord)
	{
		const Kind& kind = GetParam();
		Quellmar::Test::PlaybackUnderControl played(*window, kind.recorded, kind.looped, 500, 0.01);
		ASSERT_TRUE(played.ready());
		ASSERT_TRUE(played.waitUntilShown(Stream::Open));
		played.controls().onStartStop();
		ASSERT_TRUE(played.waitUntilShown(Stream::Running));
		ASSERT_TRUE(Quellmar::Test::waitFor([&] { return played.count() >= 5; }));
		played.controls().onStartStop();
		ASSERT_TRUE(played.waitUntilShown(Stream::Open)) << "Stop stops";
		const std::size_t stopped = played.count();
		EXPECT_GE(played.records().back(), 4);
		played.controls().onStartStop();
		ASSERT_TRUE(played.waitUntilShown(Stream::Running));
		EXPECT_EQ(played.recordAt(stopped), 0) << "the first record after Stop and Start";
		EXPECT_EQ(played.recordAt(stopped + 1), 1);
		played.controls().onStartStop();
		EXPECT_TRUE(played.waitUntilShown(Stream::Open));
		if (kind.recorded == Recorded::ImagesWithTracking)
		{
			EXPECT_TRUE(played.followerKeptUp()) << "the tracking follows the frames, from the first record after Stop and Start";
		}
	}

	INSTANTIATE_TEST_SUITE_P(Playback, PlaybackStopInTheControls,
		::testing::Values(Kind{"ImageLooped", Recorded::Images, true}, Kind{"ImageOnce", Recorded::Images, false},
						  Kind{"TrackingLooped", Recorded::Tracking, true}, Kind{"TrackingOnce", Recorded::Tracking, false},
						  Kind{"ImageWithTrackingLooped", Recorded::ImagesWithTracking, true},
						  Kind{"ImageWithTrackingOnce", Recorded::ImagesWithTracking, false}),
		[](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

	/// An image stream with a worker whose start hook waits for `release`: a start from Closed
	/// passes through Open (after its open step) while that start is still under way.
	class SlowStartStream : public ImageStream
	{
	public:
		SlowStartStream()
			: ImageStream("Slow start")
		{
		}
		~SlowStartStream() override { closeForDestruction(); }
		Quellmar::Test::TestLatch release;

	protected:
		bool openImpl() override { return true; }
		bool closeImpl() override { return true; }
		bool startImpl() override { return release.wait(30s * Quellmar::Test::kWaitScale); }
		bool stopImpl() override { return true; }
		WorkResult doWork() override { return {}; }
	};

	// The controls show Open while a start from Closed is still under way (between its open and its
	// start). A click on Start there is refused at once by the stream: the controls log it and set
	// the buttons again from the state, so that the start button does not stay checked as if the
	// stream ran. The start under way then settles Running, shown as usual.
	TEST(StreamControlsRefusal, ARequestRefusedAtOnceLeavesTheButtonsAsTheStreamIs)
	{
		Quellmar::Test::guiApp();
		auto window = std::make_unique<MainWindowBase>();
		auto* stream = new SlowStartStream();
		window->dataModel()->add(std::unique_ptr<Data>(stream));
		auto controls = std::make_unique<StreamController>(std::vector<Stream*>{stream});
		controls->setMainWindow(window.get());
		controls->setDisplayWidget(window->displayWidget());
		controls->init();
		Ui_StreamControllerWidget& ui = *controls->form();
		const auto shown = [&] { return ui.statusLabel->text().toStdString(); };

		std::shared_future<bool> started = stream->startAsync();
		ASSERT_TRUE(Quellmar::Test::waitFor([&] { return stream->currentState() == Stream::Open && shown() == "Open"; }));
		ASSERT_TRUE(ui.startStopButton->isEnabled());
		Quellmar::Test::LogCapture log;
		ui.startStopButton->click();
		EXPECT_EQ(log.count(Log::Error, "", "Stream 'Slow start' refused to start; it stays Open"), 1);
		EXPECT_FALSE(ui.startStopButton->isChecked()) << "the stream is not running";
		EXPECT_EQ(ui.startStopButton->toolTip().toStdString(), "Start");
		EXPECT_EQ(shown(), "Open");

		stream->release.open();
		ASSERT_TRUE(started.get());
		ASSERT_TRUE(Quellmar::Test::waitFor([&] { return shown() == "Running"; }));
		EXPECT_TRUE(ui.startStopButton->isChecked());
		controls.reset();
		window.reset();
		QCoreApplication::processEvents();
	}
}
