// The poly-data display handler and its options editor over a test poly-data stream and the
// host's real 3D view.
#include "display/PolyDataStreamDisplayHandler.h"
#include "display/PolyDataStreamDisplayOptionsWidget.h"
#include "host/algorithm/DataDisplayHandlerFactory.h"
#include "host/core/SignalReceiver.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/MeshCreator.h"
#include "host/geometry/PointCloud.h"
#include "host/gui/ColorPickerWidget.h"
#include "host/gui/DisplayWidget.h"
#include "host/gui/DoubleAdjusterWidget.h"
#include "host/gui/GlMesh.h"
#include "host/gui/GlPointCloud.h"
#include "host/gui/GlView.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/ImageView3D.h"
#include "plugin/StreamAlgorithmFactory.h"
#include "stream/PolyDataStream.h"
#include "stream/PolyDataStreamData.h"
#include "stream/PolyDataStreamDisplayOptions.h"
#include "support/GuiTestApp.h"
#include "support/PassiveStream.h"
#include "support/TestWait.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QListWidget>
#include <QSlider>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Quellmar;
using namespace std::chrono_literals;

namespace PolyDataDisplayTests
{
	/// A poly-data stream the test emits on by hand.
	class TestPolyDataStream : public Quellmar::Test::PassiveStream<PolyDataStream>
	{
	public:
		TestPolyDataStream()
			: PassiveStream<PolyDataStream>("Test PolyData Stream")
		{
		}

		/// Emits a packet of these meshes and clouds (null entries stay null).
		void send(std::vector<std::shared_ptr<const Mesh>> meshes, std::vector<std::shared_ptr<const PointCloud>> clouds = {})
		{
			// The packet is filled while only this function holds it; receivers get it as a const
			// base pointer and can no longer change its lists.
			auto packet = std::make_shared<PolyDataStreamData>(this);
			packet->setMeshes(std::move(meshes));
			packet->setPointClouds(std::move(clouds));
			// Moving the pointer into the emission leaves the test no share of its own, so after
			// this call the packet lives only as long as receivers keep it.
			signalNewData.emitSignal(std::shared_ptr<const StreamData>(std::move(packet)));
		}
		/// The start of this stream's deletion, as its destructor announces it.
		void announce() { announceDeletion(); }
		// The options are a component of the stream, made by whoever asks first, here or during a
		// transfer. The reference is to the shared object, so what a test writes through it is
		// what the next transfer reads.
		PolyDataStreamDisplayOptions& options() { return components().getOrCreate<PolyDataStreamDisplayOptions>(); }
	};

	// A sphere that tests can recognise by its name or its place. An empty name matters too: the
	// editor then labels the mesh by its index, as in "Mesh 0".
	std::shared_ptr<const Mesh> sphere(const std::string& name = std::string(), double x = 0.0)
	{
		std::shared_ptr<Mesh> mesh = MeshCreator::createSphere(10.0, 16, false);
		mesh->setName(name);
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		// Row 0, column 3 is the x translation of a homogeneous matrix; with x = 40 the sphere
		// sits 40 units along x. The thread test reads this element back to tell which packet
		// arrived.
		m(0, 3) = x;
		mesh->setMatrix(m);
		return mesh;
	}

	// A cloud of two points 10 units apart on the x axis, enough to count as data without a file
	// or a generator.
	std::shared_ptr<const PointCloud> dots(const std::string& name = std::string())
	{
		auto cloud = std::make_shared<PointCloud>(0, 0, name);
		cloud->addPoint(Eigen::Vector3d(0, 0, 0));
		cloud->addPoint(Eigen::Vector3d(10, 0, 0));
		return cloud;
	}

	// With n = 0 the list is empty, which is how a packet without meshes is sent. Otherwise sphere
	// i sits at x = 30 * i, so n = 3 gives 0, 30 and 60.
	std::vector<std::shared_ptr<const Mesh>> spheres(int n)
	{
		std::vector<std::shared_ptr<const Mesh>> list;
		for (int i = 0; i < n; ++i)
			list.push_back(sphere("", 30.0 * i));
		return list;
	}

	/// Waits until the record made `count` transfers in all.
	bool waitForTransfers(const PolyDataStreamDisplayHandler::ViewAndGlObjects& record, int count)
	{
		// Transfers run from the GUI thread's event loop, so the events have to be processed here
		// or the count would not move. The count is the record's total since it was made, hence
		// callers pass an earlier value plus one.
		return Quellmar::Test::waitFor([&] {
			QApplication::processEvents();
			return record.transferCount() >= count;
		});
	}

