/*
 * Tests the executor's panel through a real main window, mostly with the gestures a user makes:
 * select a source, choose the executor from the menu, type a name and press Start. The fixture
 * refills the global factory registry and builds a fresh window for each test. Frames come from a
 * producer thread or from the simulated stream, and the first one leads the executor to create its
 * per-frame algorithm. The panel then hides the choice and shows that algorithm's own panel, if a
 * factory provides one. Because this happens across threads, the tests wait for a condition before
 * they look at the widgets.
 */
#include "processing/StreamAlgorithmExecutorController.h"

#include "ExecutorTestSupport.h"

#include "host/algorithm/DataModel.h"
#include "host/algorithm/FactoryRegistry.h"
#include "host/algorithm/BasicImageProcessingAlgorithm.h"
#include "host/algorithm/ThresholdAlgorithm.h"
#include "host/core/Properties.h"
#include "host/gui/DataItemModel.h"
#include "host/gui/DataWidget.h"
#include "host/gui/DefaultAlgorithmController.h"
#include "host/gui/DefaultControllerDecorator.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "support/GuiTestApp.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/PropertiesWidget.h"
#include "plugin/StreamAlgorithmControllerFactory.h"
#include "plugin/StreamAlgorithmFactory.h"
#include "plugin/StreamDataAnnotationFactory.h"
#include "processing/StreamAlgorithmExecutor.h"
#include "simulated/FakeImageStream.h"
#include "support/HostRegistry.h"
#include "support/LogCapture.h"
#include "support/TestWait.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

using namespace Quellmar;
using namespace ExecutorTest;
using Quellmar::Test::LogCapture;
using Quellmar::Test::waitFor;

namespace ExecutorPanelTest
{
	/// The main window with the host's and the plug-in's factories, as the demo host has them.
	class ExecutorPanelFixture : public ::testing::Test
	{
	protected:
		// The order counts: Qt needs its application object before the first widget is made, and
		// the factories are registered before the window exists, so that it never works with a
		// half-filled registry.
		void SetUp() override
		{
			Quellmar::Test::guiApp();
			Quellmar::Test::resetRegistryWithHostFactories();
			FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmFactory>(new StreamAlgorithmFactory()));
			FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmControllerFactory>(new StreamAlgorithmControllerFactory()));
			FactoryRegistry::get().registerFactory(std::unique_ptr<DataAnnotationFactory>(new StreamDataAnnotationFactory()));
			// The hooks are reached through a global accessor, so whatever an earlier test set
			// there is dropped before this one begins.
			CopyHooks::get().reset();
			window = std::make_unique<MainWindowBase>();
			window->show();
		}
		void TearDown() override
		{
			// The window goes first, taking its panels and algorithms with it while the factories
			// still exist. Left to the fixture's destructor, which runs after TearDown(), it would
			// outlive the registry's contents.
			window.reset();
			FactoryRegistry::get().clear();
		}

		/// Puts a frame source into the data model and chooses the executor for it from the menu.
		StreamAlgorithmExecutorController* openPanel(FrameSource*& input)
		{
			// The data model becomes the owner of the source. `input` is a plain pointer for the
			// caller, read before the move empties `owned`, and it is valid as long as the model
			// keeps the source.
			auto owned = std::make_unique<FrameSource>("Source");
			input = owned.get();
			window->dataModel()->add(std::move(owned));
			window->setSelectedData(DataList{input});
			QAction* action = window->algorithmAction("Stream.StreamAlgorithmExecutor");
			// EXPECT with an explicit return is used because gtest's ASSERT macros work only in
			// functions that return void. The caller gets null after a failure and asserts on it.
			EXPECT_TRUE(action);
			if (!action)
				return nullptr;
			action->trigger();
			EXPECT_EQ(window->algorithms().size(), 1u);
			if (window->algorithms().empty())
				return nullptr;
			// A controller of another class, or none, also ends as null here.
			return dynamic_cast<StreamAlgorithmExecutorController*>(window->controller(window->algorithms().back()));
		}

		// Finds a descendant by object name and type, so the names given in the form are part of
		// what these tests rely on. A miss is reported with the name, and null is returned.
		template <typename T>
		static T* child(QWidget* panel, const char* name)
		{
			T* widget = panel->findChild<T*>(QString::fromLatin1(name));
			EXPECT_TRUE(widget) << name;
			return widget;
		}

		/// Replaces the combo box's text by typing, as a user does.
		static void type(QComboBox* box, const QString& text)
		{
			// Real key events go to the line edit, so the box reacts as it does to a user. Return
			// is not pressed, so the text stays mere edit text and is not added to the list.
			box->lineEdit()->selectAll();
			QTest::keyClick(box->lineEdit(), Qt::Key_Delete);
			QTest::keyClicks(box->lineEdit(), text);
		}

		/// Emits a frame on a thread of its own, as a stream's worker does (frames emitted on the
		/// GUI thread would reach the views directly, while the stream's signal is held).
		static void produce(FrameSource* input, int value)
		{
			// After the join the emission itself is over, but the executor may still be working on
			// the frame. Callers that need the result therefore wait for it afterwards.
			std::thread producer([input, value] { input->emitValue(value); });
			producer.join();
		}

		/// The panel column's decorator that shows `controller`, or null.
		static DefaultControllerDecorator* decoratorOf(Controller* controller) { return controller ? controller->getDecorator() : nullptr; }

		std::unique_ptr<MainWindowBase> window;
	};
}

