// The stream controls and the playback's panel against the playbacks: for image and tracking
// playbacks, looped and played once, every action that the controls offer in each state a
// playback rests in (Open as it is made, Running, Paused), clicked as a user clicks it, and then
// the state shown and the first record that follows. The rows come from the controls' own lists
// of actions (the stream controls' buttons by what each says it does, the playback panel's form by
// its parameters): an action that the table does not know fails it until it has a row or is named
// out of its scope, with the reason.

#include "PlaybackUnderControl.h"

#include "display/StreamController.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/PropertiesWidget.h"
#include "recording/PlaybackImageStream.h"
#include "recording/PlaybackTrackingStream.h"

#include "support/GuiTestApp.h"
#include "support/TestWait.h"

#include "ui_StreamControllerWidget.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QToolButton>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace Quellmar;

namespace playback_controls_table
{
	using Test::PlaybackUnderControl;

	constexpr int kRecords = 600;
	constexpr double kStep = 0.01;
	/// The speed the panel's "Speed Factor" is set to (within its slider's range).
	constexpr double kNewSpeed = 4.0;

	using Test::Recorded;

	struct Kind
	{
		const char* name;
		Recorded recorded;
		bool looped;
	};
	const Kind kKinds[] = {{"image, looped", Recorded::Images, true},
						   {"image, played once", Recorded::Images, false},
						   {"tracking, looped", Recorded::Tracking, true},
						   {"tracking, played once", Recorded::Tracking, false},
						   {"image with tracking, looped", Recorded::ImagesWithTracking, true},
						   {"image with tracking, played once", Recorded::ImagesWithTracking, false}};

	/// The actions the table leaves out, and why.
	const std::map<std::string, std::string> kOutOfScope = {
		{"Recorder", "opens a recorder for the stream; it plays nothing"},
		{"Skip Delayed Frames", "chooses which late records are left out, which depends on the machine's load"},
	};

	/// What an action does, as the table expects it of a playback.
	struct Effect
	{
		/// The state it leaves the stream in; `keepsState`: the one it was in.
		Stream::State state;
		bool keepsState;
		/// The place the next record is taken from: the first record, or where the playback was.
		bool toTheFirstRecord;
	};
	const std::map<std::string, Effect> kEffects = {
		{"Start", {Stream::Running, false, false}},
		{"Resume", {Stream::Running, false, false}},
		{"Pause", {Stream::Paused, false, false}},
		{"Stop", {Stream::Open, false, true}},
		{"Close", {Stream::Closed, false, true}},
		{"Loop", {Stream::Running, true, false}},
		{"Speed Factor", {Stream::Running, true, false}},
	};

	/// The action that makes a stream at rest in `state` show its next record (none when Running).
	const char* revealingAction(Stream::State state) { return state == Stream::Paused ? "Resume" : "Start"; }

	/// An action as the user finds it.
	struct Action
	{
		std::string name;
		/// A control of the playback panel's form (else a button of the stream controls).
		bool parameter = false;
	};

	/// The actions offered now: the enabled buttons of the stream controls and every control of the
	/// playback panel's form.
	std::vector<Action> offered(PlaybackUnderControl& played)
	{
		std::vector<Action> list;
		for (const StreamController::Action& a : played.controls().actions())
			if (a.enabled)
				list.push_back({a.name.toStdString(), false});
		for (const std::string& path : played.playbackPanel().propertiesWidget()->controlPaths())
			list.push_back({path, true});
		return list;
	}

	std::string describe(const Kind& kind, Stream::State from, const std::string& action)
	{
		return std::string(kind.name) + ", " + Stream::stateToString(from) + ": \"" + action + "\"";
	}

	/// Clicks the button of the stream controls that says `name`; false when none is enabled.
	bool clickButton(PlaybackUnderControl& played, const std::string& name)
	{
		for (const StreamController::Action& a : played.controls().actions())
			if (a.enabled && a.name.toStdString() == name)
			{
				a.button->click();
				return true;
			}
		return false;
	}

	/// Changes the form's control of `path` as a user does: a check box is clicked, a number is set.
	bool editParameter(PlaybackUnderControl& played, const std::string& path)
	{
		QWidget* control = played.playbackPanel().propertiesWidget()->control(path);
		if (auto* box = qobject_cast<QCheckBox*>(control))
		{
			box->click();
			return true;
		}
		if (auto* spin = qobject_cast<QDoubleSpinBox*>(control))
		{
			spin->setValue(kNewSpeed);
			return true;
		}
		return false;
	}

	/// The clock of the played stream.
	Threading::PlaybackTimer* clockOf(PlaybackUnderControl& played)
	{
		if (auto* image = dynamic_cast<PlaybackImageStream*>(&played.stream()))
			return &image->timer();
		if (auto* tracking = dynamic_cast<PlaybackTrackingStream*>(&played.stream()))
			return &tracking->timer();
		return nullptr;
	}

	/// The state shown by the buttons that say what they do: start/stop and pause/resume.
	void expectButtonsShow(PlaybackUnderControl& played, Stream::State state)
	{
		Ui_StreamControllerWidget& ui = *played.controls().form();
		EXPECT_EQ(ui.startStopButton->toolTip().toStdString(), state == Stream::Running ? "Stop" : "Start");
		EXPECT_EQ(ui.pauseResumeButton->toolTip().toStdString(), state == Stream::Paused ? "Resume" : "Pause");
		EXPECT_EQ(ui.startStopButton->isChecked(), state == Stream::Running || state == Stream::Paused);
	}