	// Counts the renderers that are switched on, which can differ from the options: an edited
	// visible flag reaches its renderer with the next packet.
	int visibleCount(const PolyDataStreamDisplayHandler::ViewAndGlObjects& record)
	{
		return static_cast<int>(std::count_if(record.glMeshes().begin(), record.glMeshes().end(), [](const auto& m) { return m->isVisible(); }));
	}

	// Exactly one occurrence is asked for, so an object added twice to a view fails the check just
	// as an absent one does.
	bool holds(const GUI::View& view, const GUI::ViewObject* object)
	{
		return std::count(view.objects().begin(), view.objects().end(), object) == 1;
	}

	// Stands in for the display that the options editor asks to redraw, and counts the requests
	// instead of drawing.
	class CountingDisplay : public GUI::DisplayBase
	{
	public:
		void update() override { ++updates; }
		int updates = 0;
	};

	// One stream, one 3D view and one handler for each test. Nothing is shown yet after SetUp: a
	// test calls show() first, because record() and deliver() need the record this makes.
	class PolyDataDisplayGui : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			Quellmar::Test::guiApp();
			stream = std::make_unique<TestPolyDataStream>();
			view.resize(300, 300);
		}

		// The stream must have been shown and not yet announced as deleted; the lookup has no
		// fallback for a stream without a record.
		const PolyDataStreamDisplayHandler::ViewAndGlObjects& record()
		{
			return handler.records().at(stream.get());
		}

		/// Sends one packet and waits until it was moved into the renderers.
		void deliver(std::vector<std::shared_ptr<const Mesh>> meshes, std::vector<std::shared_ptr<const PointCloud>> clouds = {})
		{
			// The count is read before sending, so the wait below is for a transfer that can
			// include this packet and not for an earlier one.
			const int before = record().transferCount();
			stream->send(std::move(meshes), std::move(clouds));
			// A failed ASSERT returns from this helper only. The calling test goes on, with the
			// failure recorded.
			ASSERT_TRUE(waitForTransfers(record(), before + 1));
		}

		// The application comes before the view.
		const bool appReady = (Quellmar::Test::guiApp(), true);
		// Members are built in the order they are declared, and a widget needs the application to
		// exist, so the view has to stay below the flag that creates it.
		ImageView3D view;
		std::unique_ptr<TestPolyDataStream> stream;
		// Declared last, so destroyed first: the handler can still take its renderers out of the
		// view and let go of the stream while both exist.
		PolyDataStreamDisplayHandler handler;
	};
}
using namespace PolyDataDisplayTests;

TEST_F(PolyDataDisplayGui, RegisteredUnderItsNameFor3DViewsOnly)
{
	StreamAlgorithmFactory factory;
	auto creator = DataDisplayHandlerFactory::creator("Quellmar.PolyDataDisplayHandler");
	ASSERT_TRUE(creator);
	// The created handler is a temporary that lives until the end of this statement, long enough
	// for the type check; the pointer is not kept.
	EXPECT_TRUE(dynamic_cast<PolyDataStreamDisplayHandler*>(creator().get()));

	ImageView2D view2D;
	Mesh mesh;
	EXPECT_FALSE(handler.handlesType(nullptr));
	EXPECT_FALSE(handler.handlesType(&mesh));
	EXPECT_TRUE(handler.handlesType(stream.get()));
	EXPECT_TRUE(handler.canBeShownInView(stream.get(), view));
	EXPECT_FALSE(handler.canBeShownInView(stream.get(), view2D));
	EXPECT_FALSE(handler.canBeShownInView(&mesh, view));
	// Showing must itself refuse what the two queries above refuse: a 2D view, data of another
	// type and null each leave the handler without a record.
	handler.show(stream.get(), view2D);
	handler.show(&mesh, view);
	handler.show(nullptr, view);
	EXPECT_TRUE(handler.records().empty());
}