namespace ExecutorPanelTest
{
	/// Counts the registry's requests for a panel of the test algorithm (gives none).
	class CountingControllerFactory : public AlgorithmControllerFactory
	{
	public:
		// Registered under a name of its own, next to the factories the fixture has set up.
		CountingControllerFactory()
			: AlgorithmControllerFactory("Counting", false)
		{
		}
		// Requests for other algorithms pass uncounted, so the number is not disturbed by panels
		// made for the executor itself. Returning null means that this factory offers no panel.
		AlgorithmController* create(Algorithm* algorithm) const override
		{
			if (dynamic_cast<CopyProcessor*>(algorithm))
				++calls;
			return nullptr;
		}
		// Mutable because create() is const in the interface and still has to count.
		mutable std::atomic<int> calls{0};
	};
}

using namespace ExecutorPanelTest;
using StreamAlgorithmExecutorControllerGui = ExecutorPanelFixture;

// Pins the form's fixed texts, sizes and ranges. No main window is involved: the panel stands
// alone on an executor that is never started. The source is declared first, so it outlives the
// executor that was given its address.
TEST_F(StreamAlgorithmExecutorControllerGui, TheFormAsDesigned)
{
	FrameSource input;
	StreamAlgorithmExecutor executor(&input);
	WholePanel<StreamAlgorithmExecutorController> panel(&executor);
	EXPECT_EQ(panel.windowTitle(), "Form");
	EXPECT_EQ(panel.size(), QSize(307, 155));
	EXPECT_EQ(child<QLabel>(&panel, "label_alg")->text(), "Algorithm:");
	EXPECT_EQ(child<QLabel>(&panel, "label")->text(), "Queue size:");
	auto* box = child<QComboBox>(&panel, "comboBox_alg");
	EXPECT_TRUE(box->isEditable());
	// The items are compared as one list, so their order is checked as well.
	// NamesOutsideTheListAreKeptAsTheyAre relies on it when it expects "Common Filters" at index
	// 3.
	QStringList items;
	for (int i = 0; i < box->count(); ++i)
		items << box->itemText(i);
	EXPECT_EQ(items, (QStringList{"Basic Processing", "Image Resampling", "Operations Sequence", "Common Filters", "Morphological Operations"}));
	auto* spin = child<QSpinBox>(&panel, "spinBox_queueSize");
	EXPECT_EQ(spin->minimum(), 1);
	EXPECT_EQ(spin->maximum(), 99);
	EXPECT_EQ(spin->value(), 5);
	EXPECT_EQ(child<QCheckBox>(&panel, "checkBox_blocking")->text(), "Blocking");
	EXPECT_EQ(child<QCheckBox>(&panel, "checkBox_gpu")->text(), "GPU");
	EXPECT_EQ(child<QPushButton>(&panel, "pushButton_start")->text(), "Start");
}

