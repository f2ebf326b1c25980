#include "processing/TrackingInstrumentTable.h"
#include "support/TestPaths.h"

#include "stream/ImageStreamData.h"
#include "stream/TrackingStreamData.h"

#include "support/GuiTestApp.h"
#include "support/LogCapture.h"
#include "support/TestWait.h"
#include "support/TrackingTestStream.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QElapsedTimer>
#include <QEvent>
#include <QHeaderView>
#include <QMetaType>
#include <QRadioButton>
#include <QStandardPaths>
#include <QTableWidget>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Quellmar::InstrumentTableTest
{
	using Test::LogCapture;
	using Test::TestTrackingStream;
	using Test::waitFor;
	using Config = InstrumentTableConfiguration;

	constexpr int kAll = 0xffff;   // what the simulated tracking panel passes

	QTableWidget* tableOf(const TrackingInstrumentTable& widget)
	{
		return widget.findChild<QTableWidget*>();
	}

	std::string text(const TrackingInstrumentTable& widget, int row, int column)
	{
		const QTableWidgetItem* item = tableOf(widget)->item(row, column);
		return item ? item->text().toStdString() : std::string("<no item>");
	}

	QRadioButton* mainButton(const TrackingInstrumentTable& widget, int row)
	{
		return qobject_cast<QRadioButton*>(tableOf(widget)->cellWidget(row, 0));
	}

	QCheckBox* activeBox(const TrackingInstrumentTable& widget, int row)
	{
		return qobject_cast<QCheckBox*>(tableOf(widget)->cellWidget(row, 3));
	}

	std::vector<int> columnWidths(const TrackingInstrumentTable& widget)
	{
		std::vector<int> widths;
		for (int c = 0; c < 5; ++c)
			widths.push_back(tableOf(widget)->columnWidth(c));
		return widths;
	}

	int sumOfWidths(const TrackingInstrumentTable& widget)
	{
		int sum = 0;
		for (int w : columnWidths(widget))
			sum += w;
		return sum;
	}

	/// Warnings and errors, less the tracking packet's own note on an instrument count that
	/// differs from the stream's (the bad packets below are made that way on purpose).
	std::vector<LogCapture::Entry> problems(const LogCapture& log)
	{
		std::vector<LogCapture::Entry> found;
		for (const LogCapture::Entry& entry : log.atLeast(Log::Warning))
			if (entry.category != "TrackingStreamData")
				found.push_back(entry);
		return found;
	}

	/// Runs the GUI thread's queued calls until none is left (bounded).
	void drainEvents()
	{
		for (int i = 0; i < 5; ++i)
			QCoreApplication::processEvents();
	}

	/// Emits one packet of the given instruments on the stream's data signal, as a producer does.
	void emitPacket(TestTrackingStream& stream, std::vector<TrackingInstrument> instruments)
	{
		std::shared_ptr<const StreamData> packet = std::make_shared<TrackingStreamData>(&stream, std::move(instruments));
		stream.signalNewData.emitSignal(packet);
	}

	/// Counts the queued calls delivered to one object.
	class MetaCallCounter : public QObject
	{
	public:
		bool eventFilter(QObject* watched, QEvent* event) override
		{
			if (event->type() == QEvent::MetaCall)
				++count;
			return false;
		}
		int count = 0;
	};

	class TrackingInstrumentTableGui : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			Quellmar::Test::guiApp();
			stream = std::make_unique<TestTrackingStream>();
			stream->addInstruments(3);
		}

		std::unique_ptr<TestTrackingStream> stream;
	};

	TEST_F(TrackingInstrumentTableGui, StreamWithoutInstrumentsShowsTheHeadersOnly)
	{
		TestTrackingStream empty;
		TrackingInstrumentTable widget(empty, kAll);
		QTableWidget* table = tableOf(widget);
		ASSERT_NE(table, nullptr);
		EXPECT_EQ(table->rowCount(), 0);
		ASSERT_EQ(table->columnCount(), 5);
		const char* headers[] = {"Main", "ID", "Name", "Active", "Quality"};
		for (int c = 0; c < 5; ++c)
			EXPECT_EQ(table->horizontalHeaderItem(c)->text().toStdString(), headers[c]);
		EXPECT_TRUE(table->verticalHeader()->isHidden());
		EXPECT_EQ(table->horizontalHeader()->sectionResizeMode(0), QHeaderView::Fixed);
		EXPECT_FALSE(widget.selectInstrument("tool0"));
		EXPECT_EQ(widget.selectedInstrument(), "");
	}

	TEST_F(TrackingInstrumentTableGui, RowsShowTheStreamsInstrumentsInItsOrder)
	{
		stream->setInstrumentActive("tool1", false);
		stream->setMainInstrumentById("tool2");
		TrackingInstrumentTable widget(*stream, kAll);
		QTableWidget* table = tableOf(widget);
		ASSERT_EQ(table->rowCount(), 3);
		for (int r = 0; r < 3; ++r)
		{
			SCOPED_TRACE(r);
			EXPECT_EQ(text(widget, r, 1), "tool" + std::to_string(r));
			EXPECT_EQ(text(widget, r, 2), "Instrument " + std::to_string(r));
			EXPECT_EQ(text(widget, r, 4), "0");
			ASSERT_NE(mainButton(widget, r), nullptr);
			ASSERT_NE(activeBox(widget, r), nullptr);
			EXPECT_EQ(mainButton(widget, r)->isChecked(), r == 2);
			EXPECT_EQ(activeBox(widget, r)->isChecked(), r != 1);
			EXPECT_TRUE(mainButton(widget, r)->isEnabled());
			EXPECT_TRUE(activeBox(widget, r)->isEnabled());
			EXPECT_FALSE(table->item(r, 1)->flags() & Qt::ItemIsEditable);
			EXPECT_TRUE(table->item(r, 2)->flags() & Qt::ItemIsEditable);
			EXPECT_FALSE(table->item(r, 4)->flags() & Qt::ItemIsEditable);
			EXPECT_TRUE(mainButton(widget, r)->styleSheet().endsWith("QRadioButton{ padding-left: 8px;padding-right: 8px; }"));
			EXPECT_TRUE(activeBox(widget, r)->styleSheet().endsWith("QCheckBox{ padding-left: 8px;padding-right: 8px; }"));
		}
		// All Main buttons of the rows are in one exclusive group.
		QButtonGroup* group = mainButton(widget, 0)->group();
		ASSERT_NE(group, nullptr);
		EXPECT_TRUE(group->exclusive());
		EXPECT_EQ(group->buttons().size(), 3);
		EXPECT_EQ(mainButton(widget, 1)->group(), group);
		EXPECT_EQ(table->selectionMode(), QAbstractItemView::SingleSelection);
		EXPECT_EQ(table->selectionBehavior(), QAbstractItemView::SelectRows);
		EXPECT_EQ(widget.tableConfiguration().bits(), 15);   // the undefined bits are dropped
	}

	TEST_F(TrackingInstrumentTableGui, OptionsTheStreamCannotHonourAreSwitchedOffWithOneWarningEach)
	{
		struct Case
		{
			bool renaming;
			bool selection;
			int options;
			int expectedOptions;
			std::vector<std::string> warnings;
		};
		const std::string renameWarning = "Stream does not support to rename an instrument. Option is disabled.";
		const std::string mainWarning = "Stream does not support to select the main instrument. Option is disabled.";
		const std::vector<Case> cases = {
			{false, true, kAll, 2 | 4 | 8, {renameWarning}},
			{true, false, kAll, 1 | 2 | 8, {mainWarning}},
			{false, false, kAll, 2 | 8, {mainWarning, renameWarning}},
			{false, false, 2 | 8, 2 | 8, {}},   // options not asked for: no warning
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.options);
			stream->renaming = c.renaming;
			stream->selection = c.selection;
			LogCapture log;
			TrackingInstrumentTable widget(*stream, c.options);
			EXPECT_EQ(widget.tableConfiguration().bits(), c.expectedOptions);
			const auto warnings = log.atLeast(Log::Warning);
			ASSERT_EQ(warnings.size(), c.warnings.size()) << log.dump();
			for (size_t i = 0; i < warnings.size(); ++i)
			{
				EXPECT_EQ(warnings[i].level, Log::Warning);
				EXPECT_EQ(warnings[i].category, "TrackingInstrumentTable");
				EXPECT_EQ(warnings[i].message, c.warnings[i]);
			}
			QTableWidget* table = tableOf(widget);
			for (int r = 0; r < 3; ++r)
			{
				EXPECT_EQ(bool(table->item(r, 2)->flags() & Qt::ItemIsEditable), bool(c.expectedOptions & 1));
				EXPECT_EQ(activeBox(widget, r)->isEnabled(), bool(c.expectedOptions & 2));
				EXPECT_EQ(mainButton(widget, r)->isEnabled(), bool(c.expectedOptions & 4));
			}
		}
	}

	TEST_F(TrackingInstrumentTableGui, DisabledControlsStillShowTheStreamsState)
	{
		stream->setMainInstrumentById("tool1");
		TrackingInstrumentTable widget(*stream, Config::AllowRenaming | Config::AllowRowSelection);
		for (int r = 0; r < 3; ++r)
		{
			EXPECT_FALSE(mainButton(widget, r)->isEnabled());
			EXPECT_FALSE(activeBox(widget, r)->isEnabled());
			EXPECT_EQ(mainButton(widget, r)->isChecked(), r == 1);
			EXPECT_TRUE(activeBox(widget, r)->isChecked());
		}
		// Packets still update the check boxes.
		stream->setInstrumentActive("tool0", false);
		stream->emitSignals(InstrumentModification::DataChanged);
		ASSERT_TRUE(waitFor([&] { return !activeBox(widget, 0)->isChecked(); }));
		EXPECT_TRUE(activeBox(widget, 1)->isChecked());
		// A main-instrument change of the stream reaches the disabled buttons through a rebuild.
		stream->setMainInstrumentById("tool2");
		ASSERT_TRUE(waitFor([&] { return mainButton(widget, 2)->isChecked(); }));
		EXPECT_FALSE(mainButton(widget, 1)->isChecked());
	}

	TEST_F(TrackingInstrumentTableGui, CheckingAMainButtonIssuesExactlyOneRequestWithThatRowsId)
	{
		TrackingInstrumentTable widget(*stream, kAll);
		std::vector<std::string> announced;
		stream->signalMainInstrumentChanged.connect([&](const std::string& id) { announced.push_back(id); });
		LogCapture log;
		mainButton(widget, 2)->click();
		drainEvents();
		EXPECT_EQ(announced, std::vector<std::string>{"tool2"});
		EXPECT_EQ(stream->mainInstrumentId(), "tool2");
		// The rebuild that followed the stream's announcement shows the new main instrument.
		for (int r = 0; r < 3; ++r)
			EXPECT_EQ(mainButton(widget, r)->isChecked(), r == 2);
		EXPECT_TRUE(log.atLeast(Log::Warning).empty()) << log.dump();

		// Count the calls: the store no longer knows tool1, so each request for it logs once.
		stream->store().remove("tool1");   // not announced: the row stays
		log.clear();
		mainButton(widget, 1)->click();
		drainEvents();
		EXPECT_EQ(log.count(Log::Error, "ThreadSafeInstruments", "setMainById: Instrument with ID tool1 not found"), 1) << log.dump();
		EXPECT_EQ(log.atLeast(Log::Warning).size(), 1u) << log.dump();
		EXPECT_EQ(stream->mainInstrumentId(), "tool2");
	}

	TEST_F(TrackingInstrumentTableGui, ActiveBoxSetsTheInstrumentsFlag)
	{
		TrackingInstrumentTable widget(*stream, kAll);
		activeBox(widget, 1)->click();
		EXPECT_FALSE(stream->isInstrumentActive("tool1"));
		EXPECT_TRUE(stream->isInstrumentActive("tool0"));
		activeBox(widget, 1)->click();
		EXPECT_TRUE(stream->isInstrumentActive("tool1"));
	}

	TEST_F(TrackingInstrumentTableGui, RenameReachesTheStreamAndTheRebuildKeepsTheSelectionSilently)
	{
		TrackingInstrumentTable widget(*stream, kAll);
		std::vector<std::string> selections;
		widget.signalSelectedInstrumentChanged.connect([&](const std::string& id) { selections.push_back(id); });
		tableOf(widget)->selectRow(1);   // as the user does
		EXPECT_EQ(selections, std::vector<std::string>{"tool1"});
		EXPECT_EQ(widget.selectedInstrument(), "tool1");

		QTableWidgetItem* name = tableOf(widget)->item(1, 2);
		name->setText(QString::fromUtf8("Zeiger \xc3\xa4"));   // as a committed edit does
		EXPECT_EQ(stream->queryInstrument("tool1")->id.name(), "Zeiger \xc3\xa4");
		ASSERT_TRUE(waitFor([&] { return tableOf(widget)->item(1, 2) != name; }));   // rebuilt
		drainEvents();
		EXPECT_EQ(text(widget, 1, 2), "Zeiger \xc3\xa4");
		EXPECT_EQ(widget.selectedInstrument(), "tool1");
		ASSERT_EQ(tableOf(widget)->selectionModel()->selectedRows().size(), 1);
		EXPECT_EQ(tableOf(widget)->selectionModel()->selectedRows().front().row(), 1);
		EXPECT_EQ(selections.size(), 1u);   // nothing emitted by the rebuild
	}

	TEST_F(TrackingInstrumentTableGui, RenameTheStreamRefusesShowsTheStreamsNameAgain)
	{
		TrackingInstrumentTable widget(*stream, kAll);
		stream->renaming = false;   // refuses from now on
		LogCapture log;
		tableOf(widget)->item(0, 2)->setText("Refused");
		EXPECT_EQ(log.count(Log::Error, "TrackingStream", "Cannot set instrument name. Tracking stream does not support instrument renaming."), 1) << log.dump();
		ASSERT_TRUE(waitFor([&] { return text(widget, 0, 2) == "Instrument 0"; }));
		EXPECT_EQ(log.atLeast(Log::Warning).size(), 1u) << log.dump();   // nothing echoed back
	}

	TEST_F(TrackingInstrumentTableGui, SelectionFollowsTheUserAndSelectInstrument)
	{
		TrackingInstrumentTable widget(*stream, kAll);
		std::vector<std::string> selections;
		widget.signalSelectedInstrumentChanged.connect([&](const std::string& id) { selections.push_back(id); });
		QTableWidget* table = tableOf(widget);

		EXPECT_TRUE(widget.selectInstrument("tool2"));
		EXPECT_EQ(selections, std::vector<std::string>{"tool2"});
		EXPECT_EQ(table->selectionModel()->selectedRows().front().row(), 2);

		EXPECT_FALSE(widget.selectInstrument("tool2"));   // already selected: nothing
		EXPECT_EQ(selections.size(), 1u);

		table->selectRow(0);
		EXPECT_EQ(selections.back(), "tool0");
		EXPECT_EQ(widget.selectedInstrument(), "tool0");

		EXPECT_TRUE(widget.selectInstrument(""));   // clears the selection and says so
		EXPECT_EQ(selections.back(), "");
		EXPECT_TRUE(table->selectionModel()->selectedRows().isEmpty());
		EXPECT_EQ(selections.size(), 3u);

		LogCapture log;
		EXPECT_TRUE(widget.selectInstrument("tool1"));
		EXPECT_FALSE(widget.selectInstrument("unknown"));   // no row, nothing emitted
		EXPECT_EQ(widget.selectedInstrument(), "");
		EXPECT_TRUE(table->selectionModel()->selectedRows().isEmpty());
		EXPECT_EQ(selections.size(), 4u);
		EXPECT_TRUE(log.atLeast(Log::Warning).empty()) << log.dump();

		// The selected instrument disappears: no row selected, nothing emitted.
		EXPECT_TRUE(widget.selectInstrument("tool1"));
		stream->emitSignals(stream->store().remove("tool1"));
		ASSERT_TRUE(waitFor([&] { return table->rowCount() == 2; }));
		EXPECT_EQ(widget.selectedInstrument(), "");
		EXPECT_TRUE(table->selectionModel()->selectedRows().isEmpty());
		EXPECT_EQ(selections.size(), 5u);
	}

	TEST_F(TrackingInstrumentTableGui, WithoutRowSelectionNothingCanBeSelected)
	{
		TrackingInstrumentTable widget(*stream, Config::AllowRenaming | Config::AllowActiveToggle | Config::AllowMainSelection);
		EXPECT_EQ(tableOf(widget)->selectionMode(), QAbstractItemView::NoSelection);
		EXPECT_FALSE(widget.selectInstrument("tool0"));
		EXPECT_FALSE(widget.selectInstrument(""));
		EXPECT_EQ(widget.selectedInstrument(), "");
	}

	TEST_F(TrackingInstrumentTableGui, QualityTexts)
	{
		TrackingInstrumentTable widget(*stream, kAll);
		const std::vector<std::pair<double, std::string>> cases = {
			{0.5, "0.5"}, {1.0, "1"}, {0.123456, "0.123"}, {0.98765, "0.988"}, {0.00001, "1e-05"},
			{0.0, "0"}, {std::numeric_limits<double>::quiet_NaN(), "nan"}, {std::numeric_limits<double>::infinity(), "inf"}};
		for (const auto& c : cases)
		{
			SCOPED_TRACE(c.second);
			stream->store().update("tool1", Eigen::Matrix4d::Identity(), c.first, 1, 0);
			stream->emitSignals(InstrumentModification::DataChanged);
			ASSERT_TRUE(waitFor([&] { return text(widget, 1, 4) == c.second; })) << text(widget, 1, 4);
		}
	}

	TEST_F(TrackingInstrumentTableGui, PacketWithUnchangedNamesKeepsNameItemsAndColumnWidths)
	{
		TrackingInstrumentTable widget(*stream, kAll);
		widget.resize(500, 200);
		widget.show();
		drainEvents();
		QTableWidget* table = tableOf(widget);
		std::vector<QTableWidgetItem*> names;
		for (int r = 0; r < 3; ++r)
			names.push_back(table->item(r, 2));
		ASSERT_TRUE(waitFor([&] { return sumOfWidths(widget) == table->viewport()->width(); }));
		drainEvents();
		const int handSet = table->columnWidth(1) + 13;
		table->setColumnWidth(1, handSet);   // a recomputation would undo this

		std::vector<TrackingInstrument> packet = stream->instruments();
		packet[0].quality = 0.25;
		emitPacket(*stream, packet);
		ASSERT_TRUE(waitFor([&] { return text(widget, 0, 4) == "0.25"; }));
		for (int r = 0; r < 3; ++r)
			EXPECT_EQ(table->item(r, 2), names[static_cast<size_t>(r)]);
		EXPECT_EQ(table->columnWidth(1), handSet);

		// A changed name replaces that Name item only and recomputes the widths.
		packet[2].id.setName("Renamed elsewhere, and longer than before");
		emitPacket(*stream, packet);
		ASSERT_TRUE(waitFor([&] { return text(widget, 2, 2) == "Renamed elsewhere, and longer than before"; }));
		EXPECT_EQ(table->item(0, 2), names[0]);
		EXPECT_EQ(table->item(1, 2), names[1]);
		EXPECT_EQ(table->columnWidth(1), handSet - 13);
		EXPECT_TRUE(table->item(2, 2)->flags() & Qt::ItemIsEditable);
	}

	TEST_F(TrackingInstrumentTableGui, BadPacketsChangeNothingAndSendNothingBack)
	{
		TrackingInstrumentTable widget(*stream, kAll);
		LogCapture log;
		// An instrument without a row, one with an empty ID, and a known one whose store entry is
		// gone: if the refresh echoed the Active flag back, the store would log the unknown ID.
		stream->store().remove("tool2");   // not announced: the row stays
		std::vector<TrackingInstrument> packet = stream->instruments();
		TrackingInstrument stranger;
		stranger.id = TrackerID("stranger", "", "Stranger");
		stranger.quality = 0.7;
		TrackingInstrument anonymous;
		anonymous.id = TrackerID("", "", "");
		TrackingInstrument gone;
		gone.id = TrackerID("tool2", "M2", "Instrument 2");
		gone.active = false;
		gone.quality = 0.5;
		packet.push_back(stranger);
		packet.push_back(anonymous);
		packet.push_back(gone);
		emitPacket(*stream, packet);
		// Data of another kind on the data signal is ignored.
		stream->signalNewData.emitSignal(std::make_shared<ImageStreamData>(stream.get()));
		stream->signalNewData.emitSignal(nullptr);
		ASSERT_TRUE(waitFor([&] { return text(widget, 2, 4) == "0.5"; }));
		drainEvents();
		EXPECT_EQ(tableOf(widget)->rowCount(), 3);
		EXPECT_FALSE(activeBox(widget, 2)->isChecked());
		EXPECT_TRUE(problems(log).empty()) << log.dump();

		// Rebuilds send nothing back either: the stream refuses renaming and main selection from
		// now on and logs every such request.
		stream->renaming = false;
		stream->selection = false;
		for (int i = 0; i < 3; ++i)
		{
			widget.updateInstrumentTable();
			stream->emitSignals(InstrumentModification::DataChanged);
			drainEvents();
		}
		EXPECT_EQ(tableOf(widget)->rowCount(), 2);
		EXPECT_TRUE(problems(log).empty()) << log.dump();
	}

	TEST_F(TrackingInstrumentTableGui, InstrumentsWithEmptyIdsAreListedButNeverTheSelection)
	{
		stream->emitSignals(stream->store().create(TrackerID("", "", "Nameless"), true));
		TrackingInstrumentTable widget(*stream, kAll);
		ASSERT_EQ(tableOf(widget)->rowCount(), 4);
		EXPECT_EQ(text(widget, 0, 1), "");
		EXPECT_EQ(text(widget, 0, 2), "Nameless");
		EXPECT_TRUE(widget.selectInstrument("tool0"));
		EXPECT_TRUE(widget.selectInstrument(""));
		EXPECT_TRUE(tableOf(widget)->selectionModel()->selectedRows().isEmpty());
		widget.updateInstrumentTable();
		EXPECT_TRUE(tableOf(widget)->selectionModel()->selectedRows().isEmpty());
	}

	TEST_F(TrackingInstrumentTableGui, WideningGrowsOnlyQualityAndNarrowingShrinksName)
	{
		stream->emitSignals(stream->store().modify("tool1", [](const std::string&, TrackingInstrument& i) { i.id.setName("A rather long instrument name for the test"); }));
		TrackingInstrumentTable widget(*stream, kAll);
		widget.resize(700, 200);
		widget.show();
		drainEvents();
		QTableWidget* table = tableOf(widget);
		// The columns fill the viewport (once the window has its size).
		ASSERT_TRUE(waitFor([&] { return sumOfWidths(widget) == table->viewport()->width(); }))
			<< sumOfWidths(widget) << " " << table->viewport()->width();
		const std::vector<int> wide = columnWidths(widget);

		widget.resize(900, 200);
		ASSERT_TRUE(waitFor([&] { return table->viewport()->width() == wide[0] + wide[1] + wide[2] + wide[3] + wide[4] + 200; }));
		drainEvents();
		const std::vector<int> wider = columnWidths(widget);
		for (int c = 0; c < 4; ++c)
			EXPECT_EQ(wider[static_cast<size_t>(c)], wide[static_cast<size_t>(c)]) << c;
		EXPECT_EQ(wider[4] - wide[4], 200);

		// Narrower than the contents: the Name column gives up the difference, Quality keeps its
		// content width.
		table->resizeColumnsToContents();
		const std::vector<int> content = columnWidths(widget);
		const int contentSum = content[0] + content[1] + content[2] + content[3] + content[4];
		const int viewportMargin = widget.width() - table->viewport()->width();
		const int shortBy = 60;
		widget.resize(contentSum + viewportMargin - shortBy, 200);
		drainEvents();
		const std::vector<int> narrow = columnWidths(widget);
		EXPECT_EQ(narrow[0], content[0]);
		EXPECT_EQ(narrow[1], content[1]);
		EXPECT_EQ(narrow[3], content[3]);
		EXPECT_EQ(narrow[4], content[4]);
		EXPECT_EQ(narrow[2], content[2] - (table->viewport()->width() < contentSum ? contentSum - table->viewport()->width() : 0));
		EXPECT_LT(narrow[2], content[2]);
	}

	// In a panel that scrolls, the table keeps its columns whole: its least width follows the
	// contents (a longer name widens it), so its layout cannot squeeze the Name column.
	TEST_F(TrackingInstrumentTableGui, KeepingColumnsWholeMakesTheContentsTheLeastWidth)
	{
		TrackingInstrumentTable widget(*stream, kAll);
		EXPECT_FALSE(widget.keepsColumnsWhole());
		widget.setKeepsColumnsWhole(true);
		widget.resize(300, 200);
		widget.show();
		drainEvents();
		QTableWidget* table = tableOf(widget);
		table->resizeColumnsToContents();
		const std::vector<int> content = columnWidths(widget);
		const int contentSum = content[0] + content[1] + content[2] + content[3] + content[4];
		EXPECT_GE(table->minimumWidth(), contentSum);
		EXPECT_GE(widget.minimumSizeHint().width(), contentSum);

		stream->emitSignals(stream->store().modify("tool1", [](const std::string&, TrackingInstrument& i) { i.id.setName("A rather long instrument name for the test"); }));
		ASSERT_TRUE(waitFor([&] {
			drainEvents();
			return table->minimumWidth() > contentSum;
		}));
		widget.resize(widget.minimumSizeHint().width() - 80, 200);
		drainEvents();
		EXPECT_GE(table->viewport()->width(), sumOfWidths(widget) - 1);
		table->resizeColumnsToContents();
		const int nameContent = table->columnWidth(2);
		widget.updateColumnWidths();
		EXPECT_EQ(table->columnWidth(2), nameContent) << "the Name column keeps its text";

		widget.setKeepsColumnsWhole(false);
		EXPECT_EQ(table->minimumWidth(), 0);
	}

	TEST_F(TrackingInstrumentTableGui, RebuildsReuseOneButtonGroup)
	{
		TrackingInstrumentTable widget(*stream, kAll);
		for (int i = 0; i < 50; ++i)
			widget.updateInstrumentTable();
		drainEvents();   // the old cell widgets are deleted later
		QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
		EXPECT_EQ(widget.findChildren<QButtonGroup*>().size(), 1);
		EXPECT_EQ(mainButton(widget, 0)->group()->buttons().size(), 3);
		EXPECT_EQ(tableOf(widget)->findChildren<QRadioButton*>().size(), 3);
		EXPECT_EQ(tableOf(widget)->findChildren<QCheckBox*>().size(), 3);
		// Exclusive across the current rows.
		mainButton(widget, 1)->click();
		drainEvents();
		int checked = 0;
		for (int r = 0; r < 3; ++r)
			checked += mainButton(widget, r)->isChecked() ? 1 : 0;
		EXPECT_EQ(checked, 1);
	}

	TEST_F(TrackingInstrumentTableGui, PacketSlotIsInvocableByNameWithTheRegisteredTypes)
	{
		TrackingInstrumentTable widget(*stream, kAll);
		EXPECT_NE(QMetaType::type("TrackingInstrument"), QMetaType::UnknownType);
		EXPECT_NE(QMetaType::type("std::vector<TrackingInstrument>"), QMetaType::UnknownType);
		EXPECT_EQ(QMetaType::type("std::vector<TrackingInstrument>"), qMetaTypeId<std::vector<TrackingInstrument>>());
		std::vector<TrackingInstrument> packet = stream->instruments();
		packet[1].quality = 0.75;
		packet[1].active = false;
		ASSERT_TRUE(QMetaObject::invokeMethod(&widget, "onStreamData", Qt::QueuedConnection, Q_ARG(std::vector<TrackingInstrument>, packet)));
		ASSERT_TRUE(waitFor([&] { return text(widget, 1, 4) == "0.75"; }));
		EXPECT_FALSE(activeBox(widget, 1)->isChecked());
		EXPECT_TRUE(QMetaObject::invokeMethod(&widget, "updateInstrumentTable", Qt::QueuedConnection));
	}

	TEST_F(TrackingInstrumentTableGui, DeletedStreamLeavesNoRowsAndQueuedCallsDoNothing)
	{
		TrackingInstrumentTable widget(*stream, kAll);
		EXPECT_TRUE(widget.selectInstrument("tool1"));
		std::vector<std::string> selections;
		widget.signalSelectedInstrumentChanged.connect([&](const std::string& id) { selections.push_back(id); });
		// Queue a packet and a rebuild, then delete the stream before the GUI thread gets to them.
		stream->emitSignals(InstrumentModification::DataChanged | InstrumentModification::InstrumentsChanged);
		const std::vector<TrackingInstrument> packet = stream->instruments();
		stream.reset();
		EXPECT_EQ(tableOf(widget)->rowCount(), 0);
		drainEvents();
		EXPECT_EQ(tableOf(widget)->rowCount(), 0);
		EXPECT_EQ(widget.selectedInstrument(), "");
		EXPECT_TRUE(selections.empty());
		// Nothing of the widget reaches the stream any more.
		widget.onStreamData(packet);
		widget.updateInstrumentTable();
		EXPECT_FALSE(widget.selectInstrument("tool0"));
		EXPECT_EQ(tableOf(widget)->rowCount(), 0);
		EXPECT_EQ(widget.connectionCount(), 0u);
	}

	TEST_F(TrackingInstrumentTableGui, StreamDeletedOnAnotherThreadClearsTheRowsOnTheGuiThread)
	{
		TrackingInstrumentTable widget(*stream, kAll);
		stream->startProducing(1000.0);
		ASSERT_TRUE(stream->waitForPackets(20));
		std::thread deleter([&] { stream.reset(); });
		deleter.join();
		ASSERT_TRUE(waitFor([&] { return tableOf(widget)->rowCount() == 0; }));
		drainEvents();
		EXPECT_EQ(tableOf(widget)->rowCount(), 0);
	}

	TEST_F(TrackingInstrumentTableGui, DeletingTheStreamWhilePacketsFlow)
	{
		for (int round = 0; round < 5; ++round)
		{
			SCOPED_TRACE(round);
			auto flowing = std::make_unique<TestTrackingStream>();
			flowing->addInstruments(10);
			auto widget = std::make_unique<TrackingInstrumentTable>(*flowing, kAll);
			widget->show();
			flowing->startProducing(1000.0);
			const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100 + 30 * round);
			waitFor([&] { return std::chrono::steady_clock::now() > until; }, std::chrono::seconds(5));
			ASSERT_GT(flowing->packetsProduced(), 0u);
			// Half the rounds delete the stream while a refresh is queued for the widget.
			if (round % 2 == 0)
				flowing->waitForPackets(flowing->packetsProduced() + 2);
			flowing.reset();
			drainEvents();
			EXPECT_EQ(tableOf(*widget)->rowCount(), 0);
			widget.reset();
			drainEvents();
		}
	}

	TEST_F(TrackingInstrumentTableGui, WidgetDestroyedWhilePacketsFlow)
	{
		const size_t own = stream->signalNewData.entryCount();   // the stream's own, if any
		stream->startProducing(1000.0);
		for (int round = 0; round < 5; ++round)
		{
			auto widget = std::make_unique<TrackingInstrumentTable>(*stream, kAll);
			const std::uint64_t start = stream->packetsProduced();
			ASSERT_TRUE(stream->waitForPackets(start + 5));
			widget.reset();   // a refresh may be queued for it: Qt drops it with the widget
			drainEvents();
		}
		stream->stopProducing();
		// Connections ended during an emission are dropped after the next one.
		stream->signalNewData.emitSignal(nullptr);
		EXPECT_EQ(stream->signalNewData.entryCount(), own);
	}

	/// 10 instruments at 1 kHz for 10 s with the table shown: the GUI thread never has more than
	/// one packet refresh queued for the table, even while it stalls, and shows the last packet.
	TEST_F(TrackingInstrumentTableGui, ThousandPacketsPerSecondStayBoundedAndShowTheNewest)
	{
		auto fast = std::make_unique<TestTrackingStream>();
		fast->addInstruments(10);
		TrackingInstrumentTable widget(*fast, kAll);
		widget.resize(600, 400);
		widget.show();
		drainEvents();

		MetaCallCounter counter;
		widget.installEventFilter(&counter);

		// Every 7th packet flips the active flag of one instrument, so the Active column moves too.
		fast->startProducing(1000.0, [](ThreadSafeInstrumentsBase& store, std::uint64_t n) {
			Flags<InstrumentModification> changed = TestTrackingStream::defaultUpdate(store, n);
			if (n % 7 == 0)
			{
				const std::string id = "tool" + std::to_string((n / 7) % 10);
				store.setActive(id, !store.isActive(id));
			}
			return changed;
		});

		int maxPerPass = 0;
		int stalls = 0;
		QElapsedTimer run;
		run.start();
		// Ten seconds, longer on a machine too slow (or too loaded) for four stalls and 5000 packets
		// in that time; the checks below are about the queue, not the machine's speed.
		const auto enough = [&] { return run.elapsed() >= 10000 && stalls >= 4 && fast->packetsProduced() > 5000; };
		while (!enough() && run.elapsed() < 180000)
		{
			// Now and then the GUI thread is busy elsewhere for 200 ms (about 200 packets).
			if (run.elapsed() > (stalls + 1) * 2000)
			{
				std::this_thread::sleep_for(std::chrono::milliseconds(200));
				++stalls;
			}
			const int before = counter.count;
			QCoreApplication::processEvents();
			maxPerPass = std::max(maxPerPass, counter.count - before);
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		fast->stopProducing();
		const std::uint64_t produced = fast->packetsProduced();
		drainEvents();

		EXPECT_GE(stalls, 4);
		EXPECT_GT(produced, 5000u);   // about 10000 in ten seconds
		// At most one refresh per pass (two when a new one was posted while the pass ran): the
		// queue never held a backlog, stalls included (about 200 packets arrived in each stall).
		EXPECT_LE(maxPerPass, 2);
		EXPECT_LT(counter.count, static_cast<int>(produced));

		const auto last = fast->lastPacket();
		ASSERT_NE(last, nullptr);
		const std::vector<TrackingInstrument> instruments = last->instruments();
		ASSERT_EQ(instruments.size(), 10u);
		for (int r = 0; r < 10; ++r)
		{
			SCOPED_TRACE(r);
			const TrackingInstrument& instrument = instruments[static_cast<size_t>(r)];
			EXPECT_EQ(text(widget, r, 1), instrument.id.ID());
			EXPECT_EQ(text(widget, r, 4), QString::number(instrument.quality, 'g', 3).toStdString());
			EXPECT_EQ(activeBox(widget, r)->isChecked(), instrument.active);
		}
		widget.removeEventFilter(&counter);
	}

	/// The table with all options over three instruments, one selected, to look at.
	TEST_F(TrackingInstrumentTableGui, GrabToPng)
	{
		stream->setMainInstrumentById("tool1");
		stream->setInstrumentActive("tool2", false);
		const double qualities[] = {0.5, 0.98765, 0.00001};
		for (int i = 0; i < 3; ++i)
			stream->store().update("tool" + std::to_string(i), Eigen::Matrix4d::Identity(), qualities[i], 1, 0);
		TrackingInstrumentTable widget(*stream, kAll);
		widget.resize(520, 140);
		widget.show();
		EXPECT_TRUE(widget.selectInstrument("tool2"));
		drainEvents();
		const QImage image = widget.grab().toImage();
		ASSERT_FALSE(image.isNull());
		const QString dir = QString::fromStdString(Quellmar::Test::buildDir()) + "/grabs";
		QDir().mkpath(dir);
		EXPECT_TRUE(image.save(dir + "/tracking_instrument_table.png"));
		EXPECT_EQ(image.width(), 520 * image.devicePixelRatio());
	}

	TEST(TrackingListItem, HoldsANameAndALiveFlag)
	{
		TrackingListItem item;
		EXPECT_FALSE(item.live);
		EXPECT_TRUE(item.name.isEmpty());
		item.name = "tool0";
		item.setText("Instrument 0");
		EXPECT_EQ(item.text().toStdString(), "Instrument 0");
	}
}
