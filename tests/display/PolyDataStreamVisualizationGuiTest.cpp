// The poly-data stream visualization: which data lists it is offered for, its empty panel, the
// interactive objects it grows, hides and reuses in the 3D view, its hand-over of packets to the
// GUI thread (one pending at most, the last packet drawn), and that it leaves no object behind.
#include "display/PolyDataStreamVisualizationAlgorithm.h"
#include "display/PolyDataStreamVisualizationController.h"
#include "host/algorithm/AlgorithmControllerFactory.h"
#include "host/algorithm/AlgorithmFactory.h"
#include "host/algorithm/DataModel.h"
#include "host/algorithm/FactoryRegistry.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/MeshCreator.h"
#include "host/geometry/PointCloud.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlMesh.h"
#include "host/gui/GlPointCloud.h"
#include "host/gui/ImageView3D.h"
#include "host/gui/MainWindowBase.h"
#include "plugin/StreamAlgorithmControllerFactory.h"
#include "plugin/StreamAlgorithmFactory.h"
#include "stream/ImageStream.h"
#include "stream/ImageStreamData.h"
#include "stream/PolyDataStream.h"
#include "stream/PolyDataStreamData.h"
#include "support/GuiTestApp.h"
#include "support/PassiveStream.h"
#include "support/TestWait.h"

#include <QApplication>
#include <QLayout>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace Quellmar;
using namespace std::chrono_literals;

namespace PolyDataStreamVisualizationGuiTests
{
	using PolyStream = Quellmar::Test::PassiveStream<PolyDataStream>;
	using ImgStream = Quellmar::Test::PassiveStream<ImageStream>;

	/// A packet of `stream` with `meshes` small triangles and `clouds` three-point clouds.
	std::shared_ptr<const StreamData> packet(Stream* stream, int meshes, int clouds, double x = 0.0)
	{
		// The value x tags the packet: it shifts each triangle and is the x of each cloud point,
		// so a test can tell from the drawn data which packet it came from. With x = 5 and two
		// meshes, the second triangle is (5,0,1), (15,0,1), (5,10,1).
		auto data = std::make_shared<PolyDataStreamData>(stream, "packet");
		std::vector<std::shared_ptr<const Mesh>> meshList;
		for (int i = 0; i < meshes; ++i)
		{
			auto mesh = std::make_shared<Mesh>("mesh");
			mesh->addVertex(Eigen::Vector3d(x, 0, i));
			mesh->addVertex(Eigen::Vector3d(x + 10, 0, i));
			mesh->addVertex(Eigen::Vector3d(x, 10, i));
			// The face refers to vertices by index, so the three vertices above have to be added
			// first, in this order.
			mesh->addFace({0, 1, 2});
			meshList.push_back(mesh);
		}
		std::vector<std::shared_ptr<const PointCloud>> cloudList;
		for (int i = 0; i < clouds; ++i)
			cloudList.push_back(std::make_shared<PointCloud>(std::vector<Eigen::Vector3d>{{x, 0, 0}, {x, 1, 0}, {x, 2, double(i)}}));
		data->setMeshes(std::move(meshList));
		data->setPointClouds(std::move(cloudList));
		return data;
	}

	// Gives each test a shown main window whose data model owns one passive poly-data stream.
	// Tests drive it by emitting packets by hand through signalNewData, and those that need the
	// controller call open() first.
	class PolyDataStreamVisualizationGui : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			Quellmar::Test::guiApp();
			// The registry is shared by the whole process, so it is emptied here and again in
			// TearDown. Otherwise factories registered by another test could answer the lookups
			// made here.
			FactoryRegistry::get().clear();
			FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmFactory>(new StreamAlgorithmFactory()));
			FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmControllerFactory>(new StreamAlgorithmControllerFactory()));
			window = std::make_unique<MainWindowBase>();
			window->resize(1200, 800);
			window->show();
			auto owned = std::make_unique<PolyStream>("poly");
			// The raw pointer has to be taken before the move, which leaves `owned` null. The data
			// model is the owner from then on, so `stream` must not be deleted by a test.
			stream = owned.get();
			window->dataModel()->add(std::move(owned));
		}
		void TearDown() override
		{
			// The window goes first, then the events still queued are run, and the factories are
			// dropped last, so that nothing handled during the shutdown meets an emptied registry.
			window.reset();
			QCoreApplication::processEvents();
			FactoryRegistry::get().clear();
		}

		/// Runs "Visualization;PolyData Stream Visualization" on the stream through the registry.
		PolyDataStreamVisualizationController* open()
		{
			// Hiding the 3D view first gives the later visibility check its meaning: a visible
			// view can then only be the result of opening the visualization.
			window->displayWidget()->show3DView(false);
			Algorithm* algorithm = window->createAlgorithm("Stream.PolyDataStreamVisualization", DataList{stream});
			if (!algorithm)
				return nullptr;
			// Null covers both a missing controller and one of another type, which is why callers
			// assert on the result before using it.
			return dynamic_cast<PolyDataStreamVisualizationController*>(window->controller(algorithm));
		}

		/// Visible GL meshes / clouds among the 3D view's interactive objects.
		template <typename G>
		int visibleOf() const
		{
			// An object counts only if its GL object is a G and is visible. Hidden objects kept
			// for reuse are left out, so this number can be lower than the size of
			// interactiveObjects().
			int count = 0;
			for (GUI::InteractiveObject* o : window->displayWidget()->view3D(0)->interactiveObjects())
				if (auto* g = dynamic_cast<G*>(o->glObject()); g && g->isVisible())
					++count;
			return count;
		}

		std::unique_ptr<MainWindowBase> window;
		PolyStream* stream = nullptr;
	};
}
using namespace PolyDataStreamVisualizationGuiTests;