// Follows the normal path from the untouched panel over Start to the first frame, and checks what
// the panel shows at each stage.
TEST_F(StreamAlgorithmExecutorControllerGui, StartAddsTheOutputAndTheFirstFrameShowsTheAlgorithmsPanel)
{
	LogCapture log;
	FrameSource* input = nullptr;
	StreamAlgorithmExecutorController* panel = openPanel(input);
	ASSERT_TRUE(panel);
	StreamAlgorithmExecutor* executor = panel->executor();
	EXPECT_FALSE(executor->isOutputTaken()) << "nothing is computed before Start";
	EXPECT_EQ(window->dataModel()->dataList().size(), 1u);

	auto* box = child<QComboBox>(panel, "comboBox_alg");
	type(box, "Threshold");
	QTest::mouseClick(child<QPushButton>(panel, "pushButton_start"), Qt::LeftButton);
	EXPECT_EQ(executor->streamAlgorithmName(), "Threshold");
	// Start takes the output and hands it to the data model at once, although no frame has arrived
	// and no algorithm exists yet.
	ASSERT_TRUE(executor->isOutputTaken());
	ASSERT_TRUE(executor->outputStream());
	EXPECT_TRUE(window->dataModel()->contains(executor->outputStream()));
	EXPECT_EQ(panel->controlledStream(), executor->outputStream());
	// isHidden() tells whether the widget itself was hidden, regardless of whether its parents are
	// on screen at the moment.
	EXPECT_FALSE(child<QComboBox>(panel, "comboBox_alg")->isHidden()) << "the choice stays until the algorithm exists";
	EXPECT_FALSE(panel->dependentController());

	// Only a frame makes the executor create the algorithm, so the wait for the dependent panel
	// would run into its time limit without this line.
	produce(input, 200);
	ASSERT_TRUE(waitFor([&] { return panel->dependentController() != nullptr; }, std::chrono::seconds(30))) << log.dump();
	EXPECT_TRUE(child<QLabel>(panel, "label_alg")->isHidden());
	EXPECT_TRUE(child<QComboBox>(panel, "comboBox_alg")->isHidden());
	EXPECT_TRUE(child<QPushButton>(panel, "pushButton_start")->isHidden());
	// The queue size stays available while the algorithm runs; what disappears is the choice of
	// the algorithm.
	EXPECT_FALSE(child<QSpinBox>(panel, "spinBox_queueSize")->isHidden());

	auto* dependent = dynamic_cast<DefaultAlgorithmController*>(panel->dependentController());
	ASSERT_TRUE(dependent);
	// The same object, not a second instance: edits in this panel have to reach the algorithm that
	// processes the frames.
	EXPECT_EQ(dependent->algorithm(), executor->streamAlgorithm());
	// isVisibleTo() asks whether the button would show if the dependent panel were shown, so the
	// answer does not depend on the state of the surrounding window.
	EXPECT_FALSE(dependent->computeButton()->isVisibleTo(dependent)) << "the executor drives it frame by frame";
	DefaultControllerDecorator* decorator = decoratorOf(dependent);
	ASSERT_TRUE(decorator);
	EXPECT_EQ(decorator->title(), "Stream: Threshold");
	EXPECT_FALSE(decorator->isClosable());
	EXPECT_EQ(dependent->mainWindow(), window.get());

	// The dependent panel edits the running algorithm.
	Properties shown;
	// Reads the values back from the form. `threshold` starts at 0, so a parameter missing from
	// the form cannot pass for the expected 128.
	dependent->propertiesWidget()->configuration(&shown);
	int threshold = 0;
	EXPECT_TRUE(shown.param("threshold", threshold));
	EXPECT_EQ(threshold, 128);

	// Pressing Start again only renames; the algorithm stays.
	Algorithm* running = executor->streamAlgorithm();
	// The button is hidden by now, so the slot is called directly instead of clicking.
	panel->onStart();
	EXPECT_EQ(executor->streamAlgorithm(), running);
}

// Covers a panel that is made for an executor which already has its algorithm and whose output has
// already been taken. No frame is produced, so everything checked here comes from setting up the
// panel.
TEST_F(StreamAlgorithmExecutorControllerGui, InitOnAnExecutorThatRunsShowsTheAlgorithmsPanelAtOnce)
{
	// The fixture does not register the test algorithms; without this factory "Test.Copy" could
	// not be instantiated.
	FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmFactory>(new TestAlgorithmFactory()));
	auto owned = std::make_unique<FrameSource>("Source");
	FrameSource* input = owned.get();
	window->dataModel()->add(std::move(owned));
	SharedImageSet set(byteImage(1));
	// The image set serves to instantiate the algorithm, which the executor then receives
	// ready-made instead of creating it from a name at the first frame.
	auto executor = std::make_unique<StreamAlgorithmExecutor>(input, FactoryRegistry::get().instantiateAlgorithm("Test.Copy", DataList{&set}));
	window->dataModel()->add(executor->takeOutput());
	// Kept because addAlgorithm() takes the ownership and leaves `executor` empty.
	StreamAlgorithmExecutor* raw = executor.get();
	auto* panel = dynamic_cast<StreamAlgorithmExecutorController*>(window->addAlgorithm(std::move(executor)));
	ASSERT_TRUE(panel);
	EXPECT_TRUE(child<QComboBox>(panel, "comboBox_alg")->isHidden());
	EXPECT_EQ(panel->controlledStream(), raw->outputStream());
	// The test algorithm has no panel of its own: none is shown, the choice stays hidden.
	EXPECT_FALSE(panel->dependentController());
	EXPECT_EQ(child<QComboBox>(panel, "comboBox_alg")->currentText(), "Copy") << "the executor's name is appended and selected";
}

