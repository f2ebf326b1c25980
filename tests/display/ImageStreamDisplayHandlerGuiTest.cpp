// The image stream display handler inside the host's main window: a simulated image stream
// opened from the menu shows its frames in the 2D view through the stream's display set, the
// view redraws as frames arrive, and deleting the stream takes it out of the view cleanly.
// Also the handler's own bookkeeping with a stream and the two views.
#include "display/ImageStreamDisplayHandler.h"
#include "host/algorithm/AlgorithmFactory.h"
#include "host/algorithm/DataDisplayHandlerFactory.h"
#include "host/algorithm/DataModel.h"
#include "host/algorithm/FactoryRegistry.h"
#include "host/core/SignalReceiver.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/ImageView3D.h"
#include "host/gui/MainWindowBase.h"
#include "host/image/SharedImageSet.h"
#include "plugin/StreamAlgorithmControllerFactory.h"
#include "plugin/StreamAlgorithmFactory.h"
#include "processing/ImageStreamCache.h"
#include "simulated/FakeImageStream.h"
#include "stream/ImageStream.h"

#include "support/GuiTestApp.h"
#include "support/TestWait.h"

#include <QAction>
#include <QApplication>
#include <QColor>
#include <QImage>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

using namespace Quellmar;
using namespace std::chrono_literals;

namespace ImageStreamDisplayHandlerGuiTests
{
	/// Pixels of the view's picture that differ from the view's background.
	int foregroundPixels(GUI::View& view)
	{
		const QImage picture = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
		const QRgb background = QColor(20, 20, 24).rgb();
		int count = 0;
		for (int y = 0; y < picture.height(); ++y)
			for (int x = 0; x < picture.width(); ++x)
				if (picture.pixel(x, y) != background)
					++count;
		return count;
	}

	/// Notes the deletion of a data object.
	class DeletionProbe : public SignalReceiver
	{
	public:
		explicit DeletionProbe(Data* data) { data->signalDeleted.connect(this, [this](const Data*) { deleted = true; }); }
		~DeletionProbe() override { disconnectAll(); }
		bool deleted = false;
	};

	ImageStreamDisplayHandler* imageHandler(DisplayWidgetMulti& display)
	{
		for (DataDisplayHandler* h : display.displayHandlers())
			if (auto* handler = dynamic_cast<ImageStreamDisplayHandler*>(h))
				return handler;
		return nullptr;
	}

	class ImageStreamDisplayHandlerGui : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			Quellmar::Test::guiApp();
			FactoryRegistry::get().clear();
			FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmFactory>(new StreamAlgorithmFactory()));
			FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmControllerFactory>(new StreamAlgorithmControllerFactory()));
		}
		void TearDown() override
		{
			window.reset();
			QCoreApplication::processEvents();
			FactoryRegistry::get().clear();
		}

		/// Opens the main window and chooses "IO;Streaming;Fake Image Stream" from its menu, as
		/// `quellmar gui --create` does; returns the stream that entered the data model.
		ImageStream* openFromMenu()
		{
			window = std::make_unique<MainWindowBase>();
			window->resize(1200, 800);
			window->show();
			const AlgorithmFactory::Descriptor* d = FactoryRegistry::get().algorithmDescriptor("IO;Streaming;Fake Image Stream", false);
			QAction* action = d ? window->algorithmAction(d->id) : nullptr;
			if (!action)
				return nullptr;
			action->trigger();
			for (Data* data : window->dataModel()->dataList())
				if (auto* stream = dynamic_cast<ImageStream*>(data))
					return stream;
			return nullptr;
		}

		std::unique_ptr<MainWindowBase> window;
	};
}
using namespace ImageStreamDisplayHandlerGuiTests;

TEST_F(ImageStreamDisplayHandlerGui, IsRegisteredUnderItsName)
{
	EXPECT_TRUE(DataDisplayHandlerFactory::isRegistered("Quellmar.ImageStreamDisplayHandler"));
	auto creator = DataDisplayHandlerFactory::creator("Quellmar.ImageStreamDisplayHandler");
	ASSERT_TRUE(creator);
	std::unique_ptr<DataDisplayHandler> handler = creator();
	EXPECT_TRUE(dynamic_cast<ImageStreamDisplayHandler*>(handler.get()));
}

