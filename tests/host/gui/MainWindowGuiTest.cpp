#include "host/algorithm/Algorithm.h"
#include "host/algorithm/AlgorithmControllerFactory.h"
#include "host/algorithm/AlgorithmFactory.h"
#include "host/algorithm/DataDisplayHandler.h"
#include "host/algorithm/DataDisplayHandlerFactory.h"
#include "host/algorithm/DataModel.h"
#include "host/algorithm/FactoryRegistry.h"
#include "host/algorithm/SelectionWidget.h"
#include "host/core/DataGroup.h"
#include "host/core/Properties.h"
#include "host/geometry/Mesh.h"
#include "host/gui/AlgorithmController.h"
#include "host/gui/DataItemModel.h"
#include "host/gui/DataWidget.h"
#include "host/gui/DefaultAlgorithmController.h"
#include "host/gui/DefaultControllerDecorator.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/ImageView3D.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/PoseObject.h"
#include "host/gui/PropertiesWidget.h"
#include "host/image/MemImage.h"
#include "host/image/PixelType.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"

#include "support/GuiTestApp.h"
#include "support/TestWait.h"

#include <QAction>
#include <QDockWidget>
#include <QHeaderView>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTreeView>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Quellmar;

namespace
{
	std::vector<std::string> g_events;

	/// An algorithm for an empty data list (or, as `NeedsData`, for exactly one item).
	class TestAlgorithm : public Algorithm
	{
	public:
		explicit TestAlgorithm(const DataList& data = DataList())
			: m_data(data)
		{
		}
		~TestAlgorithm() override { g_events.push_back("algorithm destroyed"); }
		static bool createCompatible(const DataList& data, Algorithm** out)
		{
			if (!data.empty())
				return false;
			if (out)
				*out = new TestAlgorithm();
			return true;
		}
		void compute() override
		{
			++computed;
			setStatus(StatusSuccess);
		}
		void configure(const Properties* p) override
		{
			if (p)
				p->param("level", level);
		}
		void configuration(Properties* p) const override
		{
			if (p)
				p->setParam("level", level);
		}
		int computed = 0;
		int level = 3;
		DataList m_data;
	};

	class OtherAlgorithm : public TestAlgorithm
	{
	public:
		static bool createCompatible(const DataList& data, Algorithm** out)
		{
			if (!data.empty())
				return false;
			if (out)
				*out = new OtherAlgorithm();
			return true;
		}
	};

	class NeedsData : public TestAlgorithm
	{
	public:
		using TestAlgorithm::TestAlgorithm;
		static bool createCompatible(const DataList& data, Algorithm** out)
		{
			if (data.size() != 1)
				return false;
			if (out)
				*out = new NeedsData(data);
			return true;
		}
	};

	class TestPanel
		: public QWidget
		, public AlgorithmController
	{
	public:
		explicit TestPanel(Algorithm* a)
			: AlgorithmController(a)
		{
		}
		~TestPanel() override { g_events.push_back("panel destroyed"); }
		void init() override { ++inits; }
		int inits = 0;
	};

	/// Gives `TestAlgorithm` (exactly) a `TestPanel`, nothing to anything else.
	class TestControllerFactory : public AlgorithmControllerFactory
	{
	public:
		TestControllerFactory()
			: AlgorithmControllerFactory("Test", true)
		{
		}
		AlgorithmController* create(Algorithm* a) const override
		{
			return a && typeid(*a) == typeid(TestAlgorithm) ? new WholePanel<TestPanel>(a) : nullptr;
		}
	};