// A configured executor's first frame can create its per-frame algorithm before the panel made
// for it listens: the panel then hands the output to the data model and hides the choice at once.
TEST_F(StreamAlgorithmExecutorControllerGui, APanelMadeAfterTheFirstFrameCreatedTheAlgorithmTakesTheOutput)
{
	FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmFactory>(new TestAlgorithmFactory()));
	auto owned = std::make_unique<FrameSource>("Source");
	FrameSource* input = owned.get();
	window->dataModel()->add(std::move(owned));
	auto executor = std::make_unique<StreamAlgorithmExecutor>(input);
	Properties config;
	// The name arrives through the configuration, as with a restored setup, and nobody presses
	// Start.
	config.setParam("algorithmName", std::string("Test.Copy"));
	executor->configure(&config);
	produce(input, 5);
	// There is no panel yet whose widgets could be watched, so the executor itself is polled.
	ASSERT_TRUE(waitFor([&] { return executor->hasProcessor(); }, std::chrono::seconds(30)));
	// Makes sure of the starting point: the algorithm exists while the output still belongs to the
	// executor. Otherwise the checks below would not show that the panel took it.
	ASSERT_FALSE(executor->isOutputTaken());

	StreamAlgorithmExecutor* raw = executor.get();
	auto* panel = dynamic_cast<StreamAlgorithmExecutorController*>(window->addAlgorithm(std::move(executor)));
	ASSERT_TRUE(panel);
	// Checked straight after addAlgorithm() without waiting, since the panel has to take the
	// output while it is being set up. An announcement that came before the panel listened will
	// not be repeated.
	EXPECT_TRUE(raw->isOutputTaken());
	ASSERT_TRUE(raw->outputStream());
	EXPECT_TRUE(window->dataModel()->contains(raw->outputStream()));
	EXPECT_EQ(panel->controlledStream(), raw->outputStream());
	EXPECT_TRUE(child<QComboBox>(panel, "comboBox_alg")->isHidden());
	EXPECT_TRUE(child<QPushButton>(panel, "pushButton_start")->isHidden());
}

// The first half uses a lone panel and sets names on the executor; the second half types into a
// panel in the window, which has a source and an executor of its own.
TEST_F(StreamAlgorithmExecutorControllerGui, NamesOutsideTheListAreKeptAsTheyAre)
{
	FrameSource input;
	StreamAlgorithmExecutor executor(&input);
	executor.setStreamAlgorithmName("My Filter");
	WholePanel<StreamAlgorithmExecutorController> panel(&executor);
	auto* box = child<QComboBox>(&panel, "comboBox_alg");
	// Five fixed items plus the executor's own name, which is appended at index 5 and selected.
	EXPECT_EQ(box->count(), 6);
	EXPECT_EQ(box->itemText(5), "My Filter");
	EXPECT_EQ(box->currentText(), "My Filter");
	// An existing item is selected, not added again; the comparison is case-sensitive.
	executor.setStreamAlgorithmName("Common Filters");
	// The name is set on the executor directly, and updateGUI() is what carries it into the box.
	panel.updateGUI();
	EXPECT_EQ(box->count(), 6);
	EXPECT_EQ(box->currentIndex(), 3);
	executor.setStreamAlgorithmName("common filters");
	panel.updateGUI();
	// "common filters" differs from item 3 in its capitals, so it counts as unknown and becomes
	// the seventh item.
	EXPECT_EQ(box->count(), 7);

	// What the user types is used unchanged, UTF-8 included.
	FrameSource* source = nullptr;
	StreamAlgorithmExecutorController* shown = openPanel(source);
	ASSERT_TRUE(shown);
	auto* typed = child<QComboBox>(shown, "comboBox_alg");
	type(typed, "Schwellwert ");
	// The two bytes are one character in UTF-8. It is inserted at the cursor, behind the typed
	// blank, so the expected name ends in a blank and these two bytes.
	typed->lineEdit()->insert(QString::fromUtf8("\xC3\xBC"));   // not on the test keyboard
	shown->onStart();
	EXPECT_EQ(shown->executor()->streamAlgorithmName(), "Schwellwert \xC3\xBC");
}