// Follows one record through its life with two views: first packet, shared renderers, hiding, a
// deleted view and showing again. The renderers belong to the record and the views only refer to
// them.
TEST_F(PolyDataDisplayGui, NothingIsDrawnBeforeTheFirstPacketAndASecondViewSharesTheRenderers)
{
	ImageView3D second;
	handler.show(stream.get(), view);
	ASSERT_EQ(handler.records().size(), 1u);
	// Showing makes the record at once, but the renderers come with the first transfer, when the
	// number of meshes and clouds is known.
	EXPECT_TRUE(record().glMeshes().empty());
	EXPECT_TRUE(view.objects().empty());

	deliver({sphere("ball")}, {dots("cloud")});
	ASSERT_EQ(record().glMeshes().size(), 1u);
	ASSERT_EQ(record().glPointClouds().size(), 1u);
	EXPECT_TRUE(holds(view, record().glMeshes()[0].get()));
	EXPECT_TRUE(holds(view, record().glPointClouds()[0].get()));
	EXPECT_EQ(record().meshFileNames(), std::vector<std::string>{"ball"});
	EXPECT_EQ(record().cloudFileNames(), std::vector<std::string>{"cloud"});

	// The second view gets the same renderers; no second record.
	handler.show(stream.get(), second);
	// The repeated call must change nothing: the record still has two views, and the holds()
	// checks below would fail if a renderer had been added twice.
	handler.show(stream.get(), second);
	EXPECT_EQ(handler.records().size(), 1u);
	EXPECT_EQ(record().views().size(), 2u);
	EXPECT_TRUE(holds(second, record().glMeshes()[0].get()));
	EXPECT_TRUE(holds(second, record().glPointClouds()[0].get()));

	// Hiding from one view leaves the other drawing; the record keeps taking packets.
	handler.hide(stream.get(), view);
	EXPECT_TRUE(view.objects().empty());
	EXPECT_TRUE(holds(second, record().glMeshes()[0].get()));
	// New renderers go to the views the record has at that moment. The one for "other" therefore
	// appears in the second view and not in the hidden one.
	deliver({sphere("ball"), sphere("other", 40)});
	EXPECT_EQ(record().glMeshes().size(), 2u);
	EXPECT_TRUE(view.objects().empty());
	EXPECT_TRUE(holds(second, record().glMeshes()[1].get()));

	// A deleted view is forgotten.
	handler.onViewDeleted(second);
	// The record outlives its last view, which is why it can still be asked here and its renderers
	// be shown again below.
	EXPECT_TRUE(record().views().empty());
	EXPECT_TRUE(second.objects().empty());
	// Shown again: every renderer comes back.
	handler.show(stream.get(), view);
	// Three objects are two mesh renderers and one cloud renderer. The last packet had no cloud,
	// but its renderer is kept, hidden, and is added to the view with the others.
	EXPECT_EQ(view.objects().size(), 3u);
}

TEST_F(PolyDataDisplayGui, RenderersGrowWithThePacketsAndSurplusOnesHideHoldingNoData)
{
	handler.show(stream.get(), view);
	// Each row is one packet: meshes sent, then the renderers, visible renderers and option
	// entries expected after it. Renderers stay at the highest number so far while the options
	// follow the packet. After 3 meshes, a packet of 1 leaves 3 renderers, 1 visible and 1 option
	// entry.
	const struct
	{
		int meshes;
		std::size_t renderers;
		int visible;
		std::size_t options;
	} steps[] = {{1, 1, 1, 1}, {3, 3, 3, 3}, {1, 3, 1, 1}, {0, 3, 0, 0}, {2, 3, 2, 2}};
	for (const auto& step : steps)
	{
		SCOPED_TRACE(step.meshes);
		deliver(spheres(step.meshes));
		EXPECT_EQ(record().glMeshes().size(), step.renderers);
		EXPECT_EQ(visibleCount(record()), step.visible);
		EXPECT_EQ(stream->options().meshOptions.size(), step.options);
		// Surplus renderers are hidden but not taken out of the view, so the view holds as many
		// objects as there are renderers, visible or not.
		EXPECT_EQ(view.objects().size(), step.renderers);
		for (std::size_t j = 0; j < record().glMeshes().size(); ++j)
		{
			const GlMesh& glMesh = *record().glMeshes()[j];
			if (j < static_cast<std::size_t>(step.meshes))
			{
				// Renderer j draws mesh j through a plain pointer; the shared pointers in
				// renderedMeshes() are what keeps that mesh alive, so the two lists must stay in
				// step.
				EXPECT_EQ(glMesh.mesh(), record().renderedMeshes()[j].get());
			}
			else
			{
				EXPECT_EQ(glMesh.mesh(), nullptr) << "a hidden renderer holds no released mesh";
			}
		}
	}
	// New option entries are the defaults.
	EXPECT_TRUE(stream->options().meshOptions[1] == PolyDataStreamMeshDisplayOptions());
	// A null entry leaves its renderer hidden and empty.
	deliver({sphere(), nullptr});
	EXPECT_TRUE(record().glMeshes()[0]->isVisible());
	EXPECT_FALSE(record().glMeshes()[1]->isVisible());
	EXPECT_EQ(record().glMeshes()[1]->mesh(), nullptr);
	deliver({}, {nullptr});
	// A null entry still counts as an entry: a cloud renderer is made for it, though it has
	// nothing to draw.
	ASSERT_EQ(record().glPointClouds().size(), 1u);
	EXPECT_FALSE(record().glPointClouds()[0]->isVisible());
	EXPECT_EQ(record().glPointClouds()[0]->pointCloud(), nullptr);
	// The same packet had an empty mesh list, which hides the mesh renderers left from the earlier
	// packets.
	EXPECT_EQ(visibleCount(record()), 0);
}