	/// Registers the test factories for one test and clears the registry afterwards.
	struct RegistryFixture
	{
		RegistryFixture()
		{
			FactoryRegistry::get().clear();
			auto algorithms = std::make_unique<AlgorithmFactory>("Test", true);
			algorithms->registerAlgorithm<TestAlgorithm>("Alpha", "Tools;Alpha");
			algorithms->registerAlgorithm<OtherAlgorithm>("Beta", "Tools;Deep;Beta");
			algorithms->registerAlgorithm<NeedsData>("Gamma", "Gamma");
			algorithms->registerAlgorithm<OtherAlgorithm>("Hidden", "Tools;Hidden", AlgorithmAttributes::Hidden);
			FactoryRegistry::get().registerFactory(std::move(algorithms));
			FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmControllerFactory>(new TestControllerFactory()));
			g_events.clear();
		}
		~RegistryFixture() { FactoryRegistry::get().clear(); }
	};

	std::unique_ptr<SharedImageSet> gradientImage(int w, int h)
	{
		auto mem = std::shared_ptr<MemImage>(MemImage::create(ImageDescriptor(PixelTypes::UByte, w, h)));
		auto* p = static_cast<unsigned char*>(mem->data());
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
				p[y * w + x] = static_cast<unsigned char>(255 * x / (w - 1));
		auto set = std::make_unique<SharedImageSet>(std::make_shared<SharedImage>(std::shared_ptr<Image>(mem)));
		set->setName("gradient");
		return set;
	}

	/// The width the 2D and 3D views take together, from the left edge of the one to the right
	/// edge of the other.
	int viewsWidth(MainWindowBase& window)
	{
		const QWidget* view2D = window.displayWidget()->view2D(0);
		const QWidget* view3D = window.displayWidget()->view3D(0);
		return view3D->mapTo(&window, QPoint(view3D->width(), 0)).x() - view2D->mapTo(&window, QPoint(0, 0)).x();
	}

	QScrollArea* panelScroll(MainWindowBase& window)
	{
		return window.panelDock()->findChild<QScrollArea*>(QStringLiteral("panelScrollArea"));
	}

	/// The panel gets at least `wide` pixels, nothing scrolls sideways, and its frame's right edge
	/// with the close button is inside the column.
	void expectShownWhole(MainWindowBase& window, TestPanel& panel, int wide)
	{
		QScrollArea* scroll = panelScroll(window);
		ASSERT_TRUE(scroll);
		EXPECT_TRUE(Quellmar::Test::waitFor([&] { return panel.width() >= wide && !scroll->horizontalScrollBar()->isVisible(); }))
			<< "panel " << panel.width() << " in a viewport of " << scroll->viewport()->width();
		DefaultControllerDecorator* frame = panel.getDecorator();
		ASSERT_TRUE(frame);
		EXPECT_LE(frame->mapTo(scroll->viewport(), QPoint(frame->width(), 0)).x(), scroll->viewport()->width());
	}

	/// A data object that only `OptionsTestHandler` shows: its display options are an empty
	/// widget whose size the test sets.
	class OptionsTestData : public Data
	{
	public:
		OptionsTestData()
			: Data("options test data")
		{
		}
		Kind kind() const override { return Kind::Other; }
	};

	/// Gives `OptionsTestData` a display options editor (and shows it in no view).
	class OptionsTestHandler : public DataDisplayHandler
	{
	public:
		bool handlesType(const Data* data) const override { return dynamic_cast<const OptionsTestData*>(data) != nullptr; }
		std::unique_ptr<QWidget> createDisplayOptionsWidget(Data* /*data*/, GUI::DisplayBase& /*display*/, GUI::View& /*view*/) const override
		{
			return std::make_unique<QWidget>();
		}
	};

	/// Adds an `OptionsTestData` to the window and selects it; returns its display options editor.
	QWidget* selectDataWithOptions(MainWindowBase& window)
	{
		const std::string name = "Test.OptionsTestHandler";
		if (!DataDisplayHandlerFactory::isRegistered(name))
			DataDisplayHandlerFactory::registerHandler(name, []() -> std::unique_ptr<DataDisplayHandler> { return std::make_unique<OptionsTestHandler>(); });
		Data* data = window.dataModel()->add(std::make_unique<OptionsTestData>());
		window.setSelectedData(DataList{data});
		return window.displayOptionsWidget();
	}

	QScrollArea* optionsScroll(MainWindowBase& window)
	{
		return window.displayOptionsDock()->findChild<QScrollArea*>(QStringLiteral("displayOptionsScrollArea"));
	}

	/// Whether the widget's right and bottom edges are inside the scroll area's viewport.
	bool insideViewport(const QScrollArea& scroll, const QWidget& widget)
	{
		const QPoint corner = widget.mapTo(scroll.viewport(), QPoint(widget.width(), widget.height()));
		return corner.x() <= scroll.viewport()->width() && corner.y() <= scroll.viewport()->height();
	}
}