// Checks both directions between the widgets and the executor's parameters, counting the
// executor's change signals along the way.
TEST_F(StreamAlgorithmExecutorControllerGui, TheBoxesAndTheQueueSizeReachTheExecutor)
{
	FrameSource* input = nullptr;
	StreamAlgorithmExecutorController* panel = openPanel(input);
	ASSERT_TRUE(panel);
	StreamAlgorithmExecutor* executor = panel->executor();
	int changes = 0;
	auto watch = executor->signalParametersChanged.connect([&]() { ++changes; });

	auto* blocking = child<QCheckBox>(panel, "checkBox_blocking");
	auto* gpu = child<QCheckBox>(panel, "checkBox_gpu");
	auto* spin = child<QSpinBox>(panel, "spinBox_queueSize");
	// Setting a check box to the state it already has makes Qt emit no toggled signal, so the
	// count has to stay 0.
	blocking->setChecked(false);   // the value it has: nothing happens
	gpu->setChecked(false);
	EXPECT_EQ(changes, 0);
	QTest::mouseClick(blocking, Qt::LeftButton);
	EXPECT_TRUE(executor->forceBlocking.value());
	gpu->setChecked(true);
	EXPECT_TRUE(executor->processOnGpu.value());
	spin->setValue(1);
	EXPECT_EQ(executor->queueSize.value(), 1);
	// One change each for blocking, GPU and queue size. A count above 3 would mean that a widget
	// writes its value more than once.
	EXPECT_EQ(changes, 3);

	// A change made elsewhere shows in the panel, without echo.
	executor->queueSize = 7;
	// Gives the panel the chance to follow through the event loop. The count then goes from 3 to 4
	// for the assignment alone; the spin box moving to 7 must not add another.
	QCoreApplication::processEvents();
	EXPECT_EQ(spin->value(), 7);
	EXPECT_EQ(changes, 4);
	// The callback refers to the local `changes`, while the executor lives on until TearDown().
	// The connection therefore has to end before this function does.
	watch->disconnect();
}

TEST_F(StreamAlgorithmExecutorControllerGui, InitTwiceKeepsOneConnectionPerSignal)
{
	FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmFactory>(new TestAlgorithmFactory()));
	FrameSource* input = nullptr;
	StreamAlgorithmExecutorController* panel = openPanel(input);
	ASSERT_TRUE(panel);
	StreamAlgorithmExecutor* executor = panel->executor();
	// The panel was set up when the window created it; these calls repeat that on a panel in use.
	panel->init();
	panel->init();

	// Each widget signal reaches its slot once: the first disconnect finds a connection, the
	// second none.
	using P = StreamAlgorithmExecutorController;
	auto* spin = child<QSpinBox>(panel, "spinBox_queueSize");
	auto* gpu = child<QCheckBox>(panel, "checkBox_gpu");
	auto* blocking = child<QCheckBox>(panel, "checkBox_blocking");
	auto* start = child<QPushButton>(panel, "pushButton_start");
	// After this loop the four widgets no longer reach the panel's slots, which is why the
	// remaining steps act on the executor and not on the form.
	for (int round = 0; round < 2; ++round)
	{
		const bool expected = round == 0;
		EXPECT_EQ(QObject::disconnect(spin, QOverload<int>::of(&QSpinBox::valueChanged), panel, &P::onQueueSizeChanged), expected);
		EXPECT_EQ(QObject::disconnect(gpu, &QCheckBox::toggled, panel, &P::onRunOnGPUChanged), expected);
		EXPECT_EQ(QObject::disconnect(blocking, &QCheckBox::toggled, panel, &P::onBlockingChanged), expected);
		EXPECT_EQ(QObject::disconnect(start, &QPushButton::clicked, panel, &P::onStart), expected);
	}

	// One announcement of the executor asks the registry for one new dependent panel.
	auto counter = std::make_unique<CountingControllerFactory>();
	// The registry owns the factory from the next line on. The plain pointer stays usable because
	// the registry is cleared only in TearDown().
	CountingControllerFactory* counting = counter.get();
	FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmControllerFactory>(std::move(counter)));
	executor->setStreamAlgorithmName("Test.Copy");
	// The qualified call runs the base class's init() alone, without the steps a derived init()
	// adds.
	panel->StreamControllerBase::init();
	produce(input, 9);
	ASSERT_TRUE(waitFor([&] { return counting->calls.load() > 0; }, std::chrono::seconds(30)));
	// The wait above ends at the first request. These rounds give a surplus one, still queued in
	// the event loop, time to arrive before the count is compared.
	for (int i = 0; i < 10; ++i)
		QCoreApplication::processEvents();
	EXPECT_EQ(counting->calls.load(), 1);
	// Announces the output by hand. One more request is right, from 1 to 2; a doubled connection
	// would ask twice and give 3.
	executor->signalOutputChanged.emitSignal();
	for (int i = 0; i < 10; ++i)
		QCoreApplication::processEvents();
	EXPECT_EQ(counting->calls.load(), 2);
}