TEST_F(PolyDataDisplayGui, TheOptionsReachTheRenderersWithTheNextPacket)
{
	handler.show(stream.get(), view);
	deliver({sphere(), sphere("", 40)}, {dots()});
	PolyDataStreamDisplayOptions& options = stream->options();
	// Option colours run from 0 to 255 while the renderers' color() runs from 0 to 1. The checks
	// after the next packet expect 128 / 255 = 0.502 here, and 51 / 255 = 0.2 for the cloud.
	options.meshOptions[0].color.setValue(Eigen::Vector3d(255, 128, 0));
	options.meshOptions[0].renderMode.setValue(Geometry::SurfaceAndWireframe);
	options.meshOptions[0].applyLighting.setValue(false);
	options.meshOptions[1].visible.setValue(false);
	options.pointCloudOptions[0].color.setValue(Eigen::Vector3d(0, 255, 51));
	options.pointCloudOptions[0].pointSize.setValue(3.5);
	// Not before the next packet.
	EXPECT_EQ(record().glMeshes()[0]->renderMode(), Geometry::Surface);
	// The second mesh was switched off in the options above, yet its renderer is unchanged until a
	// packet brings the options along.
	EXPECT_TRUE(record().glMeshes()[1]->isVisible());

	deliver({sphere(), sphere("", 40)}, {dots()});
	const GlMesh& first = *record().glMeshes()[0];
	EXPECT_TRUE(first.isVisible());
	EXPECT_NEAR(first.color().x(), 1.0, 1e-12);
	EXPECT_NEAR(first.color().y(), 0.502, 1e-3);
	EXPECT_NEAR(first.color().z(), 0.0, 1e-12);
	EXPECT_EQ(first.renderMode(), Geometry::SurfaceAndWireframe);
	EXPECT_FALSE(first.lighting());
	EXPECT_FALSE(first.flatShading());
	EXPECT_FALSE(first.customWireframeColor());
	// The wireframe colour is expected on the option's own 0 to 255 scale with an alpha of 1,
	// unlike color() above, which is divided by 255.
	EXPECT_EQ(first.wireframeColor(), Eigen::Vector4f(255.0f, 128.0f, 0.0f, 1.0f));
	EXPECT_FALSE(record().glMeshes()[1]->isVisible());
	const GlPointCloud& cloud = *record().glPointClouds()[0];
	EXPECT_TRUE(cloud.isVisible());
	EXPECT_EQ(cloud.materialMode(), 0);
	EXPECT_NEAR(cloud.color().y(), 1.0, 1e-12);
	EXPECT_NEAR(cloud.color().z(), 0.2, 1e-12);
	EXPECT_FLOAT_EQ(cloud.pointSize(), 3.5f);

	// The 3D view draws the first mesh in its colour (lighting off: exactly).
	view.setCamera(0, 0);
	// Grabbing renders the widget into an image, so the view need not be on the screen.
	const QImage picture = view.grab().toImage();
	int orange = 0;
	for (int y = 0; y < picture.height(); ++y)
		for (int x = 0; x < picture.width(); ++x)
		{
			const QColor c = picture.pixelColor(x, y);
			// The comparison adds 1 or 0. Green may differ from 128 by up to 7, which leaves room
			// for rounding on the way from 0-255 to 0-1 and back.
			orange += c.red() > 240 && std::abs(c.green() - 128) < 8 && c.blue() < 10;
		}
	// Only a lower bound is checked, since the exact number of pixels depends on the camera and
	// the edges. The second mesh is hidden and adds none.
	EXPECT_GT(orange, 500);
}

TEST_F(PolyDataDisplayGui, OnlyTheNewestPacketBetweenTwoTransfersIsDrawn)
{
	handler.show(stream.get(), view);
	deliver({sphere("first")});
	const int before = record().transferCount();
	// No events are processed between the two sends, so the first packet is still waiting when the
	// second replaces it.
	stream->send({sphere("second")});
	stream->send({sphere("third"), sphere("fourth")});
	ASSERT_TRUE(waitForTransfers(record(), before + 1));
	// No further transfer follows: both requests coalesced.
	Quellmar::Test::waitFor(
		[&] {
			// The condition is never met on purpose: the wait runs its full time with events being
			// processed, giving a surplus transfer the chance to show itself.
			QApplication::processEvents();
			return false;
		},
		300ms);
	// Equality is needed here, as the wait above already accepts any higher count.
	EXPECT_EQ(record().transferCount(), before + 1);
	EXPECT_EQ(record().meshFileNames(), (std::vector<std::string>{"third", "fourth"}));
}