	class PlaybackControlsTable : public Test::WithMainWindow<::testing::Test>
	{
	protected:
		/// A new playback of `kind`, brought to rest in `from` by the controls' own actions.
		std::unique_ptr<PlaybackUnderControl> playbackIn(const Kind& kind, Stream::State from)
		{
			auto played = std::make_unique<PlaybackUnderControl>(*window, kind.recorded, kind.looped, kRecords, kStep);
			if (!played->ready() || !played->waitUntilShown(Stream::Open))
				return nullptr;
			if (from == Stream::Open)
				return played;
			if (!clickButton(*played, "Start") || !played->waitUntilShown(Stream::Running) ||
				!Quellmar::Test::waitFor([&] { return played->count() >= 3; }))
				return nullptr;
			if (from == Stream::Running)
				return played;
			if (!clickButton(*played, "Pause") || !played->waitUntilShown(Stream::Paused))
				return nullptr;
			return played;
		}

		/// One row: `action` on a playback of `kind` at rest in `from`.
		void playRow(const Kind& kind, Stream::State from, const Action& action)
		{
			SCOPED_TRACE(describe(kind, from, action.name));
			const Effect& effect = kEffects.at(action.name);
			auto played = playbackIn(kind, from);
			ASSERT_TRUE(played) << "the playback came to rest in " << Stream::stateToString(from);
			const Stream::State after = effect.keepsState ? from : effect.state;
			const bool loopedBefore = played->algorithm().loop();

			std::size_t clicked = played->count();
			ASSERT_TRUE(action.parameter ? editParameter(*played, action.name) : clickButton(*played, action.name));
			ASSERT_TRUE(played->waitUntilShown(after)) << "shows " << played->shown();
			// Records under way as the action was clicked may still come until the stream is there.
			const std::size_t settled = played->count();
			expectButtonsShow(*played, after);

			// What the panel shows is what the clock plays with.
			if (action.name == "Loop")
			{
				EXPECT_NE(played->algorithm().loop(), loopedBefore);
				ASSERT_NE(clockOf(*played), nullptr);
				EXPECT_EQ(clockOf(*played)->isLooped(), played->algorithm().loop());
			}
			if (action.name == "Speed Factor")
			{
				auto* spin = qobject_cast<QDoubleSpinBox*>(played->playbackPanel().propertiesWidget()->control(action.name));
				ASSERT_NE(spin, nullptr);
				EXPECT_EQ(spin->value(), kNewSpeed);
				ASSERT_NE(clockOf(*played), nullptr);
				EXPECT_EQ(clockOf(*played)->speed(), kNewSpeed);
			}

			// Stopped or closed, nothing is handed over once the stream is there (paused, a record
			// under way at the pause may still come); the action that shows the next record is
			// clicked then.
			bool fromTheFirst = effect.toTheFirstRecord || (from == Stream::Open && after != Stream::Paused);
			if (after == Stream::Open || after == Stream::Closed)
			{
				EXPECT_EQ(played->count(), settled) << "records after the stream showed " << Stream::stateToString(after);
			}
			if (after != Stream::Running)
			{
				fromTheFirst = fromTheFirst || after == Stream::Open || after == Stream::Closed;
				clicked = played->count();
				ASSERT_TRUE(clickButton(*played, revealingAction(after)));
				ASSERT_TRUE(played->waitUntilShown(Stream::Running));
				expectButtonsShow(*played, Stream::Running);
			}

			// The first record after the action (or after the one that showed it), and the next.
			const std::vector<int> before = played->records();
			const int last = clicked > 0 ? before[clicked - 1] : -1;
			const int expected = fromTheFirst ? 0 : (last + 1) % kRecords;
			EXPECT_EQ(played->recordAt(clicked), expected) << "the first record (the one before it: " << last << ")";
			EXPECT_EQ(played->recordAt(clicked + 1), expected + 1);
			EXPECT_TRUE(clickButton(*played, "Stop"));
			EXPECT_TRUE(played->waitUntilShown(Stream::Open));
			// Tracking that follows the images: one packet per frame, with the frame's time.
			if (kind.recorded == Recorded::ImagesWithTracking)
			{
				EXPECT_TRUE(played->followerKeptUp()) << "the tracking follows the frames";
			}
		}

	};

	TEST_F(PlaybackControlsTable, EveryActionInEveryStateOfEveryPlayback)
	{
		std::set<std::string> tried;
		int rows = 0;
		for (const Kind& kind : kKinds)
			for (const Stream::State from : {Stream::Open, Stream::Running, Stream::Paused})
			{
				// The controls' own list of what can be done there.
				std::vector<Action> actions;
				{
					auto lister = playbackIn(kind, from);
					ASSERT_TRUE(lister) << kind.name << " came to rest in " << Stream::stateToString(from);
					actions = offered(*lister);
				}
				for (const Action& action : actions)
				{
					if (kOutOfScope.count(action.name))
						continue;
					if (!kEffects.count(action.name))
					{
						ADD_FAILURE() << describe(kind, from, action.name) << ": an action the table has no row for";
						continue;
					}
					playRow(kind, from, action);
					tried.insert(action.name);
					++rows;
				}
			}
		for (const char* named : {"Start", "Pause", "Resume", "Stop", "Speed Factor", "Loop"})
		{
			EXPECT_TRUE(tried.count(named)) << "no row tried \"" << named << "\"";
		}
		EXPECT_GE(rows, 60);
	}
}