TEST_F(StreamAlgorithmExecutorControllerGui, ClosingThePanelRemovesTheAlgorithmsPanelAndTheOutput)
{
	FrameSource* input = nullptr;
	StreamAlgorithmExecutorController* panel = openPanel(input);
	ASSERT_TRUE(panel);
	StreamAlgorithmExecutor* executor = panel->executor();
	type(child<QComboBox>(panel, "comboBox_alg"), "Threshold");
	panel->onStart();
	// Noted for the comparison further down. Once the panel has been removed, the pointer is only
	// looked up in the data model and never followed.
	Stream* output = executor->outputStream();
	produce(input, 1);
	ASSERT_TRUE(waitFor([&] { return panel->dependentController() != nullptr; }, std::chrono::seconds(30)));
	// A QPointer becomes null when its object is destroyed, so the checks below prove that the
	// widgets were deleted and not merely hidden.
	QPointer<QWidget> dependentWidget = panel->dependentController()->widget();
	QPointer<DefaultControllerDecorator> decorator = panel->dependentController()->getDecorator();
	ASSERT_TRUE(decorator);

	EXPECT_TRUE(window->removeAlgorithm(executor));
	EXPECT_FALSE(dependentWidget);
	EXPECT_FALSE(decorator);
	EXPECT_FALSE(window->dataModel()->contains(output));
	// The one remaining entry is the source, which does not belong to the panel.
	EXPECT_EQ(window->dataModel()->dataList().size(), 1u);
	// The source keeps emitting into nothing.
	produce(input, 2);
}

// Here the end comes from the other side: the source is deleted through the data widget, as a user
// would do it, and the executor has to follow.
TEST_F(StreamAlgorithmExecutorControllerGui, DeletingTheSourceClosesTheExecutor)
{
	FrameSource* input = nullptr;
	StreamAlgorithmExecutorController* panel = openPanel(input);
	ASSERT_TRUE(panel);
	type(child<QComboBox>(panel, "comboBox_alg"), "Threshold");
	panel->onStart();
	produce(input, 1);
	ASSERT_TRUE(waitFor([&] { return panel->dependentController() != nullptr; }, std::chrono::seconds(30)));
	// `input` points to a deleted object from here on and is not used again.
	window->dataWidget()->deleteData(DataList{input});
	// Waits because the executor need not be gone when deleteData() returns.
	ASSERT_TRUE(waitFor([&] { return window->algorithms().empty(); }, std::chrono::seconds(30)));
	EXPECT_TRUE(window->dataModel()->dataList().empty()) << "the panel deletes its output stream when it goes";
}