TEST(MainWindowGui, TheAlgorithmMenuListsEveryRegisteredPathButHiddenOnes)
{
	Quellmar::Test::guiApp();
	RegistryFixture registry;
	MainWindowBase window;
	const std::vector<std::string> expected = {"Tools;Alpha", "Tools;Deep;Beta", "Gamma"};
	EXPECT_EQ(window.algorithmMenuPaths(), expected);
	ASSERT_TRUE(window.algorithmAction("Test.Beta"));
	EXPECT_EQ(window.algorithmAction("Test.Beta")->text(), QString("Beta"));
	EXPECT_EQ(window.algorithmAction("Test.Hidden"), nullptr);
}

TEST(MainWindowGui, ChoosingAnAlgorithmCreatesItWithTheControllerTheFactoriesName)
{
	Quellmar::Test::guiApp();
	RegistryFixture registry;
	MainWindowBase window;

	window.algorithmAction("Test.Alpha")->trigger();
	ASSERT_EQ(window.algorithms().size(), 1u);
	Algorithm* alpha = window.algorithms()[0];
	EXPECT_EQ(alpha->factoryInfo().id, "Test.Alpha");
	auto* panel = dynamic_cast<TestPanel*>(window.controller(alpha));
	ASSERT_TRUE(panel);
	EXPECT_EQ(panel->inits, 1);
	EXPECT_EQ(panel->mainWindow(), &window);
	EXPECT_EQ(panel->displayWidget(), window.displayWidget());
	ASSERT_TRUE(panel->getDecorator());
	EXPECT_EQ(panel->getDecorator()->title(), QString("Alpha"));

	// A subclass is not what the controller factory names: it gets the host's default panel.
	window.algorithmAction("Test.Beta")->trigger();
	ASSERT_EQ(window.algorithms().size(), 2u);
	auto* fallback = dynamic_cast<DefaultAlgorithmController*>(window.controller(window.algorithms()[1]));
	ASSERT_TRUE(fallback);
	auto* level = qobject_cast<QSpinBox*>(fallback->propertiesWidget()->control("level"));
	ASSERT_TRUE(level);
	EXPECT_EQ(level->value(), 3);
	level->setValue(5);
	EXPECT_EQ(static_cast<TestAlgorithm*>(window.algorithms()[1])->level, 5);
	fallback->computeButton()->click();
	EXPECT_EQ(static_cast<TestAlgorithm*>(window.algorithms()[1])->computed, 1);
}

TEST(MainWindowGui, AnAlgorithmThatDeclinesTheSelectionIsNotCreated)
{
	Quellmar::Test::guiApp();
	RegistryFixture registry;
	MainWindowBase window;
	window.algorithmAction("Test.Gamma")->trigger();
	EXPECT_TRUE(window.algorithms().empty());
	EXPECT_TRUE(window.statusText().contains("cannot be used"));
	EXPECT_EQ(window.createAlgorithm("Test.Nothing", DataList()), nullptr);
}

TEST(MainWindowGui, ClosingIsQueuedAndTheControllerGoesBeforeItsAlgorithm)
{
	Quellmar::Test::guiApp();
	RegistryFixture registry;
	MainWindowBase window;
	Algorithm* alpha = window.createAlgorithm("Test.Alpha", DataList());
	ASSERT_TRUE(alpha);
	window.controller(alpha)->closeAlgorithm(true);
	EXPECT_EQ(window.algorithms().size(), 1u);   // still there: the caller may be the panel itself
	EXPECT_TRUE(Quellmar::Test::waitFor([&] { return window.algorithms().empty(); }));
	const std::vector<std::string> expected = {"panel destroyed", "algorithm destroyed"};
	EXPECT_EQ(g_events, expected);
	// It is the algorithm that closed (an IO algorithm's stream, say, keeps running).
	EXPECT_EQ(window.statusText(), "Closed the algorithm Alpha");
}

TEST(MainWindowGui, DeletingInputDataClosesTheAlgorithmAndTheItemModelAnnouncesFirst)
{
	Quellmar::Test::guiApp();
	RegistryFixture registry;
	MainWindowBase window;
	Data* image = window.dataModel()->add(gradientImage(16, 8));
	ASSERT_TRUE(image);
	window.setSelectedData(DataList{image});
	EXPECT_EQ(window.selectedData(), DataList{image});
	ASSERT_TRUE(window.createAlgorithm("Test.Gamma", window.selectedData()));

	bool stillInModel = false;
	int announced = 0;
	QObject::connect(window.dataItemModel(), &DataItemModel::dataAboutToBeRemoved, [&](Data* d) {
		++announced;
		stillInModel = d == image && window.dataModel()->contains(d);
	});
	EXPECT_EQ(window.dataWidget()->deleteData(DataList{image, image}), 1);
	EXPECT_EQ(announced, 1);
	EXPECT_TRUE(stillInModel);
	EXPECT_EQ(window.dataItemModel()->rowCount(), 0);
	EXPECT_TRUE(Quellmar::Test::waitFor([&] { return window.algorithms().empty(); }));
}

