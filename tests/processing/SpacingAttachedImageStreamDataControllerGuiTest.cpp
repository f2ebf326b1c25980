/*
 * Drives the spacing panel of a SpacingAttachedImageStream through real widgets and reads the
 * effect back from the stream. The first fixture builds source, stream and panel by hand and
 * checks both directions: opening fills the form from the stream's settings, and clicks or typing
 * write back to them. The second fixture opens the same panel, and those of the modality
 * algorithms, inside a main window, going through menus, data model and factories. The last test
 * asks the plug-in's factories directly for names, order and panels. Every test needs guiApp()
 * before its first widget.
 */
#include "processing/SpacingAttachedImageStreamDataController.h"

#include "ExecutorTestSupport.h"

#include "host/algorithm/DataModel.h"
#include "host/algorithm/FactoryRegistry.h"
#include "host/gui/DataItemModel.h"
#include "host/gui/DefaultAlgorithmController.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/PropertiesWidget.h"
#include "plugin/StreamAlgorithmControllerFactory.h"
#include "plugin/StreamAlgorithmFactory.h"
#include "plugin/StreamDataAnnotationFactory.h"
#include "processing/ImageStreamSpacingAttacher.h"
#include "processing/SetImageStreamModality.h"
#include "processing/SpacingAttachedImageStream.h"
#include "simulated/FakeImageStream.h"
#include "support/GuiTestApp.h"
#include "support/HostRegistry.h"
#include "support/LogCapture.h"
#include "support/TestWait.h"

#include "ui_SpacingAttachedImageStreamDataController.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>

using namespace Quellmar;
using Quellmar::Test::LogCapture;
using Quellmar::Test::waitFor;

namespace SpacingPanelTest
{
	using Settings = SpacingAttachedImageStream::Settings;

	// The comparison is exact, floating-point pairs included, because the tests use it to show
	// that settings were not touched at all, not even by rounding.
	bool same(const Settings& a, const Settings& b)
	{
		return a.metric == b.metric && a.useDimensions == b.useDimensions && a.flipX == b.flipX && a.flipY == b.flipY && a.spacing == b.spacing &&
			a.dimensions == b.dimensions;
	}

	/// Keeps a picture of a widget under QUELLMAR_SCREENSHOT_DIR when that is set.
	void keepPicture(QWidget* widget, const char* file)
	{
		// The widget is rendered even when no directory is set, so a panel that cannot be drawn
		// fails in every run; only the saving is optional.
		const QPixmap picture = widget->grab();
		EXPECT_FALSE(picture.isNull());
		if (const char* dir = std::getenv("QUELLMAR_SCREENSHOT_DIR"))
		{
			EXPECT_TRUE(picture.save(QDir(QString::fromLocal8Bit(dir)).filePath(QString::fromLatin1(file)), "PNG"));
		}
	}