// Chooses the simulated stream and the executor from the menus, types the host algorithm's name,
// presses Start and grabs the window: the 2D view shows the simulated frames and their threshold.
// With QUELLMAR_SCREENSHOT_DIR set the picture is kept there ("executor-window.png").
TEST_F(StreamAlgorithmExecutorControllerGui, TheProcessedStreamIsShownInThe2DView)
{
	LogCapture log(Log::Warning);
	window->resize(1280, 800);
	QAction* create = window->algorithmAction("Stream.CreateStreamIoFakeImage");
	ASSERT_TRUE(create);
	create->trigger();
	ASSERT_EQ(window->dataModel()->dataList().size(), 1u) << log.dump();
	auto* source = dynamic_cast<FakeImageStream*>(window->dataModel()->dataList()[0]);
	ASSERT_TRUE(source);
	// The simulated stream is started by its own menu action and produces frames by itself, so
	// this test needs no produce().
	ASSERT_TRUE(waitFor([&] { return source->currentState() == Stream::Running; }, std::chrono::seconds(30)));

	window->setSelectedData(DataList{source});
	QAction* execute = window->algorithmAction("Stream.StreamAlgorithmExecutor");
	ASSERT_TRUE(execute);
	execute->trigger();
	auto* panel = dynamic_cast<StreamAlgorithmExecutorController*>(window->controller(window->algorithms().back()));
	ASSERT_TRUE(panel);
	type(child<QComboBox>(panel, "comboBox_alg"), "Threshold");
	QTest::mouseClick(child<QPushButton>(panel, "pushButton_start"), Qt::LeftButton);
	ASSERT_TRUE(waitFor([&] { return panel->dependentController() != nullptr; }, std::chrono::seconds(30))) << log.dump();
	Stream* output = panel->executor()->outputStream();
	ASSERT_TRUE(output);

	ImageView2D* view = window->displayWidget()->view2D(0);
	ASSERT_TRUE(view);
	// Both streams are shown once their frames reached the view.
	ASSERT_TRUE(waitFor([&] {
		// The view takes in frames and lays itself out through events, so each try handles the
		// pending ones first. Rectangle 0 belongs to the source and 1 to the output; a width above
		// 10 means that the second picture has been laid out.
		QCoreApplication::processEvents();
		return view->imageRect(1).width() > 10;
	}, std::chrono::seconds(30))) << log.dump();
	// At least another 200 ms of event handling, so that the window is painted with actual frames
	// before it is grabbed.
	for (int i = 0; i < 20; ++i)
	{
		QCoreApplication::processEvents();
		QTest::qWait(10);
	}

	const QPixmap picture = window->grab();
	ASSERT_FALSE(picture.isNull());
	if (const char* dir = std::getenv("QUELLMAR_SCREENSHOT_DIR"))
	{
		EXPECT_TRUE(picture.save(QDir(QString::fromLocal8Bit(dir)).filePath("executor-window.png"), "PNG"));
	}

	// The source's picture has many grey levels, the threshold's only black and white.
	const QImage image = picture.toImage();
	// imageRect() is in the view's coordinates but the picture covers the whole window, so the
	// rectangles are shifted by the view's position in it.
	const QPoint offset = view->mapTo(window.get(), QPoint(0, 0));
	// Samples one displayed picture and collects its grey levels, the number of samples and how
	// many of them are nearly black or white. Three pixels are left out on each side to stay clear
	// of the border. A 200 x 200 rectangle shrinks to 194 x 194, and at every second pixel in both
	// directions gives 97 x 97 = 9409 samples.
	auto levels = [&](const QRectF& rect, int& extreme, int& total, std::set<int>& greys) {
		const QRect r = rect.toRect().adjusted(3, 3, -3, -3).translated(offset);
		for (int y = r.top(); y <= r.bottom(); y += 2)
			for (int x = r.left(); x <= r.right(); x += 2)
			{
				const int g = qGray(image.pixel(x, y));
				greys.insert(g);
				// 9 and 246 count as extreme, 10 and 245 do not. The margin lets slightly smoothed
				// black and white still count.
				extreme += (g < 10 || g > 245) ? 1 : 0;
				++total;
			}
	};
	int extremeSource = 0, totalSource = 0, extremeResult = 0, totalResult = 0;
	std::set<int> greysSource, greysResult;
	levels(view->imageRect(0), extremeSource, totalSource, greysSource);
	levels(view->imageRect(1), extremeResult, totalResult, greysResult);
	// An empty rectangle would give no samples and make the comparisons below meaningless.
	ASSERT_GT(totalSource, 100);
	ASSERT_GT(totalResult, 100);
	// The view scales the 100 x 100 frames up smoothly, so the threshold's edges show a few
	// intermediate levels.
	EXPECT_GT(greysSource.size(), 20u) << "the simulated frame";
	// With 9409 samples, fewer than 4704 may be extreme in the source, while the result needs more
	// than 7056.
	EXPECT_LT(extremeSource, totalSource / 2) << "the simulated frame";
	EXPECT_GT(extremeResult, totalResult * 3 / 4) << "the thresholded frame";

	// The data tree describes both streams: the source runs; the output is fed by the executor
	// and stays closed until someone starts it (which would start the source).
	DataItemModel* model = window->dataItemModel();
	// The cast to Stream* gives both pairs the same type, which the braced list needs.
	for (const auto& [stream, badge] : {std::make_pair(static_cast<Stream*>(source), "Stream Running"), std::make_pair(output, "Stream Closed")})
	{
		// The index found for the stream is one cell of its row; description and badge are read
		// from the sibling columns of that row.
		const QModelIndex row = model->indexOf(stream);
		ASSERT_TRUE(row.isValid());
		EXPECT_EQ(model->data(row.sibling(row.row(), DataItemModel::DescriptionColumn)).toString(), "Image Stream");
		EXPECT_EQ(model->data(row.sibling(row.row(), DataItemModel::BadgeColumn)).toString(), badge);
		EXPECT_FALSE(model->data(row, Qt::DecorationRole).isNull());
	}
}