// A packet that arrives while a transfer runs, before that transfer takes the cache, asks for
// one more transfer, which then finds nothing new: it must leave the option lists, the user's
// edits and the renderers as they are.
TEST_F(PolyDataDisplayGui, ATransferThatFindsNoNewPacketChangesNothing)
{
	handler.show(stream.get(), view);
	// The first transfer creates the stream's options; the packet sent from there arrives while
	// it runs, before it takes the cache.
	bool sentDuringTransfer = false;
	SignalReceiver hook;
	// Creating the options adds a component to the stream, and this signal reports it from inside
	// the running transfer. That is the one point where a test can place a packet before the cache
	// is taken.
	stream->components().signalComponentsChanged.connect(&hook, [&] {
		if (sentDuringTransfer)
			return;
		// Set before sending, so that a further change of components, even one caused by this
		// send, does not send again.
		sentDuringTransfer = true;
		stream->send({sphere("b0"), sphere("b1", 40)}, {dots("cloud")});
	});
	stream->send({sphere("a0")});
	ASSERT_TRUE(waitForTransfers(record(), 1));
	ASSERT_TRUE(sentDuringTransfer);
	// The first transfer already draws the second packet: "a0" was replaced in the cache before
	// the transfer took it. This leaves the follow-up transfer with nothing new.
	ASSERT_EQ(record().meshFileNames(), (std::vector<std::string>{"b0", "b1"}));
	ASSERT_EQ(visibleCount(record()), 2);

	// The user hides the second mesh and colours the first before the follow-up transfer.
	PolyDataStreamDisplayOptions& options = stream->options();
	ASSERT_EQ(options.meshOptions.size(), 2u);
	options.meshOptions[1].visible.setValue(false);
	options.meshOptions[0].color.setValue(Eigen::Vector3d(0, 0, 255));
	options.pointCloudOptions[0].pointSize.setValue(4.0);

	ASSERT_TRUE(waitForTransfers(record(), 2)) << "the packet sent during the first transfer asked for a second one";
	ASSERT_EQ(options.meshOptions.size(), 2u) << "the user's mesh options were dropped";
	ASSERT_EQ(options.pointCloudOptions.size(), 1u);
	EXPECT_FALSE(options.meshOptions[1].visible.value());
	EXPECT_EQ(options.meshOptions[0].color.value(), Eigen::Vector3d(0, 0, 255));
	EXPECT_EQ(options.pointCloudOptions[0].pointSize.value(), 4.0);
	EXPECT_EQ(record().meshFileNames(), (std::vector<std::string>{"b0", "b1"}));
	EXPECT_EQ(record().cloudFileNames(), std::vector<std::string>{"cloud"});
	EXPECT_EQ(visibleCount(record()), 2) << "the edits reach the renderers with the next packet, not before";
	EXPECT_TRUE(record().glPointClouds()[0]->isVisible());
	// The empty transfer must also leave the kept meshes alone, or the renderer would point to a
	// mesh that was released.
	EXPECT_EQ(record().glMeshes()[0]->mesh(), record().renderedMeshes()[0].get());

	// The next packet brings the edits.
	deliver({sphere("c0"), sphere("c1", 40)}, {dots("cloud")});
	EXPECT_TRUE(record().glMeshes()[0]->isVisible());
	EXPECT_FALSE(record().glMeshes()[1]->isVisible());
	EXPECT_NEAR(record().glMeshes()[0]->color().z(), 1.0, 1e-12);
	EXPECT_FLOAT_EQ(record().glPointClouds()[0]->pointSize(), 4.0f);
	// The hook refers to a local variable of this test, while the stream lives on until the
	// fixture goes, so the connection ends here.
	hook.disconnectAll();
}

TEST_F(PolyDataDisplayGui, ADeletedStreamTakesItsRenderersOutOfTheViews)
{
	ImageView3D second;
	handler.show(stream.get(), view);
	handler.show(stream.get(), second);
	deliver({sphere()}, {dots()});
	EXPECT_EQ(view.objects().size(), 2u);
	// A pending transfer is cancelled with the record.
	stream->send({sphere(), sphere()});
	// Only the announcement is made, so the stream object still exists and can be asked about and
	// sent on below. The handler must drop the record now, as a real deletion would leave it no
	// later chance.
	stream->announce();
	EXPECT_TRUE(handler.records().empty());
	EXPECT_TRUE(view.objects().empty());
	EXPECT_TRUE(second.objects().empty());
	CountingDisplay display;
	// Without a record there is nothing to edit, so no editor is made.
	EXPECT_EQ(handler.createDisplayOptionsWidget(stream.get(), display, view), nullptr);
	// Later packets reach nothing.
	stream->send({sphere()});
	Quellmar::Test::waitFor(
		[&] {
			QApplication::processEvents();
			return false;
		},
		200ms);
	EXPECT_TRUE(handler.records().empty());
	// The actual deletion follows while the handler is still alive and no longer has a record of
	// the stream.
	stream.reset();
}

