/*
 * Drives the template matching panel as a user would, with clicks, drags and menu actions in a
 * real main window, and compares the widgets with the algorithm behind them. Frames are emitted on
 * a separate thread, so the panel's reaction may be queued for the GUI thread, and a test has to
 * process events before it looks at the widgets. The fixture opens the algorithm through the
 * window's own action; the window owns stream, algorithm and panel, and the fixture keeps plain
 * pointers to them. One test does without the window, so that the panel can outlive its stream.
 */
#include "processing/ImageTemplateMatchingController.h"

#include "host/algorithm/DataModel.h"
#include "host/algorithm/FactoryRegistry.h"
#include "host/core/Filesystem.h"
#include "host/core/QtHelpers.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/InteractiveCroppingBox.h"
#include "host/gui/MainWindowBase.h"
#include "host/image/ImageTemplate.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "plugin/StreamAlgorithmControllerFactory.h"
#include "plugin/StreamAlgorithmFactory.h"
#include "plugin/StreamDataAnnotationFactory.h"
#include "processing/ImageStreamCache.h"
#include "processing/ImageTemplateMatchingAlgorithm.h"
#include "stream/ImageStream.h"
#include "stream/ImageStreamData.h"
#include "support/GuiTestApp.h"
#include "support/HostRegistry.h"
#include "support/PassiveStream.h"
#include "support/TestWait.h"

#include "ui_ImageTemplateMatchingController.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QTest>

#include <cstdint>
#include <thread>
#include <unistd.h>

using namespace Quellmar;

namespace TemplatePanelTests
{
	// Equal seeds give equal pixels, so a frame scores 1 against a template made from the same
	// seed. The 40x30 default is what the region checks calculate with.
	std::shared_ptr<SharedImage> panelPattern(int seed, int width = 40, int height = 30)
	{
		auto mem = MemImage::create(ImageDescriptor(PixelTypes::UByte, width, height), nullptr, MemImage::Copy);
		auto* p = static_cast<std::uint8_t*>(mem->data());
		for (int i = 0; i < width * height; ++i)
			p[i] = static_cast<std::uint8_t>(((i * (7 + 6 * seed) + seed * 31) % 97) * 2);
		return std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(mem)));
	}

	class PanelFrameStream : public Quellmar::Test::PassiveStream<ImageStream>
	{
	public:
		PanelFrameStream() : PassiveStream("Live") {}
		// Runs while the derived part still exists, before the base destructors.
		~PanelFrameStream() override { closeForDestruction(); }
		/// Emits a frame of pattern `seed` on a thread of its own, as a worker does.
		void produce(int seed)
		{
			std::thread producer([this, seed] {
				auto frame = std::make_shared<ImageStreamData>(this);
				// The image is built on the producer thread too; only the seed crosses over from
				// the caller.
				frame->setImages({panelPattern(seed)});
				signalNewData.emitSignal(frame);
			});
			// Once this returns, slots that ran directly on the producer thread are done and only
			// queued work is left. The GUI thread is blocked meanwhile, so such a slot must not
			// wait for it.
			producer.join();
		}
	};

	void drain()
	{
		// Several rounds, because handling one event can post another.
		for (int i = 0; i < 10; ++i)
			QCoreApplication::processEvents();
	}

	class TemplatePanelFixture : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			// Must come first: no widget can be created before the application object.
			Quellmar::Test::guiApp();
			Quellmar::Test::resetRegistryWithHostFactories();
			// The stream factories are added to the host's own before the window exists. The
			// action looked up by name below depends on them.
			FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmFactory>(new StreamAlgorithmFactory()));
			FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmControllerFactory>(new StreamAlgorithmControllerFactory()));
			FactoryRegistry::get().registerFactory(std::unique_ptr<DataAnnotationFactory>(new StreamDataAnnotationFactory()));
			window = std::make_unique<MainWindowBase>();
			window->resize(1000, 700);
			window->show();
			auto owned = std::make_unique<PanelFrameStream>();
			// The pointer is taken before the data model becomes the owner; it stays valid until
			// the window is reset.
			stream = owned.get();
			window->dataModel()->add(std::move(owned));
			// Kept as a member, so the stream's image set stays in use for the whole test.
			display = ImageStreamCache::ref().image(stream);
			view()->setVisibleData(DataList{display.imageSet});
			// The action is triggered for the selected data, so the stream is selected first.
			window->setSelectedData(DataList{stream});
			QAction* action = window->algorithmAction("Stream.ImageTemplateMatching");
			// A fatal failure in SetUp makes gtest skip the test body, so the tests can use these
			// pointers unchecked.
			ASSERT_TRUE(action);
			action->trigger();
			ASSERT_EQ(window->algorithms().size(), 1u);
			algorithm = dynamic_cast<ImageTemplateMatchingAlgorithm*>(window->algorithms().back());
			panel = dynamic_cast<ImageTemplateMatchingController*>(window->controller(algorithm));
			ASSERT_TRUE(algorithm && panel);
			ui = panel->form();
		}
		void TearDown() override
		{
			// Removes an answerer that a test may have set; it captures that test's local
			// variables by reference.
			QtHelpers::setFileDialogAnswerer({});
			// Given back while the stream still exists, since the window takes the stream with it
			// in the next line.
			display.reset();
			window.reset();
			// Cleared only after the window that used the factories is gone.
			FactoryRegistry::get().clear();
		}

		ImageView2D* view() const { return window->displayWidget()->view2D(0); }

		// The order matters: the click makes a template of the newest frame, and the second drain
		// lets the list and buttons catch up. The new template ends up selected.
		void addTemplate(int seed)
		{
			stream->produce(seed);
			drain();
			QTest::mouseClick(ui->addTemplateButton, Qt::LeftButton);
			drain();
		}

		std::unique_ptr<MainWindowBase> window;
		PanelFrameStream* stream = nullptr;
		StreamSharedImageSet display;
		ImageTemplateMatchingAlgorithm* algorithm = nullptr;
		ImageTemplateMatchingController* panel = nullptr;
		Ui_ImageTemplateMatchingController* ui = nullptr;
	};
}