TEST(MainWindowGui, TheItemModelShowsGroupsWithTheirMembers)
{
	Quellmar::Test::guiApp();
	MainWindowBase window;
	OwningDataList list;
	list.add(gradientImage(4, 4));
	list.add(gradientImage(4, 4));
	window.dataModel()->add(std::move(list), "Pair");
	DataItemModel* model = window.dataItemModel();
	ASSERT_EQ(model->rowCount(), 1);
	const QModelIndex group = model->index(0, 0);
	EXPECT_EQ(model->data(group).toString(), QString("Pair"));
	EXPECT_EQ(model->rowCount(group), 2);
	const QModelIndex child = model->index(1, 0, group);
	EXPECT_EQ(model->parent(child), group);
	EXPECT_EQ(model->data(model->index(1, 1, group)).toString(), QString("Image"));
}

TEST(MainWindowGui, TheViewsDrawImagesMeshesAndPoses)
{
	Quellmar::Test::guiApp();
	MainWindowBase window;
	window.resize(1000, 600);
	window.show();
	Data* image = window.dataModel()->add(gradientImage(64, 32));
	auto mesh = std::make_unique<Mesh>("triangle");
	mesh->addVertex(Eigen::Vector3d(0, 0, 0));
	mesh->addVertex(Eigen::Vector3d(50, 0, 0));
	mesh->addVertex(Eigen::Vector3d(0, 50, 0));
	mesh->addTriangle(0, 1, 2);
	Data* meshData = window.dataModel()->add(std::move(mesh));
	ImageView2D* view2D = window.displayWidget()->view2D(0);
	ImageView3D* view3D = window.displayWidget()->view3D(0);
	ASSERT_TRUE(view2D && view3D);
	EXPECT_EQ(view2D->visibleData(), DataList{image});
	EXPECT_EQ(view3D->visibleData(), DataList{meshData});

	GUI::PoseObject poses(10.0);
	poses.setPoses({{"tool", Eigen::Matrix4d::Identity()}});
	view3D->addObject(&poses);

	// 2D: the gradient runs from black on the left to white on the right of the image.
	const QImage picture2D = view2D->grab().toImage();
	const QRectF r = view2D->imageRect(0);
	ASSERT_FALSE(r.isEmpty());
	const QColor left = picture2D.pixelColor(int(r.left() + 2), int(r.center().y()));
	const QColor right = picture2D.pixelColor(int(r.right() - 3), int(r.center().y()));
	EXPECT_LT(left.value(), 30);
	EXPECT_GT(right.value(), 220);

	// 3D: the triangle's projected centroid is covered by the mesh's (non-grey) colour.
	const QImage picture3D = view3D->grab().toImage();
	const QPointF c = view3D->project(Eigen::Vector3d(15, 15, 0));
	const QColor inside = picture3D.pixelColor(c.toPoint());
	EXPECT_GT(inside.red(), inside.blue() + 20) << inside.name().toStdString();
	EXPECT_GE(view3D->paintCount(), 1);

	// Deleted data leaves the views.
	window.dataWidget()->deleteData(DataList{image, meshData});
	EXPECT_TRUE(view2D->visibleData().empty());
	EXPECT_TRUE(view3D->visibleData().empty());
	view3D->removeObject(&poses);
}