TEST_F(PolyDataDisplayGui, TheHandlerGoingFirstLeavesTheViewsEmpty)
{
	// A handler of the test's own, so that it can go before the view and the stream; the fixture's
	// handler is not shown this stream.
	auto own = std::make_unique<PolyDataStreamDisplayHandler>();
	own->show(stream.get(), view);
	stream->send({sphere()});
	ASSERT_TRUE(waitForTransfers(own->records().at(stream.get()), 1));
	EXPECT_EQ(view.objects().size(), 1u);
	stream->send({sphere()});   // pending when the handler goes
	// The destructor has three things to undo: the renderers in the view, the connection to the
	// stream and the transfer still waiting in the event loop.
	own.reset();
	EXPECT_TRUE(view.objects().empty());
	// Sending and then processing events would run a connection or a queued transfer that had
	// outlived the handler.
	stream->send({sphere()});
	QApplication::processEvents();
	// Drawing goes through the view's objects, so a renderer left behind would be touched here.
	EXPECT_NO_THROW(view.grab());
}

TEST_F(PolyDataDisplayGui, PacketsFromAnotherThreadAreDrawnOnTheGuiThread)
{
	handler.show(stream.get(), view);
	std::thread producer([this] {
		for (int i = 0; i < 200; ++i)
			stream->send({sphere("", i)}, {dots()});
	});
	// Joined before the first assertion, because a failed ASSERT returns from the test and
	// destroying a thread that can still be joined ends the program. The GUI thread processes no
	// events meanwhile, so the requests pile up.
	producer.join();
	ASSERT_TRUE(waitForTransfers(record(), 1));
	EXPECT_TRUE(Quellmar::Test::waitFor([&] {
		QApplication::processEvents();
		// The last packet has i = 199 and so an x translation of 199, which a double holds
		// exactly. Seeing it proves that the newest packet won.
		return !record().renderedMeshes().empty() && record().renderedMeshes()[0]->matrix()(0, 3) == 199.0;
	}));
	// 200 packets must not mean 200 transfers: requests made while one is pending are merged. The
	// bound is loose, as the exact number depends on timing.
	EXPECT_LT(record().transferCount(), 50);
}

// ---- the options editor ----