// The panel's default choice, "Basic Processing", is a host algorithm: Start without typing
// anything processes the simulated stream, the 2D view shows both streams and the algorithm's
// panel edits it while it runs. With QUELLMAR_SCREENSHOT_DIR set the picture is kept there
// ("executor-basic-processing.png").
TEST_F(StreamAlgorithmExecutorControllerGui, TheDefaultChoiceProcessesTheSimulatedStream)
{
	LogCapture log(Log::Warning);
	window->resize(1280, 800);
	QAction* create = window->algorithmAction("Stream.CreateStreamIoFakeImage");
	ASSERT_TRUE(create);
	create->trigger();
	ASSERT_EQ(window->dataModel()->dataList().size(), 1u) << log.dump();
	auto* source = dynamic_cast<FakeImageStream*>(window->dataModel()->dataList()[0]);
	ASSERT_TRUE(source);
	ASSERT_TRUE(waitFor([&] { return source->currentState() == Stream::Running; }, std::chrono::seconds(30)));

	window->setSelectedData(DataList{source});
	QAction* execute = window->algorithmAction("Stream.StreamAlgorithmExecutor");
	ASSERT_TRUE(execute);
	execute->trigger();
	auto* panel = dynamic_cast<StreamAlgorithmExecutorController*>(window->controller(window->algorithms().back()));
	ASSERT_TRUE(panel);
	// Nothing is typed in this test, so Start has to work with the entry the box selects by
	// itself.
	EXPECT_EQ(child<QComboBox>(panel, "comboBox_alg")->currentText(), "Basic Processing");
	QTest::mouseClick(child<QPushButton>(panel, "pushButton_start"), Qt::LeftButton);
	ASSERT_TRUE(waitFor([&] { return panel->dependentController() != nullptr; }, std::chrono::seconds(30))) << log.dump();
	Stream* output = panel->executor()->outputStream();
	ASSERT_TRUE(output);
	Collector collector(*output);
	// Three frames at the output prove that the algorithm keeps processing, and that it exists
	// before its id is read on the next line.
	ASSERT_TRUE(collector.waitForCount(3)) << log.dump();
	// The box shows a display name, while the registry identifies the algorithm by an id; the
	// executor has resolved one to the other.
	EXPECT_EQ(panel->executor()->streamAlgorithm()->factoryInfo().id, "Host.BasicProcessing");

	auto* dependent = dynamic_cast<DefaultAlgorithmController*>(panel->dependentController());
	ASSERT_TRUE(dependent);
	EXPECT_EQ(decoratorOf(dependent)->title(), "Stream: Basic Processing");
	EXPECT_FALSE(dependent->computeButton()->isVisibleTo(dependent));
	// Its form edits the running algorithm.
	auto* algorithm = dynamic_cast<BasicImageProcessingAlgorithm*>(panel->executor()->streamAlgorithm());
	ASSERT_TRUE(algorithm);
	auto* invert = dependent->propertiesWidget()->findChild<QCheckBox*>(QStringLiteral("invert"));
	ASSERT_TRUE(invert);
	// The click goes through the form while frames keep arriving, and the running algorithm's
	// settings must show it at once, without a new Start.
	invert->click();
	EXPECT_TRUE(invert->isChecked());
	EXPECT_TRUE(algorithm->settings().invert);

	ImageView2D* view = window->displayWidget()->view2D(0);
	ASSERT_TRUE(view);
	// As in the threshold test, the output counts as shown when the second picture has a real
	// width.
	ASSERT_TRUE(waitFor([&] {
		QCoreApplication::processEvents();
		return view->imageRect(1).width() > 10;
	}, std::chrono::seconds(30))) << log.dump();
	for (int i = 0; i < 20; ++i)
	{
		QCoreApplication::processEvents();
		QTest::qWait(10);
	}
	if (const char* dir = std::getenv("QUELLMAR_SCREENSHOT_DIR"))
	{
		EXPECT_TRUE(window->grab().save(QDir(QString::fromLocal8Bit(dir)).filePath("executor-basic-processing.png"), "PNG"));
	}
	// A busy machine may make the executor drop its oldest waiting frames, which it reports.
	EXPECT_TRUE(log.atLeastBesidesBacklog(Log::Warning).empty()) << log.dump();
}