	/// Clicks a check box on its indicator (the box may be wider than its text).
	void clickBox(QCheckBox* box) { QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, QPoint(6, box->height() / 2)); }

	/// Replaces a spin box's text by typing, as a user does.
	void typeInto(QDoubleSpinBox* box, const QString& text)
	{
		// The text is selected and deleted first, so the typed digits replace the old value
		// instead of joining it. The selection leaves out the suffix " mm", which stays in place.
		box->setFocus();
		box->selectAll();
		QTest::keyClick(box, Qt::Key_Delete);
		QTest::keyClicks(box, text);
	}

	/// A spacing-attached stream on a frame source, and a panel for it.
	class SpacingPanelGui : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			// Qt needs its application object before any widget is constructed.
			Quellmar::Test::guiApp();
			source = std::make_unique<ExecutorTest::FrameSource>("Source");
			stream = std::make_unique<SpacingAttachedImageStream>(source.get());
		}
		void TearDown() override
		{
			// The order runs from user to used: the panel works on the stream, and the stream was
			// built on the source.
			panel.reset();
			stream.reset();
			source.reset();
		}

		/// Opens the panel on the stream as it is now.
		Ui_SpacingAttachedImageStreamDataController& open()
		{
			// The new panel is built before the assignment destroys the old one. A form reference
			// from an earlier open() must not be used after this point.
			panel = std::make_unique<SpacingAttachedImageStreamDataController>(stream.get());
			panel->init();
			panel->show();
			return *panel->form();
		}

		std::unique_ptr<ExecutorTest::FrameSource> source;
		std::unique_ptr<SpacingAttachedImageStream> stream;
		std::unique_ptr<SpacingAttachedImageStreamDataController> panel;
	};

	TEST_F(SpacingPanelGui, TheFormAsDesigned)
	{
		// This local panel hides the fixture's member and gets neither init() nor show(), so the
		// values below are the form's own starting values and not the stream's.
		auto panel = std::make_unique<SpacingAttachedImageStreamDataController>(stream.get());
		Ui_SpacingAttachedImageStreamDataController& ui = *panel->form();
		EXPECT_EQ(panel->objectName(), "SpacingAttachedImageStreamDataController");
		EXPECT_EQ(panel->windowTitle(), "Form");
		EXPECT_EQ(panel->size(), QSize(459, 151));
		EXPECT_EQ(panel->contentsMargins(), QMargins(9, 9, 9, 9));
		EXPECT_EQ(panel->parent(), nullptr);
		EXPECT_TRUE(ui.checkBox_metric->isChecked());
		EXPECT_EQ(ui.checkBox_metric->text(), "Metric");
		EXPECT_TRUE(ui.radioButton_spacing->isChecked());
		EXPECT_FALSE(ui.radioButton_depth->isChecked());
		EXPECT_EQ(ui.radioButton_spacing->text(), "Spacing");
		EXPECT_EQ(ui.radioButton_depth->text(), "Dimensions");
		EXPECT_EQ(ui.label_x->text(), "X:");
		EXPECT_EQ(ui.label_y->text(), "Y:");
		EXPECT_EQ(ui.checkBox_flipX->text(), "Flip X");
		EXPECT_EQ(ui.checkBox_flipY->text(), "Flip Y");
		EXPECT_FALSE(ui.checkBox_flipX->isChecked());
		EXPECT_FALSE(ui.checkBox_flipY->isChecked());
		for (QDoubleSpinBox* box : {ui.doubleSpinBox_x, ui.doubleSpinBox_y})
		{
			SCOPED_TRACE(box->objectName().toStdString());
			EXPECT_EQ(box->decimals(), 4);
			EXPECT_EQ(box->minimum(), 0.0);
			// 999.99 and 0.1 have no exact binary form, hence the tolerant comparison; 0 and 1 are
			// exact and are compared as such.
			EXPECT_DOUBLE_EQ(box->maximum(), 999.99);
			EXPECT_DOUBLE_EQ(box->singleStep(), 0.1);
			EXPECT_EQ(box->value(), 1.0);
			EXPECT_EQ(box->suffix(), " mm");
		}
		// The grid: check box and radio buttons, two labelled values, the flips.
		EXPECT_EQ(ui.gridLayout->itemAtPosition(0, 0)->widget(), ui.checkBox_metric);
		EXPECT_EQ(ui.gridLayout->itemAtPosition(0, 1)->layout(), ui.horizontalLayout);
		EXPECT_EQ(ui.gridLayout->itemAtPosition(1, 1)->widget(), ui.doubleSpinBox_x);
		EXPECT_EQ(ui.gridLayout->itemAtPosition(2, 0)->widget(), ui.label_y);
		EXPECT_EQ(ui.gridLayout->itemAtPosition(3, 1)->widget(), ui.checkBox_flipY);
		// Qt makes radio buttons exclusive among those with the same parent, so different parents
		// would allow both to be checked at once.
		EXPECT_EQ(ui.radioButton_spacing->parent(), ui.radioButton_depth->parent()) << "the two exclude each other";
	}

	TEST_F(SpacingPanelGui, OpeningShowsTheStreamAndChangesNothing)
	{
		struct Case
		{
			const char* what;
			Settings settings;
			const char* labelX;
			const char* labelY;
			double x;
			double y;
			double step;
		};
		// The two pairs differ, 0.2 and 0.3 against 80 and 60, so a panel that shows the pair of
		// the wrong mode is noticed.
		Settings dimensions;
		dimensions.useDimensions = true;
		dimensions.metric = true;
		dimensions.flipY = true;
		dimensions.spacing = Eigen::Vector2d(0.2, 0.3);
		dimensions.dimensions = Eigen::Vector2d(80, 60);
		Settings spacing;
		spacing.flipX = true;
		spacing.spacing = Eigen::Vector2d(0.25, 0.125);
		Settings outOfRange;   // values the boxes cannot show stay in the stream
		outOfRange.spacing = Eigen::Vector2d(1234.5, 0.123456);
		// In the last row 1234.5 is cut to the box maximum 999.99, and 0.123456 is rounded to four
		// decimals, 0.1235. The last column is the step of the arrows, 5 for dimensions and 0.1
		// for spacing.
		const Case cases[] = {
			{"dimensions", dimensions, "Width:", "Height:", 80, 60, 5.0},
			{"spacing", spacing, "X:", "Y:", 0.25, 0.125, 0.1},
			{"out of range", outOfRange, "X:", "Y:", 999.99, 0.1235, 0.1},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.what);
			// The settings go in before the panel opens, since the case is about what a new panel
			// picks up from the stream.
			stream->setSettings(c.settings);
			Ui_SpacingAttachedImageStreamDataController& ui = open();
			EXPECT_EQ(ui.radioButton_depth->isChecked(), c.settings.useDimensions);
			EXPECT_EQ(ui.radioButton_spacing->isChecked(), !c.settings.useDimensions);
			EXPECT_EQ(ui.label_x->text(), c.labelX);
			EXPECT_EQ(ui.label_y->text(), c.labelY);
			EXPECT_DOUBLE_EQ(ui.doubleSpinBox_x->value(), c.x);
			EXPECT_DOUBLE_EQ(ui.doubleSpinBox_y->value(), c.y);
			EXPECT_DOUBLE_EQ(ui.doubleSpinBox_x->singleStep(), c.step);
			EXPECT_DOUBLE_EQ(ui.doubleSpinBox_y->singleStep(), c.step);
			EXPECT_EQ(ui.checkBox_metric->isChecked(), c.settings.metric);
			EXPECT_EQ(ui.checkBox_flipX->isChecked(), c.settings.flipX);
			EXPECT_EQ(ui.checkBox_flipY->isChecked(), c.settings.flipY);
			// Filling the boxes must not write back. In the out-of-range case the stream has to
			// keep 1234.5 although the box shows 999.99.
			EXPECT_TRUE(same(stream->settings(), c.settings));
			if (c.settings.useDimensions)
				keepPicture(panel.get(), "spacing-panel-dimensions.png");
		}
	}

	TEST_F(SpacingPanelGui, TypedValuesReachTheStreamAtOnce)
	{
		stream->setSpacing(Eigen::Vector2d(0.3, 0.3));
		stream->setMetric(true);
		Ui_SpacingAttachedImageStreamDataController& ui = open();
		// Neither Enter nor a change of focus follows the typing, so the value has to arrive with
		// the keystrokes. Only x is typed; y has to stay at 0.3.
		typeInto(ui.doubleSpinBox_x, "0.5");
		EXPECT_EQ(stream->spacing(), Eigen::Vector2d(0.5, 0.3));
		EXPECT_FALSE(stream->useDimensions());

		// The boxes keep to 0 ... 999.99.
		typeInto(ui.doubleSpinBox_y, "5000");
		// Only the upper bound is checked, which leaves open what the box makes of the digits that
		// do not fit.
		EXPECT_LE(ui.doubleSpinBox_y->value(), 999.99);
		EXPECT_LE(stream->spacing().y(), 999.99);
		// setValue() clamps -3 to the minimum 0, and it is this clamped value that has to reach
		// the stream.
		ui.doubleSpinBox_y->setValue(-3);
		EXPECT_EQ(ui.doubleSpinBox_y->value(), 0.0);
		EXPECT_EQ(stream->spacing().y(), 0.0);

		// The flips.
		clickBox(ui.checkBox_flipX);
		EXPECT_TRUE(stream->flipX());
		clickBox(ui.checkBox_flipY);
		EXPECT_TRUE(stream->flipY());
		clickBox(ui.checkBox_flipX);
		EXPECT_FALSE(stream->flipX());

		// Unchecking "Metric" changes only the metric flag.
		const Settings before = stream->settings();
		// The whole settings are compared with a copy that differs in one flag, so a handler that
		// also rewrote spacing, dimensions or flips would fail here.
		clickBox(ui.checkBox_metric);
		Settings expected = before;
		expected.metric = false;
		EXPECT_TRUE(same(stream->settings(), expected));
	}

	TEST_F(SpacingPanelGui, SwitchingModesKeepsBothPairs)
	{
		// The dimensions are stored before the panel opens. The typing below still goes to the
		// spacing, so both pairs hold values of their own when the mode changes.
		stream->setDimensions(Eigen::Vector2d(70, 35));
		Ui_SpacingAttachedImageStreamDataController& ui = open();
		typeInto(ui.doubleSpinBox_x, "0.7");
		typeInto(ui.doubleSpinBox_y, "0.9");
		ASSERT_EQ(stream->spacing(), Eigen::Vector2d(0.7, 0.9));

		// Switching refills the boxes with 70 and 35. If that refill were taken for user input in
		// the old mode, it would overwrite the spacing 0.7 and 0.9, which is what the next checks
		// rule out.
		QTest::mouseClick(ui.radioButton_depth, Qt::LeftButton);
		ASSERT_TRUE(ui.radioButton_depth->isChecked());
		EXPECT_TRUE(stream->useDimensions());
		EXPECT_EQ(stream->spacing(), Eigen::Vector2d(0.7, 0.9)) << "the spacing entered stays";
		EXPECT_EQ(stream->dimensions(), Eigen::Vector2d(70, 35));
		EXPECT_EQ(ui.label_x->text(), "Width:");
		EXPECT_DOUBLE_EQ(ui.doubleSpinBox_x->value(), 70);
		EXPECT_DOUBLE_EQ(ui.doubleSpinBox_y->value(), 35);
		EXPECT_DOUBLE_EQ(ui.doubleSpinBox_x->singleStep(), 5.0);

		// The same box now edits the height: 35 becomes 40 in the dimensions, while the spacing
		// keeps 0.9 for y.
		typeInto(ui.doubleSpinBox_y, "40");
		EXPECT_EQ(stream->dimensions(), Eigen::Vector2d(70, 40));
		EXPECT_EQ(stream->spacing(), Eigen::Vector2d(0.7, 0.9));

		// Going back has to show the spacing entered earlier and keep the edited height 40, so
		// neither direction of the switch loses a pair.
		QTest::mouseClick(ui.radioButton_spacing, Qt::LeftButton);
		EXPECT_FALSE(stream->useDimensions());
		EXPECT_EQ(ui.label_y->text(), "Y:");
		EXPECT_DOUBLE_EQ(ui.doubleSpinBox_x->value(), 0.7);
		EXPECT_DOUBLE_EQ(ui.doubleSpinBox_x->singleStep(), 0.1);
		EXPECT_EQ(stream->dimensions(), Eigen::Vector2d(70, 40));
	}

	TEST_F(SpacingPanelGui, ThePanelFitsOnlyOneAttachedStreamAndLetsGoOfADeletedOne)
	{
		ExecutorTest::FrameSource plain;
		SpacingAttachedImageStream second(source.get());
		struct Case
		{
			const char* what;
			DataList data;
			bool fits;
		};
		// The panel takes exactly one attached stream. Two of them are refused although each alone
		// would do, and a plain image stream is refused for its type.
		const Case cases[] = {
			{"one attached stream", DataList{stream.get()}, true},
			{"two attached streams", DataList{stream.get(), &second}, false},
			{"a plain image stream", DataList{&plain}, false},
			{"nothing", DataList{}, false},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.what);
			EXPECT_EQ(SpacingAttachedImageStreamDataController::createCompatible(c.data, nullptr), c.fits);
			DataController* created = nullptr;
			EXPECT_EQ(SpacingAttachedImageStreamDataController::createCompatible(c.data, &created), c.fits);
			// The caller owns what createCompatible() creates. For a refused list the pointer is
			// still null, which a unique_ptr accepts.
			std::unique_ptr<DataController> owned(created);
			EXPECT_EQ(created != nullptr, c.fits);
		}

		Ui_SpacingAttachedImageStreamDataController& ui = open();
		// The stream goes while its panel stays open. The form remains usable because the panel
		// itself is still alive, but the panel has to drop its pointer and disable itself.
		stream.reset();
		EXPECT_EQ(panel->stream(), nullptr);
		EXPECT_FALSE(panel->isEnabled());
		// Disabling a widget stops user input but not calls from code, so both changes still emit
		// their signals and the handlers have to cope with having no stream.
		ui.doubleSpinBox_x->setValue(3.0);   // reaches nothing
		ui.radioButton_depth->setChecked(true);
	}

	/// The main window with the host's and the plug-in's factories, as the demo host has them.
	class SpacingWindowGui : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			Quellmar::Test::guiApp();
			// The registry is shared by the whole process, so it is reset to the host's factories
			// before the plug-in's are added. The window comes last and finds all of them in
			// place.
			Quellmar::Test::resetRegistryWithHostFactories();
			FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmFactory>(new StreamAlgorithmFactory()));
			FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmControllerFactory>(new StreamAlgorithmControllerFactory()));
			FactoryRegistry::get().registerFactory(std::unique_ptr<DataAnnotationFactory>(new StreamDataAnnotationFactory()));
			window = std::make_unique<MainWindowBase>();
			window->resize(1280, 800);
			window->show();
		}
		void TearDown() override
		{
			// The window goes before the factories are cleared, so nothing it holds is still open
			// when the registry is emptied.
			window.reset();
			FactoryRegistry::get().clear();
		}

		/// Chooses an algorithm from the menu for the selection; its panel, or null.
		AlgorithmController* choose(const std::string& id, const DataList& selection)
		{
			// The selection has to be in place before the action is triggered, as it is the data
			// the algorithm is chosen for.
			window->setSelectedData(selection);
			QAction* action = window->algorithmAction(id);
			EXPECT_TRUE(action) << id;
			if (!action)
				return nullptr;
			// A trigger that adds no algorithm is recognised by the unchanged count; without this
			// check back() would return the panel of an older algorithm, or read an empty list.
			const std::size_t before = window->algorithms().size();
			action->trigger();
			if (window->algorithms().size() == before)
				return nullptr;
			return window->controller(window->algorithms().back());
		}

		/// The data menu's entries for the selection, as the menu shows them.
		std::vector<QAction*> dataMenuFor(const DataList& selection)
		{
			window->setSelectedData(selection);
			// Emitting the signal by hand lets the menu prepare its entries for the selection
			// without popping up, which would need a user to close it.
			QMetaObject::invokeMethod(window->dataMenu(), "aboutToShow");
			std::vector<QAction*> actions;
			for (QAction* action : window->dataMenu()->actions())
				if (action->isEnabled())
					actions.push_back(action);
			return actions;
		}

		std::unique_ptr<MainWindowBase> window;
	};

	TEST_F(SpacingWindowGui, AttachedStreamEntersTheDataModelAndItsPanelOpensFromTheDataMenu)
	{
		LogCapture log(Log::Warning);
		QAction* create = window->algorithmAction("Stream.CreateStreamIoFakeImage");
		ASSERT_TRUE(create);
		create->trigger();
		ASSERT_EQ(window->dataModel()->dataList().size(), 1u) << log.dump();
		auto* fake = dynamic_cast<FakeImageStream*>(window->dataModel()->dataList()[0]);
		ASSERT_TRUE(fake);
		// The stream enters the data model at once but reaches Running later, so the test waits up
		// to 30 seconds for the state.
		ASSERT_TRUE(waitFor([&] { return fake->currentState() == Stream::Running; }, std::chrono::seconds(30)));

		auto* panel = dynamic_cast<DefaultAlgorithmController*>(choose("Stream.ImageStreamSpacingAttacher", DataList{fake}));
		ASSERT_TRUE(panel) << "the host's own panel";
		ASSERT_TRUE(panel->propertiesWidget()->control("useDepth"));
		// The attached stream appears only after compute, as the second entry in the model behind
		// the fake stream it reads from.
		QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
		ASSERT_EQ(window->dataModel()->dataList().size(), 2u) << log.dump();
		auto* attached = dynamic_cast<SpacingAttachedImageStream*>(window->dataModel()->dataList()[1]);
		ASSERT_TRUE(attached);
		EXPECT_EQ(attached->inputStream(), fake);

		const std::vector<QAction*> entries = dataMenuFor(DataList{attached});
		QAction* open = nullptr;
		for (QAction* action : entries)
			if (action->text() == "Stream;Attach Spacing Information")
				open = action;
		ASSERT_TRUE(open);
		open->trigger();
		ASSERT_EQ(window->dataControllers().size(), 1u);
		auto* spacingPanel = dynamic_cast<SpacingAttachedImageStreamDataController*>(window->dataControllers().front());
		ASSERT_TRUE(spacingPanel);
		EXPECT_EQ(spacingPanel->stream(), attached);
		EXPECT_TRUE(spacingPanel->isVisible());

		// Frames flow through the attached stream once it runs.
		ExecutorTest::Collector frames(*attached);
		// The collector is connected before the start, so the first frames are counted as well.
		// get() waits for the start to finish and returns whether it succeeded.
		ASSERT_TRUE(attached->startAsync().get());
		ASSERT_TRUE(frames.waitForCount(2, std::chrono::seconds(30)));
		typeInto(spacingPanel->form()->doubleSpinBox_x, "0.5");
		// A frame already under way when the value was typed may still carry the old spacing.
		// Waiting for two more than the count seen now, and looking at the last, gets past it.
		const std::size_t seen = frames.count();
		ASSERT_TRUE(frames.waitForCount(seen + 2, std::chrono::seconds(30)));
		EXPECT_DOUBLE_EQ(frames.frames().back()->images().front()->spacing().x(), 0.5);
		// Twenty rounds of 10 ms give the window about 200 ms to handle its events and repaint
		// before the pictures are taken.
		for (int i = 0; i < 20; ++i)
		{
			QCoreApplication::processEvents();
			QTest::qWait(10);
		}
		keepPicture(window.get(), "spacing-window.png");
		keepPicture(spacingPanel, "spacing-panel-in-window.png");
		EXPECT_TRUE(log.atLeast(Log::Error).empty()) << log.dump();
	}

	TEST_F(SpacingWindowGui, SetModalityFromItsPanelShowsTheBadge)
	{
		// The data model takes ownership below, so a plain pointer is kept for the later checks;
		// it stays valid as long as the model keeps the stream.
		auto owned = std::make_unique<ExecutorTest::FrameSource>("Probe");
		ExecutorTest::FrameSource* stream = owned.get();
		window->dataModel()->add(std::move(owned));
		window->setSelectedData(DataList{stream});
		// A stream without a modality has nothing to remove; the same question is asked the other
		// way round for set once the modality is written.
		EXPECT_FALSE(RemoveImageStreamModalityAlgorithm::createCompatible(DataList{stream}, nullptr));

		auto* panel = dynamic_cast<DefaultAlgorithmController*>(choose("Stream.SetImageStreamModality", DataList{stream}));
		ASSERT_TRUE(panel);
		auto* choice = qobject_cast<QComboBox*>(panel->propertiesWidget()->control("modality"));
		ASSERT_TRUE(choice) << "an enumeration";
		QStringList names;
		for (int i = 0; i < choice->count(); ++i)
			names << choice->itemText(i);
		EXPECT_EQ(names, (QStringList{"None", "X-Ray", "Ultrasound", "Video", "OCT", "LABEL"}));
		// The entry is looked up by its text because position and value differ: Ultrasound is item
		// 2 of the list but stands for modality 4.
		choice->setCurrentIndex(choice->findText("Ultrasound"));
		QTest::mouseClick(panel->computeButton(), Qt::LeftButton);
		EXPECT_EQ(stream->modality(), Data::Modality::Ultrasound);

		const QModelIndex name = window->dataItemModel()->indexOf(stream);
		ASSERT_TRUE(name.isValid());
		const QModelIndex badges = name.sibling(name.row(), DataItemModel::BadgeColumn);
		// The tooltip is split into lines and one line has to match exactly. The badge may follow
		// the change of the stream with a delay, hence the wait of up to 10 seconds.
		EXPECT_TRUE(waitFor([&] { return badges.data(Qt::ToolTipRole).toString().split('\n').contains("Ultrasound"); }, std::chrono::seconds(10)))
			<< badges.data(Qt::ToolTipRole).toString().toStdString();
		keepPicture(window.get(), "modality-window.png");

		// Now only the removal is offered; it takes the badge away.
		EXPECT_FALSE(SetImageStreamModalityAlgorithm::createCompatible(DataList{stream}, nullptr));
		AlgorithmController* removal = choose("Stream.RemoveImageStreamModality", DataList{stream});
		ASSERT_TRUE(removal) << "the host's own panel";
		// The remove panel offers nothing to set, so one click on compute is the whole
		// interaction.
		QTest::mouseClick(dynamic_cast<DefaultAlgorithmController*>(removal)->computeButton(), Qt::LeftButton);
		EXPECT_EQ(stream->modality(), Data::Modality::NA);
		EXPECT_TRUE(waitFor([&] { return !badges.data(Qt::ToolTipRole).toString().contains("Ultrasound"); }, std::chrono::seconds(10)));
	}
}