TEST_F(PolyDataDisplayGui, TheEditorListsWhatTheOptionsHoldAndChangesNothingWhenBuilt)
{
	CountingDisplay display;
	handler.show(stream.get(), view);
	EXPECT_EQ(handler.createDisplayOptionsWidget(nullptr, display, view), nullptr);
	// A stream the handler was never shown has no record, and is answered with null just as a null
	// stream is.
	TestPolyDataStream unknown;
	EXPECT_EQ(handler.createDisplayOptionsWidget(&unknown, display, view), nullptr);

	deliver({sphere(), sphere("liver")});
	int announced = 0;
	auto c0 = stream->options().meshOptions[0].color.signalValueChanged.connect([&announced] { ++announced; });
	auto c1 = stream->options().meshOptions[0].visible.signalValueChanged.connect([&announced] { ++announced; });
	// A copy and not a reference, so that it keeps the values from before the editor is built and
	// the comparison below means something.
	const PolyDataStreamDisplayOptions before = stream->options();
	std::unique_ptr<QWidget> widget = handler.createDisplayOptionsWidget(stream.get(), display, view);
	auto* editor = dynamic_cast<PolyDataStreamDisplayOptionsWidget*>(widget.get());
	ASSERT_TRUE(editor);
	EXPECT_EQ(stream->options(), before);
	// Equal values alone would not show a write of the same value. The counter shows that filling
	// the controls did not announce a change either.
	EXPECT_EQ(announced, 0);
	EXPECT_GE(display.updates, 1);
	c0->disconnect();
	c1->disconnect();

	QStringList labels;
	for (const QLabel* label : editor->findChildren<QLabel*>())
		labels << label->text();
	for (const char* text : {"Meshes:", "Apply lighting", "Render mode", "Mesh color"})
		EXPECT_TRUE(labels.contains(text)) << text;
	EXPECT_FALSE(labels.contains("Point clouds:"));
	// A section is built only for a kind the options have entries for. Its accessors return null
	// otherwise, so callers have to check them.
	EXPECT_EQ(editor->pointCloudList(), nullptr);
	EXPECT_EQ(editor->pointSizeAdjuster(), nullptr);
	ASSERT_TRUE(editor->meshList());
	ASSERT_EQ(editor->meshList()->count(), 2);
	// The first mesh has no name and is labelled by its index, counted from 0; the second shows
	// its own name.
	EXPECT_EQ(editor->meshList()->item(0)->text(), "Mesh 0");
	EXPECT_EQ(editor->meshList()->item(1)->text(), "liver");
	EXPECT_EQ(editor->meshList()->item(0)->checkState(), Qt::Checked);
	EXPECT_EQ(editor->meshList()->currentRow(), 0);
	QStringList modes;
	for (int i = 0; i < editor->renderModeComboBox()->count(); ++i)
		modes << editor->renderModeComboBox()->itemText(i);
	// The order is part of the contract, since the editor is also driven by index: 0 is "Surface"
	// and 3 is "Intersection" in the edit test.
	EXPECT_EQ(modes, (QStringList{"Surface", "Surface and Wireframe", "Wireframe", "Intersection"}));
	EXPECT_EQ(editor->meshColorPicker()->color(), QColor(255, 0, 0));
	EXPECT_FALSE(editor->meshColorPicker()->isOpacitySliderShown());
	EXPECT_LE(editor->meshColorPicker()->maximumWidth(), 200);
	EXPECT_EQ(editor->maximumWidth(), 240);
	editor->show();
	EXPECT_LE(editor->width(), 240);
	// The list shows every item without scrolling.
	EXPECT_GE(editor->meshList()->height(), 2 * editor->meshList()->sizeHintForRow(0));

	// A stream with only a point cloud.
	auto clouds = std::make_unique<TestPolyDataStream>();
	// The same handler serves a second stream in the same view, with a record of its own.
	handler.show(clouds.get(), view);
	clouds->send({}, {dots()});
	ASSERT_TRUE(waitForTransfers(handler.records().at(clouds.get()), 1));
	std::unique_ptr<QWidget> other = handler.createDisplayOptionsWidget(clouds.get(), display, view);
	auto* cloudEditor = dynamic_cast<PolyDataStreamDisplayOptionsWidget*>(other.get());
	ASSERT_TRUE(cloudEditor);
	EXPECT_EQ(cloudEditor->meshList(), nullptr);
	ASSERT_TRUE(cloudEditor->pointCloudList());
	EXPECT_EQ(cloudEditor->pointCloudList()->item(0)->text(), "Point Cloud 0");
	// The cloud picker offers opacity and the mesh picker does not, although the colour option
	// itself has just three components.
	EXPECT_TRUE(cloudEditor->pointCloudColorPicker()->isOpacitySliderShown());
	EXPECT_DOUBLE_EQ(cloudEditor->pointSizeAdjuster()->value(), 1.0);
	EXPECT_EQ(cloudEditor->pointSizeAdjuster()->slider()->value(), 9);
}