using namespace TemplatePanelTests;
using ImageTemplateMatchingControllerGui = TemplatePanelFixture;

TEST_F(ImageTemplateMatchingControllerGui, FormAndTemplateList)
{
	EXPECT_EQ(panel->objectName(), "ImageTemplateMatchingController");
	EXPECT_EQ(ui->exportButton->text(), "Export");
	EXPECT_FALSE(ui->deleteTemplateButton->isEnabled());
	EXPECT_FALSE(ui->addRegionButton->isEnabled());
	EXPECT_FALSE(ui->copyFromButton->isEnabled());
	EXPECT_EQ(ui->similarityLabel->text(), "Similarity:");

	// "Add" before any frame: nothing.
	QTest::mouseClick(ui->addTemplateButton, Qt::LeftButton);
	// The click was accepted but there is no image to make a template from.
	EXPECT_EQ(ui->templatesListWidget->count(), 0);

	addTemplate(1);
	ASSERT_EQ(ui->templatesListWidget->count(), 1);
	QListWidgetItem* first = ui->templatesListWidget->item(0);
	EXPECT_EQ(first->text(), "template 1");
	// 35 is 32 + 2 + 1 in Qt's item flags: enabled, editable and selectable. Editable is what
	// allows renaming in place.
	EXPECT_EQ(static_cast<int>(first->flags()), 35);
	EXPECT_EQ(ui->templatesListWidget->currentRow(), 0);
	EXPECT_TRUE(ui->deleteTemplateButton->isEnabled());
	// Copying needs a second template to copy from; one alone leaves the button disabled.
	EXPECT_FALSE(ui->copyFromButton->isEnabled());
	EXPECT_TRUE(ui->addRegionButton->isEnabled());
	// The frame is compared with the template just made from it.
	EXPECT_EQ(ui->similarityLabel->text(), "Similarity: 1");

	addTemplate(2);
	ASSERT_EQ(ui->templatesListWidget->count(), 2);
	EXPECT_EQ(ui->templatesListWidget->currentRow(), 1);
	EXPECT_TRUE(ui->copyFromButton->isEnabled());
	// The menu leaves out the selected template: with two in the list it offers one.
	ASSERT_EQ(panel->copyFromMenu()->actions().size(), 1);
	EXPECT_EQ(panel->copyFromMenu()->actions()[0]->text(), "template 1");

	// Renaming in place to the other's name is undone; a free name is taken.
	QListWidgetItem* second = ui->templatesListWidget->item(1);
	// Setting the text reports a changed item just as finishing an edit does. The panel reacts at
	// once, so no events are processed before the check.
	second->setText("template 1");
	EXPECT_EQ(second->text(), "template 2");
	second->setText("probe view");
	EXPECT_EQ(algorithm->selectedImageTemplate()->name(), "probe view");

	// Clicking the first row selects its template.
	ui->templatesListWidget->setCurrentRow(0);
	EXPECT_EQ(algorithm->selectedImageTemplate()->name(), "template 1");
}