TEST_F(PolyDataStreamVisualizationGui, OfferedForExactlyOnePolyDataStream)
{
	// Looks the algorithm up by its menu path and checks that it leads to the same id that open()
	// passes to createAlgorithm.
	const AlgorithmFactory::Descriptor* d = FactoryRegistry::get().algorithmDescriptor("Visualization;PolyData Stream Visualization", false);
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(d->id, "Stream.PolyDataStreamVisualization");
	auto other = std::make_unique<PolyStream>("other");
	auto image = std::make_unique<ImgStream>("image");
	struct Case
	{
		const char* name;
		DataList list;
		bool offered;
	};
	const std::vector<Case> cases = {
		{"one poly-data stream", DataList{stream}, true},
		{"two poly-data streams", DataList{stream, other.get()}, false},
		{"an image stream", DataList{image.get()}, false},
		{"nothing", DataList{}, false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// Reset for each case, so a refusal has to leave it null. An accepted list hands over a
		// new algorithm that the test owns; deleting null after a refusal does nothing.
		Algorithm* out = nullptr;
		EXPECT_EQ(PolyDataStreamVisualizationAlgorithm::createCompatible(c.list, &out), c.offered);
		EXPECT_EQ(out != nullptr, c.offered);
		delete out;
	}
	// Built directly, without a controller, to look at the algorithm alone. It holds no data until
	// a packet arrives, and the checks directly after each emit rely on it taking packets during
	// the emit, without the event loop.
	PolyDataStreamVisualizationAlgorithm algorithm(stream);
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), 0);
	EXPECT_EQ(algorithm.polyDataStreamData(), nullptr);
	EXPECT_TRUE(algorithm.takeOutput().empty());
	// Packets of another type are ignored.
	stream->signalNewData.emitSignal(std::shared_ptr<const StreamData>(std::make_shared<ImageStreamData>(stream)));
	EXPECT_EQ(algorithm.polyDataStreamData(), nullptr);
	stream->signalNewData.emitSignal(packet(stream, 1, 0));
	ASSERT_NE(algorithm.polyDataStreamData(), nullptr);
	EXPECT_EQ(algorithm.polyDataStreamData()->meshes().size(), 1u);
}

TEST_F(PolyDataStreamVisualizationGui, PanelIsEmptyAndOpeningShowsThe3DView)
{
	PolyDataStreamVisualizationController* controller = open();
	ASSERT_NE(controller, nullptr);
	EXPECT_TRUE(window->displayWidget()->view3D(0)->isVisible());
	EXPECT_EQ(controller->objectName(), "PolyDataStreamVisualization");
	auto* layout = qobject_cast<QVBoxLayout*>(controller->layout());
	ASSERT_NE(layout, nullptr);
	EXPECT_EQ(layout->objectName(), "verticalLayout");
	EXPECT_EQ(layout->count(), 0);
	EXPECT_EQ(layout->spacing(), 0);
	EXPECT_EQ(controller->windowTitle(), "Optimization");
	EXPECT_EQ(controller->sizePolicy().horizontalPolicy(), QSizePolicy::Minimum);
	// No object is made in advance; the first one appears with the first packet that has a mesh.
	EXPECT_TRUE(controller->interactiveMeshes().empty());
}