// The views keep most of the window at the common sizes; a panel wider than its column and a
// data list wider than its dock scroll instead of being cut off, and the window does not grow.
TEST(MainWindowGui, TheViewsKeepMostOfTheWindowAndWhatDoesNotFitScrolls)
{
	Quellmar::Test::guiApp();
	for (const QSize size : {QSize(1280, 800), QSize(1600, 1000)})
	{
		SCOPED_TRACE(std::to_string(size.width()) + " x " + std::to_string(size.height()));
		RegistryFixture registry;
		MainWindowBase window;
		window.resize(size);
		window.show();
		auto image = gradientImage(16, 8);
		image->setName("An image set with a rather long name, far longer than any data list is wide at these window sizes");
		window.dataModel()->add(std::move(image));
		Algorithm* alpha = window.createAlgorithm("Test.Alpha", DataList());
		ASSERT_TRUE(alpha);
		auto* panel = dynamic_cast<TestPanel*>(window.controller(alpha));
		ASSERT_TRUE(panel);
		panel->setMinimumSize(700, 900);
		for (int i = 0; i < 5; ++i)
			QCoreApplication::processEvents();

		EXPECT_EQ(window.size(), size) << "the panel does not widen the window";
		EXPECT_GE(viewsWidth(window), size.width() * 6 / 10) << "2D and 3D views together";
		EXPECT_GT(window.displayWidget()->view2D(0)->width(), size.width() / 4);
		EXPECT_GT(window.displayWidget()->view3D(0)->width(), size.width() / 4);

		// The panel keeps its size inside a column that scrolls both ways.
		EXPECT_GE(panel->width(), 700);
		EXPECT_GE(panel->height(), 900);
		QScrollArea* scroll = panelScroll(window);
		ASSERT_TRUE(scroll);
		EXPECT_TRUE(scroll->horizontalScrollBar()->isVisible());
		EXPECT_TRUE(scroll->verticalScrollBar()->isVisible());
		EXPECT_LE(window.panelDock()->geometry().right(), window.width());

		// Every column of the data list is as wide as its texts; the list scrolls sideways.
		QTreeView* tree = window.dataWidget()->findChild<QTreeView*>();
		ASSERT_TRUE(tree);
		const QAbstractItemModel* model = tree->model();
		ASSERT_GT(model->rowCount(), 0);
		for (int row = 0; row < model->rowCount(); ++row)
			for (int column = 0; column < model->columnCount(); ++column)
			{
				const QString text = model->index(row, column).data().toString();
				EXPECT_GE(tree->header()->sectionSize(column), tree->fontMetrics().horizontalAdvance(text)) << text.toStdString();
			}
		EXPECT_TRUE(tree->horizontalScrollBar()->isVisible());
		window.removeAlgorithm(alpha);
	}
}

// A panel wider than the column's usual share but within two fifths of the window shows whole:
// the column widens for it (the views keep three fifths), its right edge with the close button
// inside the column; taller than the column, it scrolls only up and down.
TEST(MainWindowGui, APanelOfUpToTwoFifthsOfTheWidthShowsWhole)
{
	Quellmar::Test::guiApp();
	for (const QSize size : {QSize(1280, 800), QSize(1600, 1000)})
	{
		SCOPED_TRACE(std::to_string(size.width()) + " x " + std::to_string(size.height()));
		RegistryFixture registry;
		MainWindowBase window;
		window.resize(size);
		window.show();
		Algorithm* alpha = window.createAlgorithm("Test.Alpha", DataList());
		ASSERT_TRUE(alpha);
		auto* panel = dynamic_cast<TestPanel*>(window.controller(alpha));
		ASSERT_TRUE(panel);
		// With the frames around it, wider than the usual 38.5 % and narrower than 40 %.
		const int wide = size.width() * 2 / 5 - 40;
		panel->setMinimumSize(wide, 900);
		expectShownWhole(window, *panel, wide);
		EXPECT_TRUE(panelScroll(window)->verticalScrollBar()->isVisible());
		EXPECT_GT(window.panelDock()->width(), static_cast<int>(size.width() * 0.385)) << "the column widened";

		EXPECT_EQ(window.size(), size);
		EXPECT_GE(viewsWidth(window), size.width() * 6 / 10) << "2D and 3D views together";
		window.removeAlgorithm(alpha);
	}
}

// The frame selection bar under the views shows only while there is more than one frame to choose.
TEST(MainWindowGui, TheFrameSelectionBarShowsOnlyWithFramesToChoose)
{
	Quellmar::Test::guiApp();
	RegistryFixture registry;
	MainWindowBase window;
	window.resize(1280, 800);
	window.show();
	SelectionWidget* selection = window.selectionWidget();
	ASSERT_TRUE(selection);
	const QWidget* view2D = window.displayWidget()->view2D(0);
	const int viewsBottom = view2D->mapTo(&window, QPoint(0, view2D->height())).y();
	EXPECT_FALSE(selection->isVisible());
	selection->scrollBar()->setRange(0, 9);
	EXPECT_TRUE(selection->isVisible());
	EXPECT_TRUE(Quellmar::Test::waitFor([&] { return view2D->mapTo(&window, QPoint(0, view2D->height())).y() < viewsBottom; })) << "the views make room";
	selection->scrollBar()->setRange(0, 0);
	EXPECT_FALSE(selection->isVisible());
}