TEST_F(ImageTemplateMatchingControllerGui, LockOnBestMatchFollowsAndBlocksClicks)
{
	addTemplate(1);
	addTemplate(2);
	// Starts on the row that will not match, so that moving to row 1 proves the list follows.
	ui->templatesListWidget->setCurrentRow(0);
	QTest::mouseClick(ui->autoMatchCheckBox, Qt::LeftButton);
	ASSERT_TRUE(algorithm->isMatching());
	stream->produce(2);
	drain();
	EXPECT_EQ(ui->templatesListWidget->currentRow(), 1);
	// Clicks on the list do nothing while matching.
	const QRect firstRow = ui->templatesListWidget->visualItemRect(ui->templatesListWidget->item(0));
	// Sent to the viewport, because that is the child widget which receives mouse events in Qt's
	// item views.
	QTest::mouseClick(ui->templatesListWidget->viewport(), Qt::LeftButton, {}, firstRow.center());
	EXPECT_EQ(ui->templatesListWidget->currentRow(), 1);
	// Switched off by the algorithm: the box follows without echo.
	algorithm->setMatching(false);
	drain();
	EXPECT_FALSE(ui->autoMatchCheckBox->isChecked());
	// The same click as before now works, so it was the matching that blocked it and not the
	// position.
	QTest::mouseClick(ui->templatesListWidget->viewport(), Qt::LeftButton, {}, firstRow.center());
	EXPECT_EQ(ui->templatesListWidget->currentRow(), 0);
}

// The algorithm's selection can be ahead of the list's current row. Deleting must go by the
// template that was removed, not by the row, or list and algorithm would disagree.
TEST_F(ImageTemplateMatchingControllerGui, DeleteRemovesTheItemOfTheDeletedTemplate)
{
	addTemplate(1);
	addTemplate(2);
	ui->templatesListWidget->setCurrentRow(0);
	// Matching selects template 2 while the list's follow-up is still queued.
	stream->produce(2);
	algorithm->setMatching(true);
	ASSERT_EQ(algorithm->selectedImageTemplate()->name(), "template 2");
	ASSERT_EQ(ui->templatesListWidget->currentRow(), 0);
	algorithm->setMatching(false);
	// Called directly, which keeps the queued update pending. The algorithm deletes template 2, so
	// row 1 has to go although row 0 is current.
	panel->onDeleteTemplate();
	ASSERT_EQ(ui->templatesListWidget->count(), 1);
	EXPECT_EQ(ui->templatesListWidget->item(0)->text(), "template 1");
	// Compares the pointer as well as the text, since an item left with a deleted template could
	// still show a plausible name.
	EXPECT_EQ(static_cast<ImageTemplateItem*>(ui->templatesListWidget->item(0))->imageTemplate(), algorithm->imageTemplates()[0].get());
	EXPECT_EQ(ui->templatesListWidget->currentRow(), 0);
	drain();   // the matching's queued row (1) no longer exists: no current row
	// Puts a current row back, so the last template can be deleted by a click.
	ui->templatesListWidget->setCurrentRow(0);

	QTest::mouseClick(ui->deleteTemplateButton, Qt::LeftButton);
	drain();
	EXPECT_EQ(ui->templatesListWidget->count(), 0);
	EXPECT_FALSE(ui->deleteTemplateButton->isEnabled());
	EXPECT_FALSE(ui->addRegionButton->isEnabled());
}