namespace SpacingPanelTest
{
	TEST(SpacingRegistrationGui, RowsInCatalogueOrderAndThePanelsTheyGet)
	{
		Quellmar::Test::guiApp();
		StreamAlgorithmFactory algorithms;
		std::vector<std::string> ids;
		for (const auto* d : algorithms.algorithmDescriptors())
			ids.push_back(d->id);
		// For an unknown id std::find returns the end, so the position equals the size of the
		// list; that is what the ASSERT_LT below catches.
		auto position = [&](const std::string& id) { return std::find(ids.begin(), ids.end(), id) - ids.begin(); };
		const struct
		{
			const char* id;
			const char* menuPath;
		} rows[] = {
			{"Stream.ImageStreamSpacingAttacher", "Streaming;Attach Spacing Information"},
			{"Stream.StreamAlgorithmExecutor", "Streaming;Execute Stream Algorithm"},
			{"Stream.CreateStreamIoFakeImage", "IO;Streaming;Fake Image Stream"},
			{"Stream.RemoveImageStreamModality", "Streaming;Remove Image Stream Modality"},
			{"Stream.SetImageStreamModality", "Streaming;Set Image Stream Modality"},
			{"Stream.VideoStreamExtraction", "Streaming;Extract selection to image set"},
		};
		// Each row is compared with the one before it, which fixes the order of all the rows while
		// other algorithms may stand between them.
		for (std::size_t i = 0; i < std::size(rows); ++i)
		{
			SCOPED_TRACE(rows[i].id);
			ASSERT_LT(position(rows[i].id), static_cast<long>(ids.size()));
			if (i > 0)
			{
				EXPECT_LT(position(rows[i - 1].id), position(rows[i].id));
			}
			EXPECT_EQ(algorithms.algorithmDescriptor(rows[i].id, true)->name, rows[i].menuPath);
		}

		StreamAlgorithmControllerFactory controllers;
		const std::vector<std::string> names = controllers.dataControllerNames();
		EXPECT_NE(std::find(names.begin(), names.end(), "Stream;Attach Spacing Information"), names.end());
		EXPECT_EQ(controllers.dataControllerName<SpacingAttachedImageStreamDataController>(), "Stream;Attach Spacing Information");

		ExecutorTest::FrameSource source;
		SetImageStreamModalityAlgorithm set(&source);
		// The panel is declared after the algorithm and the source, so it is destroyed before both
		// of them.
		std::unique_ptr<AlgorithmController> setPanel(controllers.create(&set));
		auto* generic = dynamic_cast<DefaultAlgorithmController*>(setPanel.get());
		ASSERT_TRUE(generic);
		// The set panel is the generic one with its status hidden, yet it still hands output to
		// the data model.
		EXPECT_FALSE(generic->showsStatus());
		EXPECT_TRUE(generic->addsOutputToDataModel());
		RemoveImageStreamModalityAlgorithm remove(&source);
		// Null means that this factory has no panel of its own for the algorithm. In the window
		// tests, where the host's factories are registered too, both algorithms get a
		// DefaultAlgorithmController all the same.
		EXPECT_EQ(std::unique_ptr<AlgorithmController>(controllers.create(&remove)), nullptr);
		ImageStreamSpacingAttacher attacher(&source);
		EXPECT_EQ(std::unique_ptr<AlgorithmController>(controllers.create(&attacher)), nullptr);
	}
}