TEST_F(PolyDataStreamVisualizationGui, ObjectsGrowHideAndAreReused)
{
	PolyDataStreamVisualizationController* controller = open();
	ASSERT_NE(controller, nullptr);
	ImageView3D* view = window->displayWidget()->view3D(0);

	// Each packet is sent only after the update for the one before it has been counted. Sent back
	// to back they could merge into one update, and the exact counts 1 to 4 would no longer hold.
	stream->signalNewData.emitSignal(packet(stream, 2, 0));
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return controller->updateCount() == 1; }));
	ASSERT_EQ(controller->interactiveMeshes().size(), 2u);
	EXPECT_EQ(view->interactiveObjects().size(), 2u);
	EXPECT_EQ(visibleOf<GlMesh>(), 2);
	ASSERT_NE(controller->shownData(), nullptr);
	// The objects draw the controller's own copy.
	EXPECT_EQ(controller->interactiveMeshes()[0]->typedGlObject()->mesh(), controller->shownData()->meshes()[0].get());

	stream->signalNewData.emitSignal(packet(stream, 1, 0));
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return controller->updateCount() == 2; }));
	// One mesh after two: the list keeps both objects, the first is reused, and the second is
	// hidden with its mesh pointer cleared, so it cannot point into the copy that was replaced.
	ASSERT_EQ(controller->interactiveMeshes().size(), 2u);
	EXPECT_EQ(visibleOf<GlMesh>(), 1);
	EXPECT_FALSE(controller->interactiveMeshes()[1]->typedGlObject()->isVisible());
	EXPECT_EQ(controller->interactiveMeshes()[1]->typedGlObject()->mesh(), nullptr);

	// Clouds only: every mesh hidden, the clouds shown.
	stream->signalNewData.emitSignal(packet(stream, 0, 2));
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return controller->updateCount() == 3; }));
	EXPECT_EQ(visibleOf<GlMesh>(), 0);
	EXPECT_EQ(visibleOf<GlPointCloud>(), 2);
	// Two hidden mesh objects plus two new cloud objects: hiding does not take an object out of
	// the view.
	EXPECT_EQ(view->interactiveObjects().size(), 4u);

	// Neither meshes nor clouds: everything hidden, nothing drawn from old packets.
	stream->signalNewData.emitSignal(packet(stream, 0, 0));
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return controller->updateCount() == 4; }));
	EXPECT_EQ(visibleOf<GlMesh>() + visibleOf<GlPointCloud>(), 0);
	for (const auto& cloud : controller->interactivePointClouds())
		EXPECT_EQ(cloud->typedGlObject()->pointCloud(), nullptr);

	// Closing the visualization takes every object out of the view.
	ASSERT_TRUE(window->removeAlgorithm(controller->algorithm()));
	EXPECT_TRUE(view->interactiveObjects().empty());
	// (The poly-data display handler's own objects for the stream stay.)
	for (GUI::ViewObject* object : view->objects())
		EXPECT_EQ(dynamic_cast<GUI::InteractiveObject*>(object), nullptr);
}

TEST_F(PolyDataStreamVisualizationGui, FastSourceLeavesOneUpdatePendingAndTheLastPacketDrawn)
{
	PolyDataStreamVisualizationController* controller = open();
	ASSERT_NE(controller, nullptr);
	// Written by the producer and read by the test thread, hence atomic.
	std::atomic<bool> done{false};
	std::thread producer([&] {
		for (int i = 0; i < 2000; ++i)
		{
			stream->signalNewData.emitSignal(packet(stream, 1, 1, double(i)));
			// True for i = 0, 64, 128 and so on up to 1984, so 32 short pauses. They let the GUI
			// thread run updates while packets are still coming, instead of only after the last
			// one.
			if ((i & 63) == 0)
				std::this_thread::sleep_for(1ms);
		}
		done = true;
	});
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return done.load(); }, 60s));
	// After the join no further packet can arrive, so the state awaited below is final.
	producer.join();
	ASSERT_TRUE(Quellmar::Test::waitFor([&] {
		const auto shown = controller->shownData();
		// The last packet has i = 1999, and its cloud starts at x = 1999. Whole numbers of this
		// size are exact in a double, so == is reliable. The null and empty checks must come
		// before the indexing, as nothing may be shown yet.
		return !controller->isUpdatePending() && shown && !shown->pointClouds().empty() && shown->pointClouds()[0]->points()[0].x() == 1999.0;
	}));
	// Far fewer copies and updates than packets; one copy per update.
	EXPECT_LT(controller->updateCount(), 2000);
	// Both counters are read with the producer finished and no update pending, so neither can move
	// between the two reads.
	EXPECT_EQ(controller->copyCount(), controller->updateCount());
}