TEST_F(ImageTemplateMatchingControllerGui, ARegionBoxIsDraggedWithTheMouse)
{
	addTemplate(1);
	QTest::mouseClick(ui->addRegionButton, Qt::LeftButton);
	drain();
	ASSERT_EQ(ui->regionsListWidget->count(), 1);
	EXPECT_EQ(ui->regionsListWidget->item(0)->text(), "region 1");
	InteractiveCroppingBox* box = panel->croppingBox();
	ASSERT_TRUE(box);
	// Zero offsets on both sides mean that the box spans the whole image. Its corners therefore
	// lie on the image corners, where the drags begin.
	EXPECT_EQ(box->cropOffsets(panel->croppingBoxImage()), std::make_pair(Eigen::Vector3i(0, 0, 0), Eigen::Vector3i(0, 0, 0)));
	ASSERT_EQ(view()->interactiveObjects().size(), 1u);

	// Paints at once, so the image rectangle asked for next belongs to a view that has been drawn.
	view()->repaint();
	const QRectF image = view()->imageRect(0);
	ASSERT_FALSE(image.isNull());
	// Drag the top-left corner to a quarter of the image, the bottom-right one to three quarters.
	auto drag = [this](QPointF from, QPointF to) {
		QTest::mousePress(view(), Qt::LeftButton, {}, from.toPoint());
		// A stop halfway gives the view more than one move, as a real drag would.
		QTest::mouseMove(view(), ((from + to) / 2).toPoint());
		QTest::mouseMove(view(), to.toPoint());
		QTest::mouseRelease(view(), Qt::LeftButton, {}, to.toPoint());
	};
	// The press is one pixel inside the image so that it lands on the corner and not beside it.
	drag(image.topLeft() + QPointF(1, 1), image.topLeft() + QPointF(image.width() / 4, image.height() / 4));
	drag(image.bottomRight() - QPointF(1, 1), image.topLeft() + QPointF(image.width() * 3 / 4, image.height() * 3 / 4));
	// A copy, so it can still be compared after more regions are added and the list changes.
	const ImageTemplate::Region region = algorithm->selectedImageTemplate()->regions()[0];
	// A quarter of 40x30 is (10, 7.5) and three quarters are (30, 22.5). The tolerance of 1 covers
	// the rounding between screen and image pixels.
	EXPECT_NEAR(region.lower.x(), 10, 1);
	EXPECT_NEAR(region.lower.y(), 8, 1);
	EXPECT_NEAR(region.upper.x(), 30, 1);
	EXPECT_NEAR(region.upper.y(), 23, 1);

	// Back on the region later: the box comes from the stored corners.
	QTest::mouseClick(ui->addRegionButton, Qt::LeftButton);
	ui->regionsListWidget->setCurrentRow(0);
	const auto offsets = panel->croppingBox()->cropOffsets(panel->croppingBoxImage());
	EXPECT_EQ(offsets.first, Eigen::Vector3i(region.lower.x(), region.lower.y(), 0));
	// The second offset counts from the far edge: an upper corner at x = 30 leaves 40 - 30 = 10.
	EXPECT_EQ(offsets.second, Eigen::Vector3i(40 - region.upper.x(), 30 - region.upper.y(), 0));

	// Copy from: with two templates the other one's regions come over.
	addTemplate(2);
	ASSERT_EQ(panel->copyFromMenu()->actions().size(), 1);
	panel->copyFromMenu()->actions()[0]->trigger();
	// The new template had no regions, so both of template 1's regions arrive.
	EXPECT_EQ(ui->regionsListWidget->count(), 2);

	QTest::mouseClick(ui->deleteRegionButton, Qt::LeftButton);
	EXPECT_EQ(ui->regionsListWidget->count(), 1);
	// A region stays current after the deletion, which is what allows the second click below.
	EXPECT_EQ(ui->regionsListWidget->currentRow(), 0);
	EXPECT_TRUE(ui->deleteRegionButton->isEnabled());
	QTest::mouseClick(ui->deleteRegionButton, Qt::LeftButton);
	EXPECT_EQ(ui->regionsListWidget->count(), 0);
	// With the last region gone the box must leave both the panel and the view.
	EXPECT_FALSE(panel->croppingBox());
	EXPECT_TRUE(view()->interactiveObjects().empty());
}