TEST_F(PolyDataDisplayGui, EditsWriteTheSelectedEntryAndReachTheRenderersWithTheNextPacket)
{
	CountingDisplay display;
	handler.show(stream.get(), view);
	deliver({sphere(), sphere()}, {dots()});
	// This reference is used across several packets: transfers change the lists inside the options
	// object, which stays the same object.
	PolyDataStreamDisplayOptions& options = stream->options();
	// The second entry is made different from the first before the editor is built, so a control
	// that shows the wrong row's value is noticed.
	options.meshOptions[1].applyLighting.setValue(false);
	options.meshOptions[1].color.setValue(Eigen::Vector3d(0, 0, 255));
	std::unique_ptr<QWidget> widget = handler.createDisplayOptionsWidget(stream.get(), display, view);
	auto* editor = dynamic_cast<PolyDataStreamDisplayOptionsWidget*>(widget.get());
	ASSERT_TRUE(editor);

	// Selecting the second mesh shows its values; "Wireframe" is written for it only.
	editor->meshList()->setCurrentRow(1);
	EXPECT_FALSE(editor->lightingCheckBox()->isChecked());
	EXPECT_EQ(editor->meshColorPicker()->color(), QColor(0, 0, 255));
	EXPECT_EQ(editor->renderModeComboBox()->currentIndex(), 0);
	// Building the editor and selecting a row may ask for updates too, so the edit is measured
	// against the count at this point.
	const int updates = display.updates;
	editor->renderModeComboBox()->setCurrentText("Wireframe");
	EXPECT_EQ(options.meshOptions[1].renderMode.value(), Geometry::Wireframe);
	EXPECT_EQ(options.meshOptions[0].renderMode.value(), Geometry::Surface);
	EXPECT_GT(display.updates, updates);
	editor->meshColorPicker()->setColor(QColor(10, 20, 30));
	EXPECT_EQ(options.meshOptions[1].color.value(), Eigen::Vector3d(10.0, 20.0, 30.0));
	EXPECT_EQ(options.meshOptions[0].color.value(), Eigen::Vector3d(255.0, 0.0, 0.0));
	editor->lightingCheckBox()->setChecked(true);
	EXPECT_TRUE(options.meshOptions[1].applyLighting.value());
	// Back to the first: its own values.
	editor->meshList()->setCurrentRow(0);
	EXPECT_EQ(editor->renderModeComboBox()->currentIndex(), 0);
	EXPECT_EQ(editor->meshColorPicker()->color(), QColor(255, 0, 0));
	// Changing the selection loads the first row's values into the controls. That must not count
	// as an edit, or "Surface" would be written to a mesh.
	EXPECT_EQ(options.meshOptions[1].renderMode.value(), Geometry::Wireframe);

	// Unchecking hides that mesh only, at the next packet.
	editor->meshList()->item(1)->setCheckState(Qt::Unchecked);
	EXPECT_FALSE(options.meshOptions[1].visible.value());
	EXPECT_TRUE(options.meshOptions[0].visible.value());
	// The option is off but the renderer still draws: the edit waits for the next packet like the
	// others.
	EXPECT_TRUE(record().glMeshes()[1]->isVisible());

	// Point size: limited to 0.1 - 10; colour without alpha.
	DoubleAdjusterWidget* size = editor->pointSizeAdjuster();
	for (const auto& [typed, kept] : {std::pair<double, double>{2.5, 2.5}, {0.01, 0.1}, {50.0, 10.0}, {-1.0, 0.1}})
	{
		// A value outside the limits is moved to the nearer one and not rejected: 0.01 and -1
		// become 0.1, and 50 becomes 10.
		size->setValue(typed);
		EXPECT_DOUBLE_EQ(options.pointCloudOptions[0].pointSize.value(), kept) << typed;
	}
	// Input through the spin box takes another way in than setValue() and must meet the same lower
	// limit.
	size->spinBox()->setValue(0.0);
	EXPECT_DOUBLE_EQ(options.pointCloudOptions[0].pointSize.value(), 0.1);
	size->setValue(4.0);
	editor->pointCloudColorPicker()->setColor(QColor(1, 2, 3, 40));
	// The picked colour has an alpha of 40, which is dropped, as the option keeps red, green and
	// blue only.
	EXPECT_EQ(options.pointCloudOptions[0].color.value(), Eigen::Vector3d(1.0, 2.0, 3.0));

	deliver({sphere(), sphere()}, {dots()});
	EXPECT_FALSE(record().glMeshes()[1]->isVisible());
	EXPECT_EQ(record().glMeshes()[1]->renderMode(), Geometry::Wireframe);
	// The colour picked for row 1 arrives divided by 255: 10, 20 and 30 become about 0.039, 0.078
	// and 0.118.
	EXPECT_NEAR(record().glMeshes()[1]->color().x(), 10.0 / 255.0, 1e-12);
	EXPECT_NEAR(record().glMeshes()[1]->color().y(), 0.078, 1e-3);
	EXPECT_NEAR(record().glMeshes()[1]->color().z(), 0.118, 1e-3);
	EXPECT_FLOAT_EQ(record().glPointClouds()[0]->pointSize(), 4.0f);

	// A transfer shrank the lists: edits of rows beyond them change nothing.
	deliver({sphere()});
	// The editor was built for two meshes and one cloud and still lists them, while the options
	// now hold one mesh entry and no cloud entry.
	ASSERT_EQ(options.meshOptions.size(), 1u);
	ASSERT_TRUE(options.pointCloudOptions.empty());
	// Row 1 can still be selected but has no entry behind it. Each edit below must compare its row
	// with the current length of the list before writing.
	editor->meshList()->setCurrentRow(1);
	editor->renderModeComboBox()->setCurrentIndex(3);
	editor->lightingCheckBox()->setChecked(false);
	editor->meshColorPicker()->setColor(QColor(1, 1, 1));
	// The item was unchecked earlier, so checking it is a real change that the list reports.
	editor->meshList()->item(1)->setCheckState(Qt::Checked);
	size->setValue(7.0);
	editor->pointCloudColorPicker()->setColor(QColor(9, 9, 9));
	editor->pointCloudList()->item(0)->setCheckState(Qt::Unchecked);
	EXPECT_EQ(options.meshOptions.size(), 1u);
	// The surviving entry keeps its own mode: an edit for a row that has gone must not land on
	// another one.
	EXPECT_EQ(options.meshOptions[0].renderMode.value(), Geometry::Surface);
	EXPECT_TRUE(options.pointCloudOptions.empty());
}