// A window narrower than 1280 pixels (the default size on a screen of 1280x1024) gives a wide
// panel the column it would get at 1280 pixels, as long as the views keep half the width.
TEST(MainWindowGui, ANarrowWindowShowsAPanelWholeThatFitsAt1280)
{
	Quellmar::Test::guiApp();
	RegistryFixture registry;
	MainWindowBase window;
	const QSize size(1088, 870);
	window.resize(size);
	window.show();
	Algorithm* alpha = window.createAlgorithm("Test.Alpha", DataList());
	ASSERT_TRUE(alpha);
	auto* panel = dynamic_cast<TestPanel*>(window.controller(alpha));
	ASSERT_TRUE(panel);
	// With the frames around it, wider than 40 % of this window, narrower than 40 % of 1280.
	const int wide = 1280 * 2 / 5 - 40;
	ASSERT_GT(wide + 20, size.width() * 2 / 5);
	panel->setMinimumSize(wide, 900);
	expectShownWhole(window, *panel, wide);

	EXPECT_EQ(window.size(), size);
	EXPECT_GE(viewsWidth(window), size.width() / 2) << "2D and 3D views together";

	// A panel wider than that scrolls sideways: the views keep their half.
	panel->setMinimumSize(size.width() * 6 / 10, 900);
	EXPECT_TRUE(Quellmar::Test::waitFor([&] { return panelScroll(window)->horizontalScrollBar()->isVisible(); }));
	EXPECT_GE(viewsWidth(window), size.width() / 2);
	window.removeAlgorithm(alpha);
}

// Display options wider than the column's usual share show whole, with a narrow panel open, at
// the default size on a 1280x1024 screen and at 1280x800: the column widens for them as it does
// for a panel (up to what the views leave: half of a window narrower than 1280 pixels, else
// three fifths). Wider than that, they scroll sideways and the views keep their share.
TEST(MainWindowGui, DisplayOptionsAsWideAsTheWidestPanelShowWhole)
{
	Quellmar::Test::guiApp();
	struct Case
	{
		QSize size;
		int views;   ///< what the 2D and 3D views keep at least
	};
	for (const Case& c : {Case{QSize(1088, 870), 1088 / 2}, Case{QSize(1280, 800), 1280 * 6 / 10}})
	{
		SCOPED_TRACE(std::to_string(c.size.width()) + " x " + std::to_string(c.size.height()));
		RegistryFixture registry;
		MainWindowBase window;
		window.resize(c.size);
		window.show();
		Algorithm* alpha = window.createAlgorithm("Test.Alpha", DataList());
		ASSERT_TRUE(alpha);
		QWidget* options = selectDataWithOptions(window);
		ASSERT_TRUE(options);
		QScrollArea* scroll = optionsScroll(window);
		ASSERT_TRUE(scroll);
		// Wider than 38.5 % of the narrower window; at 1280 pixels, what the widest column holds
		// with room for a scroll bar.
		const int wide = 1280 * 2 / 5 - 30;
		options->setMinimumSize(wide, 200);
		EXPECT_TRUE(Quellmar::Test::waitFor([&] { return insideViewport(*scroll, *options) && !scroll->horizontalScrollBar()->isVisible(); }))
			<< "options " << options->width() << " in a viewport of " << scroll->viewport()->width();
		EXPECT_GE(options->width(), wide);
		EXPECT_EQ(window.size(), c.size);
		EXPECT_GE(viewsWidth(window), c.views) << "2D and 3D views together";

		options->setMinimumSize(c.size.width() * 6 / 10, 200);
		EXPECT_TRUE(Quellmar::Test::waitFor([&] { return scroll->horizontalScrollBar()->isVisible(); }));
		EXPECT_GE(viewsWidth(window), c.views);
		window.removeAlgorithm(alpha);
	}
}