TEST_F(ImageTemplateMatchingControllerGui, ShowInViewAndBackThenDestroyWithBoxAndShownSet)
{
	addTemplate(1);
	QTest::mouseClick(ui->showCheckBox, Qt::LeftButton);
	ASSERT_TRUE(panel->shownSet());
	EXPECT_EQ(view()->visibleData(), DataList{panel->shownSet()});
	QTest::mouseClick(ui->showCheckBox, Qt::LeftButton);
	EXPECT_FALSE(panel->shownSet());
	// The panel has to remember what the view showed before, to put it back here.
	EXPECT_EQ(view()->visibleData(), DataList{display.imageSet});

	QTest::mouseClick(ui->showCheckBox, Qt::LeftButton);
	QTest::mouseClick(ui->addRegionButton, Qt::LeftButton);
	ASSERT_TRUE(panel->croppingBox());
	// Selecting other data takes the box out of the view; selecting the stream brings it back.
	window->setSelectedData(DataList());
	EXPECT_TRUE(view()->interactiveObjects().empty());
	// The handler gets the image set shown for the stream and not the stream itself; that is
	// enough to bring the box back.
	panel->onSelectedDataChanged(DataList{display.imageSet});
	EXPECT_EQ(view()->interactiveObjects().size(), 1u);

	// Removes the algorithm while its box and its set are still on show. The fixture's pointers to
	// algorithm and panel are not used after this.
	ASSERT_TRUE(window->removeAlgorithm(algorithm));
	drain();
	EXPECT_TRUE(view()->interactiveObjects().empty());
	EXPECT_TRUE(view()->visibleData().empty());
	// Draws once more, which would fail if the view still held on to something the panel owned.
	view()->repaint();
}

TEST_F(ImageTemplateMatchingControllerGui, FileDialogsAndExport)
{
	addTemplate(1);
	addTemplate(2);
	std::vector<QtHelpers::FileDialogRequest> asked;
	QString answer;
	// Takes the place of the real file dialog, which would wait for a user. It records each
	// request and returns `answer`; an empty answer means cancelled.
	QtHelpers::setFileDialogAnswerer([&](const QtHelpers::FileDialogRequest& r) {
		asked.push_back(r);
		return answer;
	});
	// The process id keeps test runs at the same time from sharing one file.
	const std::string path = Filesystem::tempDirectory().string() + "/panel-test-" + std::to_string(::getpid()) + ".qlm";
	answer = QString::fromStdString(path);
	QTest::mouseClick(ui->saveToButton, Qt::LeftButton);
	ASSERT_EQ(asked.size(), 1u);
	EXPECT_TRUE(asked[0].save);
	EXPECT_EQ(asked[0].settingsKey, "ImageTemplateMatchingController/saveTo");
	EXPECT_EQ(asked[0].caption, "Save image template set to...");
	EXPECT_EQ(asked[0].filter, "Quellmar file (*.qlm)");
	ASSERT_TRUE(Filesystem::Path(path).exists());

	// Cancelled open: the list is refilled from the algorithm all the same.
	QTest::mouseClick(ui->clearButton, Qt::LeftButton);
	EXPECT_EQ(ui->templatesListWidget->count(), 0);
	addTemplate(3);
	// Empties the widget only; the algorithm still has its template. A count of 1 after the
	// cancelled dialog therefore shows a refill.
	ui->templatesListWidget->clear();
	answer.clear();
	QTest::mouseClick(ui->openButton, Qt::LeftButton);
	ASSERT_EQ(asked.size(), 2u);
	EXPECT_FALSE(asked[1].save);
	EXPECT_EQ(asked[1].settingsKey, "ImageTemplateMatchingController/open");
	EXPECT_EQ(asked[1].caption, "Open image template set...");
	EXPECT_EQ(ui->templatesListWidget->count(), 1);

	answer = QString::fromStdString(path);
	QTest::mouseClick(ui->openButton, Qt::LeftButton);
	// The two saved templates replace the one made from pattern 3; they are not added to it.
	ASSERT_EQ(ui->templatesListWidget->count(), 2);
	EXPECT_EQ(ui->templatesListWidget->item(1)->text(), "template 2");
	::unlink(path.c_str());

	// Export: the set opens in the data list.
	const std::size_t before = window->dataModel()->size();
	QTest::mouseClick(ui->exportButton, Qt::LeftButton);
	// Exporting the set of two templates adds two entries to the data list.
	EXPECT_EQ(window->dataModel()->size(), before + 2);
	EXPECT_TRUE(window->statusText().startsWith("Opened "));
	// A file that cannot be opened gives false and a message in the status bar.
	EXPECT_FALSE(window->openFile("/no/such/file.qlm", 0));
	EXPECT_EQ(window->statusText(), "Could not open /no/such/file.qlm");
}

