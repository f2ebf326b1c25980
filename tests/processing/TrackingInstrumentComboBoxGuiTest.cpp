/*
 * Checks a combo box that lists tracking instruments, filled either from a live stream or from a
 * fixed list. A change to the stream's store returns flags, and the box learns of it only when
 * those flags go through emitSignals(), after which it refills and tries to keep the chosen ID.
 * The box announces a selection when the chosen ID changes, not when the index or the entries do,
 * and Recorder collects these announcements. The tests also cover selections made before the
 * instrument exists, instruments and streams that disappear, and changes coming from other
 * threads.
 */
#include "processing/StreamGUIHelpers.h"
#include "support/TestPaths.h"

#include "support/GuiTestApp.h"
#include "support/LogCapture.h"
#include "support/TestWait.h"
#include "support/TrackingTestStream.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QColor>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Quellmar::InstrumentComboBoxTest
{
	using Test::LogCapture;
	using Test::TestTrackingStream;
	using Test::waitFor;
	using Format = TrackingInstrumentComboBox::FormattingOptions;

	// Shows ID, model number and name together. With the default separator that gives
	// "a|MA-1|Alpha".
	constexpr int kAllParts = 255;

	std::vector<std::string> entries(const QComboBox& box)
	{
		std::vector<std::string> texts;
		for (int i = 0; i < box.count(); ++i)
			texts.push_back(box.itemText(i).toStdString());
		return texts;
	}

	/// Records the box's announcements and the threads they came on.
	struct Recorder
	{
		// Hears only what is announced after its construction. Tests that create it late leave out
		// the initial selection on purpose.
		explicit Recorder(TrackingInstrumentComboBox& box)
		{
			box.signalSelectedInstrumentChanged.connect(&receiver, [this](const std::string& id) {
				ids.push_back(id);
				// Once false it stays false, so a single announcement on a wrong thread is enough
				// to fail the check.
				onGuiThread = onGuiThread && QThread::currentThread() == qApp->thread();
			});
		}
		SignalReceiver receiver;
		std::vector<std::string> ids;
		bool onGuiThread = true;
	};

	class TrackingInstrumentComboBoxGui : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			// Qt widgets need an application object, so this comes before a test creates its box.
			Quellmar::Test::guiApp();
			stream = std::make_unique<TestTrackingStream>();
		}

		/// Instruments "b" and "a" (the store lists them as a, b).
		void addTwo()
		{
			// The flags of both creations are collected and announced together, so the box first
			// refills with both present and chooses "a". Announcing each one separately would let
			// it choose "b" first.
			Flags<InstrumentModification> changed = stream->store().create(TrackerID("b", "MB-2", "Bravo"), true);
			changed |= stream->store().create(TrackerID("a", "MA-1", "Alpha"), true);
			stream->emitSignals(changed);
		}

		// Held by pointer so that a test can delete or replace the stream while a box is using it.
		std::unique_ptr<TestTrackingStream> stream;
	};

	TEST_F(TrackingInstrumentComboBoxGui, DefaultBoxHasNoEntries)
	{
		TrackingInstrumentComboBox box;
		EXPECT_EQ(box.count(), 0);
		EXPECT_EQ(box.selectedInstrument(), "");
	}

	TEST_F(TrackingInstrumentComboBoxGui, StreamEntriesInTheStreamsOrderAndTheFirstChosen)
	{
		addTwo();
		TrackingInstrumentComboBox box(nullptr, true);
		Recorder recorder(box);
		box.initFromTrackingStream(stream.get(), kAllParts, false);
		EXPECT_EQ(entries(box), (std::vector<std::string>{"a|MA-1|Alpha", "b|MB-2|Bravo"}));
		EXPECT_EQ(box.selectedInstrument(), "a");
		EXPECT_EQ(box.currentIndex(), 0);
		// Filling an empty box changes the chosen ID from "" to "a", which is one announcement.
		EXPECT_EQ(recorder.ids, std::vector<std::string>{"a"});
		EXPECT_TRUE(recorder.onGuiThread);
		EXPECT_TRUE(box.itemIcon(0).isNull());
		EXPECT_FALSE(box.itemData(0).isValid());
	}

	TEST_F(TrackingInstrumentComboBoxGui, EntryTextsFollowTheFormatAndSeparator)
	{
		addTwo();
		struct Case
		{
			int format;
			std::string separator;
			std::vector<std::string> expected;
		};
		// The parts keep the order ID, model number, name, and the separator stands only between
		// shown parts. Format 0 still gives one blank entry per instrument, and bits without a
		// meaning are ignored, as the last case shows.
		const std::vector<Case> cases = {
			{0, "|", {"", ""}},
			{int(Format::ShowName), "|", {"Alpha", "Bravo"}},
			{int(Format::ShowName), " :: ", {"Alpha", "Bravo"}},
			{int(Format::ShowId), "|", {"a", "b"}},
			{int(Format::ShowId) | int(Format::ShowName), " - ", {"a - Alpha", "b - Bravo"}},
			{int(Format::ShowModelNumber) | int(Format::ShowName), "/", {"MA-1/Alpha", "MB-2/Bravo"}},
			{0x7fffffff, "", {"aMA-1Alpha", "bMB-2Bravo"}},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.format);
			TrackingInstrumentComboBox box;
			// Set before the box is filled, because existing entries do not pick up a new
			// separator.
			box.setSeparator(c.separator);
			box.initFromTrackingStream(stream.get(), c.format, false);
			EXPECT_EQ(entries(box), c.expected);
		}
		// A new separator shows at the next refill.
		TrackingInstrumentComboBox box;
		box.initFromTrackingStream(stream.get(), kAllParts, true);
		EXPECT_EQ(entries(box), (std::vector<std::string>{"<no instrument>", "a|MA-1|Alpha", "b|MB-2|Bravo"}));
		box.setSeparator(", ");
		EXPECT_EQ(box.itemText(1).toStdString(), "a|MA-1|Alpha");
		box.updateComboBox();
		EXPECT_EQ(box.itemText(1).toStdString(), "a, MA-1, Alpha");
	}

	TEST_F(TrackingInstrumentComboBoxGui, NoInstrumentEntryStaysChosenAndRefillsEmitNothing)
	{
		addTwo();
		TrackingInstrumentComboBox box(nullptr, true);
		Recorder recorder(box);
		box.initFromTrackingStream(stream.get(), kAllParts, true);
		// The "<no instrument>" entry stands for the empty ID, which is also what a new box
		// reports. Choosing it is no change and announces nothing.
		EXPECT_EQ(box.currentIndex(), 0);
		EXPECT_EQ(box.selectedInstrument(), "");
		for (int i = 0; i < 3; ++i)
			box.updateComboBox();
		EXPECT_TRUE(recorder.ids.empty());

		// The user picks an entry: once.
		box.setCurrentIndex(2);
		// Index 2 is "b" because the "<no instrument>" entry takes index 0.
		EXPECT_EQ(box.selectedInstrument(), "b");
		EXPECT_EQ(recorder.ids, std::vector<std::string>{"b"});
		// ... refills that keep it emit nothing
		stream->emitSignals(stream->store().create(TrackerID("c", "", "Charlie"), true));
		// The new instrument "c" is listed after "b", so the chosen index stays 2 as well.
		EXPECT_EQ(entries(box).size(), 4u);
		EXPECT_EQ(box.selectedInstrument(), "b");
		EXPECT_EQ(box.currentIndex(), 2);
		EXPECT_EQ(recorder.ids.size(), 1u);
		// ... and back to none.
		EXPECT_TRUE(box.selectInstrument(""));
		EXPECT_EQ(box.currentIndex(), 0);
		EXPECT_EQ(recorder.ids, (std::vector<std::string>{"b", ""}));
	}

	TEST_F(TrackingInstrumentComboBoxGui, PreselectionIsAppliedWhenTheInstrumentsArrive)
	{
		// The second argument makes the box remember an ID that it cannot select while it is
		// empty. WithoutPreselectionAnEmptyBoxWarns shows the behaviour with false.
		TrackingInstrumentComboBox box(nullptr, true);
		Recorder recorder(box);
		box.initFromTrackingStream(stream.get(), kAllParts, false);
		LogCapture log;
		// The result is false because nothing is selected yet, but the ID is kept for later and no
		// warning is logged.
		EXPECT_FALSE(box.selectInstrument("b"));
		EXPECT_TRUE(log.entries().empty()) << log.dump();
		addTwo();
		EXPECT_EQ(box.selectedInstrument(), "b");
		EXPECT_EQ(box.currentIndex(), 1);
		// The box goes straight to "b", without announcing "a" as the first entry on the way.
		EXPECT_EQ(recorder.ids, std::vector<std::string>{"b"});
		EXPECT_TRUE(log.atLeast(Log::Warning).empty()) << log.dump();
		// The pre-selection is used once only.
		EXPECT_TRUE(box.selectInstrument("a"));
		stream->emitSignals(InstrumentModification::InstrumentsChanged);
		// A pre-selection that was still remembered would move the box back to "b" at this refill.
		EXPECT_EQ(box.selectedInstrument(), "a");
	}

	TEST_F(TrackingInstrumentComboBoxGui, FailedPreselectionChoosesTheFirstInstrument)
	{
		struct Case
		{
			bool noInstrumentEntry;
			std::string error;
			std::string chosen;
			std::vector<std::string> announced;
		};
		// Without the "<no instrument>" entry the box falls back to the first instrument and
		// announces it. With the entry it stays at the empty ID, so nothing changes and nothing is
		// announced.
		const std::vector<Case> cases = {
			{false, "Failed to set pre-selected instrument x. Select first instrument instead.", "a", {"a"}},
			{true, "Failed to set pre-selected instrument x", "", {}},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.noInstrumentEntry);
			// Each case needs a stream of its own, since the pre-selection is only remembered
			// while the box is still empty.
			auto source = std::make_unique<TestTrackingStream>();
			TrackingInstrumentComboBox box(nullptr, true);
			Recorder recorder(box);
			box.initFromTrackingStream(source.get(), kAllParts, c.noInstrumentEntry);
			EXPECT_FALSE(box.selectInstrument("x"));
			// Starts after the failed selection, so that it holds only what the refill logs.
			LogCapture log;
			Flags<InstrumentModification> changed = source->store().create(TrackerID("b", "MB-2", "Bravo"), true);
			changed |= source->store().create(TrackerID("a", "MA-1", "Alpha"), true);
			source->emitSignals(changed);
			const auto logged = log.atLeast(Log::Warning);
			// The checks below index both entries, so a wrong count must end the test here.
			ASSERT_EQ(logged.size(), 2u) << log.dump();
			EXPECT_EQ(logged[0].level, Log::Warning);
			EXPECT_EQ(logged[0].category, "TrackingInstrumentComboBox");
			EXPECT_EQ(logged[0].message, "Instrument with ID x could not be selected");
			EXPECT_EQ(logged[1].level, Log::Error);
			EXPECT_EQ(logged[1].category, "TrackingInstrumentComboBox");
			EXPECT_EQ(logged[1].message, c.error);
			EXPECT_EQ(box.selectedInstrument(), c.chosen);
			EXPECT_EQ(recorder.ids, c.announced);
			// Forgotten: the next refill does not try again.
			log.clear();
			box.updateComboBox();
			EXPECT_TRUE(log.atLeast(Log::Warning).empty()) << log.dump();
		}
	}

	TEST_F(TrackingInstrumentComboBoxGui, WithoutPreselectionAnEmptyBoxWarns)
	{
		TrackingInstrumentComboBox box(nullptr, false);
		box.initFromTrackingStream(stream.get(), kAllParts, false);
		LogCapture log;
		EXPECT_FALSE(box.selectInstrument("b"));
		EXPECT_EQ(log.count(Log::Warning, "TrackingInstrumentComboBox", "Instrument with ID b could not be selected"), 1);
		addTwo();
		EXPECT_EQ(box.selectedInstrument(), "a");   // nothing remembered: the first
	}

	TEST_F(TrackingInstrumentComboBoxGui, ChosenInstrumentDisappears)
	{
		struct Case
		{
			bool noInstrumentEntry;
			std::vector<std::string> removed;
			std::string expected;
		};
		// The fallback is the first remaining instrument, or the empty ID when the box has a "<no
		// instrument>" entry or nothing is left.
		const std::vector<Case> cases = {
			{false, {"b"}, "a"},
			{true, {"b"}, ""},
			{false, {"a", "b"}, ""},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.noInstrumentEntry);
			stream = std::make_unique<TestTrackingStream>();
			addTwo();
			TrackingInstrumentComboBox box(nullptr, true);
			box.initFromTrackingStream(stream.get(), kAllParts, c.noInstrumentEntry);
			ASSERT_TRUE(box.selectInstrument("b"));
			// Created after "b" was chosen, so it records only the reaction to the removal.
			Recorder recorder(box);
			Flags<InstrumentModification> changed;
			for (const std::string& id : c.removed)
				changed |= stream->store().remove(id);
			stream->emitSignals(changed);
			EXPECT_EQ(box.selectedInstrument(), c.expected);
			// Losing the instrument is announced exactly once, also when the new ID is empty.
			EXPECT_EQ(recorder.ids, std::vector<std::string>{c.expected});
		}
	}

	TEST_F(TrackingInstrumentComboBoxGui, SelectInstrumentResults)
	{
		addTwo();
		TrackingInstrumentComboBox box(nullptr, true);
		box.initFromTrackingStream(stream.get(), kAllParts, false);
		Recorder recorder(box);
		LogCapture log;
		// The result tells whether the ID is the chosen one now, not whether anything changed.
		EXPECT_TRUE(box.selectInstrument("a"));   // already chosen
		EXPECT_TRUE(recorder.ids.empty());
		EXPECT_TRUE(box.selectInstrument("b"));
		EXPECT_EQ(recorder.ids, std::vector<std::string>{"b"});
		EXPECT_FALSE(box.selectInstrument("zz"));   // not in a non-empty list: the entry stays
		EXPECT_EQ(box.selectedInstrument(), "b");
		EXPECT_EQ(box.currentIndex(), 1);
		EXPECT_EQ(log.count(Log::Warning, "TrackingInstrumentComboBox", "Instrument with ID zz could not be selected"), 1);
		EXPECT_FALSE(box.selectInstrument(""));   // no "<no instrument>" entry
		EXPECT_EQ(box.selectedInstrument(), "b");
		EXPECT_EQ(recorder.ids.size(), 1u);

		// With the box's own signals blocked by its user the chosen ID still follows.
		box.blockSignals(true);
		// Blocking stops the box's Qt signals, currentIndexChanged among them. The chosen ID and
		// its announcement must not depend on those signals alone.
		EXPECT_TRUE(box.selectInstrument("a"));
		box.blockSignals(false);
		EXPECT_EQ(box.selectedInstrument(), "a");
		EXPECT_EQ(recorder.ids, (std::vector<std::string>{"b", "a"}));
	}

	TEST_F(TrackingInstrumentComboBoxGui, EmptyIdsAndTheNoInstrumentEntry)
	{
		TrackingInstrumentComboBox box(nullptr, true);
		Recorder recorder(box);
		box.initFromInstruments({TrackerID("x", "", "X"), TrackerID("", "", "Nameless")}, kAllParts, true);
		// Empty parts keep their separators, so a missing model number shows as "x||X".
		EXPECT_EQ(entries(box), (std::vector<std::string>{"<no instrument>", "x||X", "||Nameless"}));
		// A listed instrument with an empty ID takes precedence over the "<no instrument>" entry.
		// The index moves from 0 to 2, but the ID is "" in both places.
		EXPECT_TRUE(box.selectInstrument(""));   // the instrument with the empty ID
		EXPECT_EQ(box.currentIndex(), 2);
		EXPECT_TRUE(recorder.ids.empty());   // the chosen ID stayed empty
	}

	TEST_F(TrackingInstrumentComboBoxGui, ListModeAndSwitchingModes)
	{
		addTwo();
		TrackingInstrumentComboBox box(nullptr, true);
		Recorder recorder(box);
		const std::vector<TrackerID> ids = {TrackerID("t2", "M", "Two"), TrackerID("t1", "M", "One")};
		box.initFromInstruments(ids, int(Format::ShowName), false);
		EXPECT_EQ(entries(box), (std::vector<std::string>{"Two", "One"}));   // the given order
		EXPECT_EQ(box.selectedInstrument(), "t2");

		box.initFromTrackingStream(stream.get(), int(Format::ShowName), false);
		EXPECT_EQ(entries(box), (std::vector<std::string>{"Alpha", "Bravo"}));
		EXPECT_EQ(box.selectedInstrument(), "a");
		// Setting the same stream again must replace the connections and not add to them, or each
		// change would refill the box twice.
		box.initFromTrackingStream(stream.get(), int(Format::ShowName), false);   // again: one connection set
		EXPECT_EQ(box.connectionCount(), 2u);   // the stream's two signals, once

		// Back to a list: the stream no longer refills the box.
		box.initFromInstruments(ids, int(Format::ShowName), false);
		EXPECT_EQ(box.connectionCount(), 0u);
		// The stream is still alive and announces a change, but the box now shows the list and
		// must not react.
		stream->emitSignals(stream->store().create(TrackerID("c", "", "Charlie"), true));
		EXPECT_EQ(entries(box), (std::vector<std::string>{"Two", "One"}));
		EXPECT_EQ(box.selectedInstrument(), "t2");
		// One announcement per change of source. The repeated stream setup and the ignored
		// "Charlie" add none.
		EXPECT_EQ(recorder.ids, (std::vector<std::string>{"t2", "a", "t2"}));

		// A null stream stores the options and keeps the entries.
		box.initFromTrackingStream(nullptr, int(Format::ShowId), true);
		EXPECT_EQ(entries(box), (std::vector<std::string>{"Two", "One"}));
	}

	TEST_F(TrackingInstrumentComboBoxGui, DeletedStreamLeavesNoStreamEntries)
	{
		for (bool noInstrumentEntry : {false, true})
		{
			SCOPED_TRACE(noInstrumentEntry);
			auto source = std::make_unique<TestTrackingStream>();
			source->emitSignals(source->store().create(TrackerID("a", "", "Alpha"), true));
			TrackingInstrumentComboBox box(nullptr, true);
			box.initFromTrackingStream(source.get(), kAllParts, noInstrumentEntry);
			ASSERT_TRUE(box.selectInstrument("a"));
			// Created after "a" was chosen, so the only ID it can record comes from the deletion.
			Recorder recorder(box);
			// Deleted on the GUI thread, so the entries are gone as soon as this returns and no
			// waiting is needed.
			source.reset();
			EXPECT_EQ(entries(box), noInstrumentEntry ? std::vector<std::string>{"<no instrument>"} : std::vector<std::string>{});
			EXPECT_EQ(box.selectedInstrument(), "");
			EXPECT_EQ(recorder.ids, std::vector<std::string>{""});
			// A refill after the deletion has no stream to read from and must not announce the
			// empty ID again.
			box.updateComboBox();
			EXPECT_EQ(recorder.ids.size(), 1u);
			EXPECT_EQ(box.connectionCount(), 0u);
		}
	}

	TEST_F(TrackingInstrumentComboBoxGui, ChangesFromAProducerThreadRefillOnTheGuiThread)
	{
		TrackingInstrumentComboBox box(nullptr, true);
		Recorder recorder(box);
		box.initFromTrackingStream(stream.get(), int(Format::ShowId), false);
		// The IDs run from "id1000" to "id1499". Their equal length makes text order and creation
		// order agree, so the first entry stays the same however many instruments a refill finds.
		std::thread producer([&] {
			for (int i = 0; i < 500; ++i)
				stream->emitSignals(stream->store().create(TrackerID("id" + std::to_string(1000 + i), "", ""), true));
		});
		// The GUI thread handles no events while it joins. A producer that waited for the box to
		// refill would hang here.
		producer.join();
		// The refills happen on the GUI thread after the emissions, so the final count has to be
		// waited for.
		ASSERT_TRUE(waitFor([&] { return box.count() == 500; }));
		EXPECT_EQ(box.itemText(0).toStdString(), "id1000");
		EXPECT_EQ(box.selectedInstrument(), "id1000");
		EXPECT_TRUE(recorder.onGuiThread);
		// However the 500 changes are spread over refills, the chosen ID is set once and then
		// kept.
		EXPECT_EQ(recorder.ids, std::vector<std::string>{"id1000"});

		// Deleted on another thread: the entries go on the GUI thread.
		std::thread deleter([&] { stream.reset(); });
		// Joined before going on, so that the deletion is complete and no other thread touches the
		// stream pointer.
		deleter.join();
		ASSERT_TRUE(waitFor([&] { return box.count() == 0; }));
		EXPECT_EQ(box.selectedInstrument(), "");
		EXPECT_TRUE(recorder.onGuiThread);
	}

	/// The box over three instruments with its popup open, to look at.
	TEST_F(TrackingInstrumentComboBoxGui, GrabWithPopupToPng)
	{
		Flags<InstrumentModification> changed;
		changed |= stream->store().create(TrackerID("tool0", "PX-8700339", "Pointer"), true);
		changed |= stream->store().create(TrackerID("tool1", "PX-8700340", "Probe holder"), true);
		changed |= stream->store().create(TrackerID("tool2", "RF-8700449", "Reference"), true);
		stream->emitSignals(changed);

		QWidget window;
		window.resize(360, 60);
		TrackingInstrumentComboBox box(&window, true);
		box.setGeometry(10, 10, 340, box.sizeHint().height());
		box.initFromTrackingStream(stream.get(), kAllParts, true);
		ASSERT_TRUE(box.selectInstrument("tool1"));
		window.show();
		box.showPopup();
		// The popup is a top-level window of its own, so a picture of the parent window would not
		// contain it.
		QWidget* popup = box.view()->window();
		ASSERT_TRUE(waitFor([&] { return popup->isVisible(); }));
		// Several passes give pending layout and paint events time to finish before the pictures
		// are taken.
		for (int i = 0; i < 5; ++i)
			QCoreApplication::processEvents();

		// Box and popup in one picture: the style may open the popup over the box, so the box is
		// drawn above it.
		const QPixmap boxPixmap = box.grab();
		const QPixmap popupPixmap = popup->grab();
		const int margin = 8;
		// Wide enough for the broader picture plus a margin on either side, and high enough for
		// both plus margins above, between and below. Heights of 30 and 100 give 30 + 100 + 3 * 8
		// = 154.
		QImage image(std::max(boxPixmap.width(), popupPixmap.width()) + 2 * margin, boxPixmap.height() + popupPixmap.height() + 3 * margin, QImage::Format_ARGB32);
		image.fill(QColor(236, 236, 236));
		{
			QPainter painter(&image);
			painter.drawPixmap(margin, margin, boxPixmap);
			// Starts below the box: top margin, box height and the margin between the two.
			painter.drawPixmap(margin, boxPixmap.height() + 2 * margin, popupPixmap);
		}
		const QString dir = QString::fromStdString(Quellmar::Test::buildDir()) + "/grabs";
		// Creates missing parent directories too and does no harm when the directory already
		// exists.
		QDir().mkpath(dir);
		EXPECT_TRUE(image.save(dir + "/tracking_instrument_combobox.png"));
		// Three instruments and the "<no instrument>" entry.
		EXPECT_EQ(box.count(), 4);
		box.hidePopup();
	}
}