// The display options take what the panels leave: taller than 45 % of the column below the data
// list, they show whole while the panels need less than the rest; a panel that grows takes its
// room back down to those 45 %, and the display options scroll.
TEST(MainWindowGui, TheDisplayOptionsTakeWhatThePanelsLeave)
{
	Quellmar::Test::guiApp();
	for (const QSize size : {QSize(1280, 800), QSize(1088, 870)})
	{
		SCOPED_TRACE(std::to_string(size.width()) + " x " + std::to_string(size.height()));
		RegistryFixture registry;
		MainWindowBase window;
		window.resize(size);
		window.show();
		Algorithm* alpha = window.createAlgorithm("Test.Alpha", DataList());
		ASSERT_TRUE(alpha);
		auto* panel = dynamic_cast<TestPanel*>(window.controller(alpha));
		ASSERT_TRUE(panel);
		QScrollArea* panels = panelScroll(window);
		ASSERT_TRUE(panels);
		const int below = window.displayOptionsDock()->height() + window.panelDock()->height();
		panel->setMinimumSize(200, below / 5);
		QWidget* options = selectDataWithOptions(window);
		ASSERT_TRUE(options);
		QScrollArea* scroll = optionsScroll(window);
		ASSERT_TRUE(scroll);
		const int tall = below / 2;
		options->setMinimumSize(200, tall);
		DefaultControllerDecorator* frame = panel->getDecorator();
		ASSERT_TRUE(frame);
		EXPECT_TRUE(Quellmar::Test::waitFor([&] {
			return insideViewport(*scroll, *options) && insideViewport(*panels, *frame) && !scroll->verticalScrollBar()->isVisible()
				&& !panels->verticalScrollBar()->isVisible();
		})) << "options " << options->height() << " in a dock of " << window.displayOptionsDock()->height() << ", panel " << panel->height()
			<< " in a dock of " << window.panelDock()->height();
		EXPECT_GE(options->height(), tall);
		EXPECT_GT(window.displayOptionsDock()->height(), below * 45 / 100);

		panel->setMinimumSize(200, below * 3 / 4);
		EXPECT_TRUE(Quellmar::Test::waitFor([&] {
			return window.displayOptionsDock()->height() <= below * 45 / 100 + 10 && scroll->verticalScrollBar()->isVisible();
		})) << window.displayOptionsDock()->height() << " of " << below;
		EXPECT_GE(window.displayOptionsDock()->height(), window.displayOptionsDock()->minimumSizeHint().height());
		window.removeAlgorithm(alpha);
	}
}

// In a window narrower than 1280 pixels (the default size on a 1280x1024 screen) the column
// widens for data list columns wider than its usual share, as it does for a panel, so the last
// column (the state) shows whole; the views keep half the width.
TEST(MainWindowGui, ANarrowWindowShowsTheDataListsColumnsWhole)
{
	Quellmar::Test::guiApp();
	MainWindowBase window;
	const QSize size(1088, 870);
	window.resize(size);
	window.show();
	QTreeView* tree = window.dataWidget()->treeView();
	ASSERT_TRUE(tree);
	QHeaderView* header = tree->header();
	const QFontMetrics metrics = tree->fontMetrics();

	// The columns' width with a short name (wider than the column's title), then a name that
	// makes them 40 pixels wider than the column's usual share.
	const QString shortName = QStringLiteral("A short name");
	auto probe = gradientImage(4, 4);
	probe->setName(shortName.toStdString());
	Data* short_ = window.dataModel()->add(std::move(probe));
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return header->sectionSize(0) >= metrics.horizontalAdvance(shortName); }));
	const int shortLength = header->length();
	window.dataWidget()->deleteData(DataList{short_});
	const int wanted = size.width() * 385 / 1000 + 40;
	QString name = shortName;
	while (metrics.horizontalAdvance(name) - metrics.horizontalAdvance(shortName) < wanted - shortLength)
		name += QLatin1Char('x');
	auto image = gradientImage(4, 4);
	image->setName(name.toStdString());
	window.dataModel()->add(std::move(image));

	EXPECT_TRUE(Quellmar::Test::waitFor([&] {
		return header->length() >= wanted && header->length() <= tree->viewport()->width() && !tree->horizontalScrollBar()->isVisible();
	})) << "columns " << header->length() << " in a viewport of " << tree->viewport()->width();
	EXPECT_EQ(window.size(), size);
	EXPECT_GE(viewsWidth(window), size.width() / 2) << "2D and 3D views together";
}