// Without a main window (which closes the algorithm with its stream): the panel outlives the stream.
TEST(ImageTemplateMatchingControllerAloneGui, TheDeletedStreamIsNotAskedFor)
{
	Quellmar::Test::guiApp();
	auto owned = std::make_unique<PanelFrameStream>();
	ImageTemplateMatchingAlgorithm algorithm(owned.get());
	owned->produce(1);
	// The panel works on an algorithm that the test owns, so it has to be destroyed first.
	auto panel = std::make_unique<WholePanel<ImageTemplateMatchingController>>(&algorithm);
	panel->init();
	// The slots are called directly, as there is no window to click in.
	panel->onAddTemplate();
	ASSERT_EQ(algorithm.imageTemplates().size(), 1u);
	// From here on both algorithm and panel live without their stream, and each call below has to
	// cope with that.
	owned.reset();
	EXPECT_EQ(algorithm.stream(), nullptr);
	panel->onSelectedDataChanged(DataList());
	panel->onShowInView(true);
	panel->showSelectedInView(nullptr);
	panel->onAddTemplate();
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::StatusMissingInput);
	// Destroyed explicitly, so that taking down a panel whose stream is gone is part of the test.
	panel.reset();
}

// Two templates, a region being dragged and "Lock on best match", as a user builds them. With
// QUELLMAR_SCREENSHOT_DIR set (under Xvfb), the main window's picture is saved there to look at.
TEST_F(ImageTemplateMatchingControllerGui, TwoTemplatesARegionAndLockOnBestMatch)
{
	addTemplate(1);
	addTemplate(2);
	QTest::mouseClick(ui->addRegionButton, Qt::LeftButton);
	view()->repaint();
	const QRectF image = view()->imageRect(0);
	ASSERT_FALSE(image.isNull());
	const QPointF from = image.topLeft() + QPointF(1, 1);
	// A third of the width and a quarter of the height, so the box stays visibly smaller than the
	// image.
	const QPointF to = image.topLeft() + QPointF(image.width() / 3, image.height() / 4);
	QTest::mousePress(view(), Qt::LeftButton, {}, from.toPoint());
	QTest::mouseMove(view(), to.toPoint());
	QTest::mouseRelease(view(), Qt::LeftButton, {}, to.toPoint());
	QTest::mouseClick(ui->autoMatchCheckBox, Qt::LeftButton);
	// Template 2 was added last and is selected, so a frame of pattern 1 makes the lock move the
	// selection back to row 0.
	stream->produce(1);
	drain();
	EXPECT_TRUE(ui->autoMatchCheckBox->isChecked());
	EXPECT_EQ(ui->templatesListWidget->currentRow(), 0);
	EXPECT_EQ(ui->similarityLabel->text(), "Similarity: 1");
	if (const char* dir = std::getenv("QUELLMAR_SCREENSHOT_DIR"))
	{
		window->repaint();
		drain();
		// save() returns false if the picture cannot be written, so a wrong directory fails the
		// test.
		EXPECT_TRUE(window->grab().save(QString::fromUtf8(dir) + "/template-matching-panel.png"));
	}
}