// The main road: frames of the running stream become pixels of the 2D view, which redraws with
// every frame; the 3D view stays out of it. Deleting the stream takes its display set out of
// the view, the set is freed and the view goes back to its background.
TEST_F(ImageStreamDisplayHandlerGui, RunningStreamShowsInThe2DViewUntilDeleted)
{
	ImageStream* stream = openFromMenu();
	ASSERT_TRUE(stream);
	DisplayWidgetMulti* display = window->displayWidget();
	ImageView2D* view2D = display->view2D(0);
	ImageView3D* view3D = display->view3D(0);
	ASSERT_TRUE(view2D && view3D);
	ImageStreamDisplayHandler* handler = imageHandler(*display);
	ASSERT_TRUE(handler);
	ASSERT_TRUE(handler->isShownIn(stream, view2D));
	EXPECT_FALSE(handler->isShownIn(stream, view3D));
	SharedImageSet* set = handler->displaySet(stream);
	ASSERT_TRUE(set);
	EXPECT_TRUE(view2D->visibleData().contains(set));
	EXPECT_FALSE(view3D->visibleData().contains(set));
	EXPECT_EQ(ImageStreamCache::ref().refCount(set), 1);

	// Frames arrive and are drawn.
	EXPECT_TRUE(Quellmar::Test::waitFor([&]() { return set->size() > 0 && foregroundPixels(*view2D) > 1000; }, 15s));
	EXPECT_FALSE(view2D->imageRect(0).isEmpty());

	// The view redraws as the display set changes in place.
	const int paints = view2D->paintCount();
	EXPECT_TRUE(Quellmar::Test::waitFor([&]() { return view2D->paintCount() >= paints + 5; }, 15s));

	// Showing the stream again adds nothing.
	display->showData(stream);
	int listed = 0;
	for (Data* d : view2D->visibleData())
		listed += d == set ? 1 : 0;
	EXPECT_EQ(listed, 1);

	// Deletion from the data model.
	DeletionProbe setProbe(set);
	ASSERT_TRUE(window->dataModel()->remove(stream));
	EXPECT_TRUE(Quellmar::Test::waitFor([&]() { return setProbe.deleted; }, 10s));
	EXPECT_EQ(handler->streamCount(), 0);
	EXPECT_TRUE(view2D->visibleData().empty());
	EXPECT_EQ(ImageStreamCache::ref().refCount(set), 0);
	// Later events (frames still queued, repaints) find nothing of the stream.
	Quellmar::Test::waitFor([]() { return false; }, 300ms);
	EXPECT_EQ(foregroundPixels(*view2D), 0);
}

// The handler's own bookkeeping with the host's two views, outside the main window.
TEST_F(ImageStreamDisplayHandlerGui, ShowsAStreamOncePerFittingViewAndHidesIt)
{
	ImageView2D view2D;
	ImageView3D view3D;
	auto stream = std::make_unique<FakeImageStream>(32, 24, 1, 1);
	ImageStreamDisplayHandler handler;

	// Not image streams: nothing.
	handler.show(nullptr, view2D);
	EXPECT_EQ(handler.streamCount(), 0);
	EXPECT_FALSE(handler.handlesType(nullptr));
	EXPECT_TRUE(handler.handlesType(stream.get()));

	EXPECT_TRUE(handler.canBeShownInView(stream.get(), view2D));
	EXPECT_FALSE(handler.canBeShownInView(stream.get(), view3D));
	EXPECT_FALSE(handler.canBeShownInView(nullptr, view2D));

	handler.show(stream.get(), view2D);
	handler.show(stream.get(), view2D);
	SharedImageSet* set = handler.displaySet(stream.get());
	ASSERT_TRUE(set);
	EXPECT_EQ(view2D.visibleData().size(), 1u);
	EXPECT_TRUE(handler.isShownIn(stream.get(), &view2D));
	EXPECT_EQ(ImageStreamCache::ref().refCount(set), 1);

	// A view that cannot draw image sets: the entry stays, the view is not recorded.
	handler.show(stream.get(), view3D);
	EXPECT_FALSE(handler.isShownIn(stream.get(), &view3D));
	EXPECT_TRUE(view3D.visibleData().empty());

	handler.hide(stream.get(), view2D);
	EXPECT_TRUE(view2D.visibleData().empty());
	EXPECT_FALSE(handler.isShownIn(stream.get(), &view2D));
	EXPECT_EQ(handler.streamCount(), 1);

	// Shown again, then the stream goes: entry and display set with it.
	handler.show(stream.get(), view2D);
	EXPECT_EQ(view2D.visibleData().size(), 1u);
	DeletionProbe setProbe(set);
	stream.reset();
	EXPECT_TRUE(setProbe.deleted);
	EXPECT_EQ(handler.streamCount(), 0);
	EXPECT_TRUE(view2D.visibleData().empty());
}

// A view destroyed while it shows a stream is forgotten; the handler touches it no more.
TEST_F(ImageStreamDisplayHandlerGui, ForgetsADestroyedView)
{
	auto stream = std::make_unique<FakeImageStream>(16, 16, 1, 1);
	ImageStreamDisplayHandler handler;
	auto view = std::make_unique<ImageView2D>();
	const GUI::View* address = view.get();
	handler.show(stream.get(), *view);
	ASSERT_TRUE(handler.isShownIn(stream.get(), address));
	view.reset();
	EXPECT_FALSE(handler.isShownIn(stream.get(), address));
	handler.onStreamUpdateRequested();
	stream.reset();
	EXPECT_EQ(handler.streamCount(), 0);
}
