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
#include "host/gui/DisplayOptionsWidgets.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlView.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/ImageView3D.h"
#include "host/gui/MainWindowBase.h"
#include "host/image/DisplayOptions2d.h"
#include "host/image/DisplayOptions3d.h"
#include "host/image/LabelDataComponent.h"
#include "host/image/SharedImage.h"
#include "host/image/TypedImage.h"
#include "stream/ImageStreamData.h"
#include "support/PassiveStream.h"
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
#include <QCheckBox>
#include <QColor>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QImage>
#include <QScrollArea>
#include <QScrollBar>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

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

	/// How often the view's slice (2D) or volume renderer (3D) lists the data object.
	int listed(GUI::View& view, const Data* data)
	{
		int count = 0;
		if (auto* slice = dynamic_cast<GlSliceView*>(view.glView()))
			for (const auto& entry : slice->slice()->data())
				count += entry.first == data ? 1 : 0;
		if (auto* volume = dynamic_cast<GlVolumeView*>(view.glView()))
			for (const auto& entry : volume->vr()->data())
				count += static_cast<const Data*>(entry.first) == data ? 1 : 0;
		return count;
	}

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
		ImageStream* openFromMenu(const QSize& size = QSize(1200, 800))
		{
			window = std::make_unique<MainWindowBase>();
			window->resize(size);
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
	EXPECT_EQ(listed(*view2D, set), 1);
	EXPECT_EQ(listed(*view3D, set), 0);
	EXPECT_EQ(ImageStreamCache::ref().refCount(set), 1);

	// Frames arrive and are drawn.
	EXPECT_TRUE(Quellmar::Test::waitFor([&]() { return set->size() > 0 && foregroundPixels(*view2D) > 1000; }, 15s));
	EXPECT_FALSE(view2D->imageRect(0).isEmpty());

	// The view redraws as the display set changes in place.
	const int paints = view2D->paintCount();
	EXPECT_TRUE(Quellmar::Test::waitFor([&]() { return view2D->paintCount() >= paints + 5; }, 15s));

	// Showing the stream again adds nothing.
	display->showData(stream);
	EXPECT_EQ(listed(*view2D, set), 1);

	// Deletion from the data model.
	DeletionProbe setProbe(set);
	ASSERT_TRUE(window->dataModel()->remove(stream));
	EXPECT_TRUE(Quellmar::Test::waitFor([&]() { return setProbe.deleted; }, 10s));
	EXPECT_EQ(handler->streamCount(), 0);
	EXPECT_TRUE(view2D->sliceView().slice()->data().empty());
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
	EXPECT_EQ(listed(view2D, set), 1);
	EXPECT_EQ(view2D.sliceView().slice()->setDataCount(), 1);
	EXPECT_TRUE(handler.isShownIn(stream.get(), &view2D));
	EXPECT_EQ(ImageStreamCache::ref().refCount(set), 1);
	// Paired with the stream's own 2D options.
	ASSERT_EQ(view2D.sliceView().slice()->data().size(), 1u);
	EXPECT_EQ(view2D.sliceView().slice()->data()[0].second, stream->components().get<DisplayOptions2d>());

	handler.hide(stream.get(), view2D);
	EXPECT_EQ(listed(view2D, set), 0);
	EXPECT_FALSE(handler.isShownIn(stream.get(), &view2D));
	EXPECT_EQ(handler.streamCount(), 1);

	// Shown again, then the stream goes: entry and display set with it.
	handler.show(stream.get(), view2D);
	EXPECT_EQ(listed(view2D, set), 1);
	DeletionProbe setProbe(set);
	stream.reset();
	EXPECT_TRUE(setProbe.deleted);
	EXPECT_EQ(handler.streamCount(), 0);
	EXPECT_TRUE(view2D.sliceView().slice()->data().empty());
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

namespace ImageStreamDisplayHandlerGuiTests
{
	/// An image stream without a worker on which the test emits frames of a chosen size and
	/// value; the kind follows the slice count, as for the simulated stream.
	class TestImageStream : public Quellmar::Test::PassiveStream<ImageStream>
	{
	public:
		TestImageStream()
			: PassiveStream<ImageStream>("Test image stream")
		{
		}
		void emitFrame(int width, int height, int slices, unsigned char value)
		{
			setKind(slices > 1 ? Data::Kind::VolumeStream : Data::Kind::ImageStream);
			std::unique_ptr<TypedImage<unsigned char>> image = TypedImage<unsigned char>::create(width, height, slices, 1, nullptr);
			image->fill(value);
			auto shared = std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(image)));
			signalNewData.emitSignal(std::make_shared<ImageStreamData>(this, shared));
		}
	};

	/// A view whose GL view is neither a slice view nor a volume view.
	class OtherView : public GUI::View
	{
	public:
		class OtherGlView : public GlView
		{
		public:
			using GlView::GlView;
			int type() const override { return 1; }
		};
		Type type() const override { return Type3D; }
		bool canShow(const Data*) const override { return false; }
		GlView* glView() override { return withGl ? &gl : nullptr; }
		bool withGl = true;

	protected:
		void paintView(QPainter&) override {}

	private:
		OtherGlView gl{*this};
	};

	/// Waits until the cache has handed the newest frame of `stream` to the display set.
	bool waitForFrame(SharedImageSet* set, int width)
	{
		return Quellmar::Test::waitFor([&]() {
			SharedImage* image = set ? set->get(-1) : nullptr;
			return image && image->descriptor().width == width;
		});
	}
}

// Which views the handler offers a stream for: 2D image streams in slice views (type 0), volume
// streams in 3D views (types 1 and 2); null data and views without a GL view never.
TEST_F(ImageStreamDisplayHandlerGui, CanBeShownInViewTable)
{
	ImageView2D view2D;
	ImageView3D view3D;
	OtherView other;
	OtherView noGl;
	noGl.withGl = false;
	TestImageStream image;
	TestImageStream volume;
	volume.setKind(Data::Kind::VolumeStream);
	ImageStreamDisplayHandler handler;

	struct Case
	{
		const Data* data;
		GUI::View* view;
		bool expected;
	};
	const Case cases[] = {
		{nullptr, &view2D, false},
		{&image, &view2D, true},
		{&image, &view3D, false},
		{&image, &other, false},
		{&volume, &view2D, false},
		{&volume, &view3D, true},
		{&volume, &other, true},
		{&image, &noGl, false},
		{&volume, &noGl, false},
	};
	for (const Case& c : cases)
		EXPECT_EQ(handler.canBeShownInView(c.data, *c.view), c.expected) << (c.data ? c.data->name() : "null") << " in a view of GL type "
																		 << (c.view->glView() ? c.view->glView()->type() : -1);
}

// Null data makes no entry and no connection to the cache; a view of another GL type gets the
// entry (and its cache reference) but is not recorded; a slice listing the set already is left
// alone and the view not recorded, so a later hide changes nothing; a view whose slice lost
// the set stays recorded and a later show adds nothing.
TEST_F(ImageStreamDisplayHandlerGui, ShowAndHideEdgeCases)
{
	ImageView2D view2D;
	OtherView other;
	OtherView noGl;
	noGl.withGl = false;
	auto stream = std::make_unique<TestImageStream>();
	ImageStreamDisplayHandler handler;

	handler.show(nullptr, view2D);
	EXPECT_EQ(handler.streamCount(), 0);
	// Without any show, a cache update reaches no handler slot (no connection yet): nothing to see,
	// but nothing breaks either.
	handler.onStreamUpdateRequested();

	handler.show(stream.get(), other);
	handler.show(stream.get(), noGl);
	EXPECT_EQ(handler.streamCount(), 1);
	SharedImageSet* set = handler.displaySet(stream.get());
	ASSERT_TRUE(set);
	EXPECT_EQ(ImageStreamCache::ref().refCount(set), 1);
	EXPECT_FALSE(handler.isShownIn(stream.get(), &other));
	EXPECT_FALSE(handler.isShownIn(stream.get(), &noGl));

	// The slice lists the set already (someone else put it there).
	DisplayOptions2d foreignOptions;
	view2D.sliceView().slice()->setData({{set, &foreignOptions}});
	handler.show(stream.get(), view2D);
	EXPECT_FALSE(handler.isShownIn(stream.get(), &view2D));
	EXPECT_EQ(listed(view2D, set), 1);
	handler.hide(stream.get(), view2D);
	EXPECT_EQ(listed(view2D, set), 1);
	view2D.sliceView().slice()->setData({});

	// Recorded, then the slice loses the set behind the handler's back.
	handler.show(stream.get(), view2D);
	ASSERT_TRUE(handler.isShownIn(stream.get(), &view2D));
	view2D.sliceView().slice()->setData({});
	handler.hide(stream.get(), view2D);
	EXPECT_TRUE(handler.isShownIn(stream.get(), &view2D));
	handler.show(stream.get(), view2D);
	EXPECT_EQ(listed(view2D, set), 0);

	// The view's own options for the stream win over the stream's.
	ImageView2D withOwn;
	withOwn.setDisplayOptions(stream.get(), std::make_unique<DisplayOptions2d>());
	handler.show(stream.get(), withOwn);
	ASSERT_EQ(withOwn.sliceView().slice()->data().size(), 1u);
	EXPECT_EQ(withOwn.sliceView().slice()->data()[0].second, withOwn.displayOptions(stream.get()));
	handler.hide(stream.get(), withOwn);
	stream.reset();
	EXPECT_EQ(handler.streamCount(), 0);
}

// Frames growing from 320 x 240 to 640 x 480 rescale every recorded 2D view in zoom mode 0 once;
// a view in another zoom mode keeps its scale; frames of the same size rescale nothing.
TEST_F(ImageStreamDisplayHandlerGui, GrowingFramesRescaleZoomModeZeroViewsOnce)
{
	ImageView2D fitting;
	ImageView2D fixed;
	fixed.setZoomMode(1);
	auto stream = std::make_unique<TestImageStream>();
	ImageStreamDisplayHandler handler;
	handler.show(stream.get(), fitting);
	handler.show(stream.get(), fixed);
	SharedImageSet* set = handler.displaySet(stream.get());

	stream->emitFrame(320, 240, 1, 50);
	ASSERT_TRUE(waitForFrame(set, 320));
	QCoreApplication::processEvents();
	const int fittingBefore = fitting.scaleUpdates();
	const int fixedBefore = fixed.scaleUpdates();

	stream->emitFrame(320, 240, 1, 60);
	QCoreApplication::processEvents();
	Quellmar::Test::waitFor([]() { return false; }, std::chrono::milliseconds(100));
	EXPECT_EQ(fitting.scaleUpdates(), fittingBefore);

	const int updatesBefore = fitting.paintCount();
	stream->emitFrame(640, 480, 1, 70);
	ASSERT_TRUE(waitForFrame(set, 640));
	QCoreApplication::processEvents();
	EXPECT_EQ(fitting.scaleUpdates(), fittingBefore + 1);
	EXPECT_EQ(fixed.scaleUpdates(), fixedBefore);
	// The views redraw.
	fitting.show();
	EXPECT_TRUE(Quellmar::Test::waitFor([&]() { return fitting.paintCount() > updatesBefore; }));
	handler.hide(stream.get(), fitting);
	handler.hide(stream.get(), fixed);
}

// A stream that turns from one slice to several (kind 5 to 6) leaves its 2D views and its entry
// goes; the handler does not show it anywhere by itself. Shown anew, it goes to the 3D view's
// volume renderer with the stream's 3D options.
TEST_F(ImageStreamDisplayHandlerGui, KindChangeLeavesThe2DViews)
{
	ImageView2D view2D;
	ImageView3D view3D;
	auto stream = std::make_unique<TestImageStream>();
	ImageStreamDisplayHandler handler;
	handler.show(stream.get(), view2D);
	SharedImageSet* set = handler.displaySet(stream.get());
	ASSERT_EQ(listed(view2D, set), 1);

	stream->emitFrame(16, 16, 4, 10);
	EXPECT_EQ(listed(view2D, set), 0);
	EXPECT_EQ(handler.streamCount(), 0);
	Quellmar::Test::waitFor([]() { return false; }, std::chrono::milliseconds(100));
	EXPECT_EQ(listed(view2D, handler.displaySet(stream.get())), 0);
	EXPECT_EQ(listed(view3D, handler.displaySet(stream.get())), 0);

	handler.show(stream.get(), view3D);
	SharedImageSet* volumeSet = handler.displaySet(stream.get());
	ASSERT_TRUE(volumeSet);
	EXPECT_EQ(listed(view3D, volumeSet), 1);
	ASSERT_EQ(view3D.volumeView().vr()->data().size(), 1u);
	EXPECT_EQ(view3D.volumeView().vr()->data()[0].second, stream->components().get<DisplayOptions3d>());
	stream->emitFrame(16, 16, 4, 10);
	ASSERT_TRUE(waitForFrame(volumeSet, 16));
	view3D.resize(300, 300);
	const QImage picture = view3D.grab().toImage();
	EXPECT_FALSE(picture.isNull());

	// Deleting the stream takes the set out of the volume renderer.
	stream.reset();
	EXPECT_EQ(view3D.volumeView().vr()->data().size(), 0u);
}

// In the host's display, a stream that the display showed as a 2D image stream and whose first
// frame turns it into a volume stream (a live stream fed by a peer's receiver thread) is shown
// anew: it leaves the 2D view and goes to the 3D view's volume renderer, and back again when it
// turns into a 2D stream. A stream deleted before the display gets to it is left alone.
TEST_F(ImageStreamDisplayHandlerGui, AStreamThatChangesItsKindMovesToTheViewsOfItsNewKind)
{
	DisplayWidgetMulti display;
	display.resize(800, 400);
	ImageView2D& view2D = *display.view2D(0);
	ImageView3D& view3D = *display.view3D(0);
	auto stream = std::make_unique<TestImageStream>();
	ASSERT_TRUE(display.showData(stream.get()));
	ImageStreamDisplayHandler* handler = imageHandler(display);
	ASSERT_TRUE(handler);
	ASSERT_TRUE(handler->isShownIn(stream.get(), &view2D));
	auto shownIn = [&](GUI::View& view) { return display.handlerShownData(&view).contains(stream.get()); };

	std::thread([&]() { stream->emitFrame(24, 16, 8, 200); }).join();
	ASSERT_TRUE(Quellmar::Test::waitFor([&]() { return handler->isShownIn(stream.get(), &view3D); }));
	SharedImageSet* volumeSet = handler->displaySet(stream.get());
	EXPECT_EQ(listed(view3D, volumeSet), 1);
	EXPECT_EQ(listed(view2D, volumeSet), 0);
	EXPECT_TRUE(view2D.sliceView().slice()->data().empty());
	EXPECT_TRUE(shownIn(view3D));
	EXPECT_FALSE(shownIn(view2D));
	EXPECT_EQ(view3D.volumeView().vr()->data()[0].second, stream->components().get<DisplayOptions3d>());
	std::thread([&]() { stream->emitFrame(24, 16, 8, 210); }).join();
	ASSERT_TRUE(waitForFrame(volumeSet, 24));
	EXPECT_EQ(volumeSet->get(-1)->descriptor().slices, 8);

	// Back to one slice, this time on the GUI thread, inside the frame's own emission.
	stream->emitFrame(24, 16, 1, 90);
	ASSERT_TRUE(Quellmar::Test::waitFor([&]() { return handler->isShownIn(stream.get(), &view2D); }));
	EXPECT_FALSE(handler->isShownIn(stream.get(), &view3D));
	EXPECT_TRUE(view3D.volumeView().vr()->data().empty());
	EXPECT_TRUE(shownIn(view2D));
	EXPECT_FALSE(shownIn(view3D));
	EXPECT_EQ(display.visibleData().size(), 1);

	// Deleted while the display's request to show it anew waits: the handler has taken the
	// stream out of its views (its queued reaction ran), the display's has not run yet.
	std::thread([&]() { stream->emitFrame(24, 16, 8, 1); }).join();
	QCoreApplication::sendPostedEvents(handler, QEvent::MetaCall);
	EXPECT_EQ(handler->streamCount(), 0);
	stream.reset();
	Quellmar::Test::waitFor([]() { return false; }, 200ms);
	EXPECT_EQ(handler->streamCount(), 0);
	EXPECT_EQ(display.visibleData().size(), 0);
	EXPECT_TRUE(view3D.volumeView().vr()->data().empty());
	EXPECT_TRUE(view2D.sliceView().slice()->data().empty());
}

// A kind change made on another thread (a processing thread) is applied on the GUI thread; when
// the stream is deleted before that, nothing of it is touched.
TEST_F(ImageStreamDisplayHandlerGui, KindChangeOnAnotherThreadIsAppliedOnTheGuiThread)
{
	ImageView2D view2D;
	auto stream = std::make_unique<TestImageStream>();
	ImageStreamDisplayHandler handler;
	handler.show(stream.get(), view2D);
	SharedImageSet* set = handler.displaySet(stream.get());

	std::thread([&]() { stream->setKind(Data::Kind::VolumeStream); }).join();
	EXPECT_EQ(listed(view2D, set), 1);   // not yet: queued for the GUI thread
	EXPECT_TRUE(Quellmar::Test::waitFor([&]() { return listed(view2D, set) == 0; }));
	EXPECT_EQ(handler.streamCount(), 0);

	// Changed on another thread, then deleted before the GUI thread gets to it.
	stream->setKind(Data::Kind::ImageStream);
	handler.show(stream.get(), view2D);
	set = handler.displaySet(stream.get());
	std::thread([&]() { stream->setKind(Data::Kind::VolumeStream); }).join();
	stream.reset();
	EXPECT_TRUE(view2D.sliceView().slice()->data().empty());
	Quellmar::Test::waitFor([]() { return false; }, std::chrono::milliseconds(100));
	EXPECT_EQ(handler.streamCount(), 0);
}

// When the handler goes first, its display sets leave the views before they are released.
TEST_F(ImageStreamDisplayHandlerGui, HandlerDestructionTakesItsSetsOutOfTheViews)
{
	ImageView2D view2D;
	auto stream = std::make_unique<TestImageStream>();
	SharedImageSet* set = nullptr;
	{
		ImageStreamDisplayHandler handler;
		handler.show(stream.get(), view2D);
		set = handler.displaySet(stream.get());
		ASSERT_EQ(listed(view2D, set), 1);
	}
	EXPECT_TRUE(view2D.sliceView().slice()->data().empty());
	view2D.resize(200, 200);
	EXPECT_FALSE(view2D.grab().toImage().isNull());
}

// The options editors: label maps get the label editor (visibility mode 0 in 2D, 1 in 3D) on
// their display set; other streams the 2D or 3D options editor on the stream's options. Views
// not recorded and unknown data get none.
TEST_F(ImageStreamDisplayHandlerGui, DisplayOptionsEditors)
{
	DisplayWidgetMulti display;
	ImageView2D view2D;
	ImageView3D view3D;
	TestImageStream image;
	TestImageStream labels;
	labels.setStreamModality(Data::Modality::Label);
	TestImageStream volume;
	volume.setKind(Data::Kind::VolumeStream);
	TestImageStream volumeLabels;
	volumeLabels.setKind(Data::Kind::VolumeStream);
	volumeLabels.setStreamModality(Data::Modality::Label);
	ImageStreamDisplayHandler handler;

	EXPECT_FALSE(handler.createDisplayOptionsWidget(&image, display, view2D));   // no entry
	handler.show(&image, view2D);
	handler.show(&labels, view2D);
	handler.show(&volume, view3D);
	handler.show(&volumeLabels, view3D);
	EXPECT_FALSE(handler.createDisplayOptionsWidget(&image, display, view3D));   // not recorded there

	auto w2d = handler.createDisplayOptionsWidget(&image, display, view2D);
	auto* options2d = dynamic_cast<DisplayOptions2dWidget*>(w2d.get());
	ASSERT_TRUE(options2d);
	EXPECT_EQ(options2d->displayOptions(), image.components().get<DisplayOptions2d>());
	EXPECT_EQ(options2d->referenceData(), handler.displaySet(&image));

	auto wLabel = handler.createDisplayOptionsWidget(&labels, display, view2D);
	auto* label2d = dynamic_cast<LabelDataComponentWidget*>(wLabel.get());
	ASSERT_TRUE(label2d);
	EXPECT_EQ(label2d->visibilityMode(), 0);
	EXPECT_EQ(label2d->referenceData(), handler.displaySet(&labels));
	EXPECT_EQ(label2d->component(), handler.displaySet(&labels)->components().get<LabelDataComponent>());

	auto w3d = handler.createDisplayOptionsWidget(&volume, display, view3D);
	auto* options3d = dynamic_cast<DisplayOptions3dWidget*>(w3d.get());
	ASSERT_TRUE(options3d);
	EXPECT_EQ(options3d->dataOptions(), volume.components().get<DisplayOptions3d>());

	auto wLabel3 = handler.createDisplayOptionsWidget(&volumeLabels, display, view3D);
	auto* label3d = dynamic_cast<LabelDataComponentWidget*>(wLabel3.get());
	ASSERT_TRUE(label3d);
	EXPECT_EQ(label3d->visibilityMode(), 1);

	for (TestImageStream* s : {&image, &labels})
		handler.hide(s, view2D);
	for (TestImageStream* s : {&volume, &volumeLabels})
		handler.hide(s, view3D);
}

// Window and level changed in the 2D editor change the stream's options, its display set's,
// and the drawn pixels.
TEST_F(ImageStreamDisplayHandlerGui, WindowLevelEditChangesOptionsAndPixels)
{
	DisplayWidgetMulti display;
	ImageView2D view2D;
	view2D.resize(200, 200);
	auto stream = std::make_unique<TestImageStream>();
	ImageStreamDisplayHandler handler;
	handler.show(stream.get(), view2D);
	SharedImageSet* set = handler.displaySet(stream.get());
	stream->emitFrame(32, 32, 1, 100);
	ASSERT_TRUE(waitForFrame(set, 32));

	const auto centreGrey = [&]() { return qGray(view2D.grab().toImage().pixel(100, 100)); };
	EXPECT_NEAR(centreGrey(), 100, 2);

	auto widget = handler.createDisplayOptionsWidget(stream.get(), display, view2D);
	auto* editor = dynamic_cast<DisplayOptions2dWidget*>(widget.get());
	ASSERT_TRUE(editor);
	const int displayUpdates = display.updateCount();
	editor->windowBox()->setValue(0.2);
	editor->levelBox()->setValue(0.2);
	DisplayOptions2d* options = stream->components().get<DisplayOptions2d>();
	EXPECT_DOUBLE_EQ(options->window.value(), 0.2);
	EXPECT_DOUBLE_EQ(options->level.value(), 0.2);
	EXPECT_DOUBLE_EQ(set->components().get<DisplayOptions2d>()->level.value(), 0.2);
	EXPECT_GT(display.updateCount(), displayUpdates);
	// 100 lies above the window [25.5, 76.5]: white.
	EXPECT_EQ(centreGrey(), 255);

	// The link works the other way too: the display set's window reaches the stream's options.
	set->components().get<DisplayOptions2d>()->window.setValue(0.5);
	EXPECT_DOUBLE_EQ(options->window.value(), 0.5);
	EXPECT_DOUBLE_EQ(editor->windowBox()->value(), 0.5);
	handler.hide(stream.get(), view2D);
}

// The main window's display-options area shows the handler's editor for the one selected stream,
// replaces it when the selection changes and drops it when the stream leaves the data model.
TEST_F(ImageStreamDisplayHandlerGui, MainWindowShowsTheEditorOfTheSelectedStream)
{
	ImageStream* stream = openFromMenu();
	ASSERT_TRUE(stream);
	DataList one;
	one.add(stream);
	window->setSelectedData(DataList());
	EXPECT_FALSE(window->displayOptionsWidget());
	window->setSelectedData(one);
	ASSERT_TRUE(Quellmar::Test::waitFor([&]() { return window->displayOptionsWidget() != nullptr; }));
	auto* editor = dynamic_cast<DisplayOptions2dWidget*>(window->displayOptionsWidget());
	ASSERT_TRUE(editor);
	EXPECT_EQ(window->displayOptionsData(), stream);
	EXPECT_EQ(editor->displayOptions(), stream->components().get<DisplayOptions2d>());

	window->setSelectedData(DataList());
	EXPECT_TRUE(Quellmar::Test::waitFor([&]() { return window->displayOptionsWidget() == nullptr; }));
	window->setSelectedData(one);
	ASSERT_TRUE(Quellmar::Test::waitFor([&]() { return window->displayOptionsWidget() != nullptr; }));
	ASSERT_TRUE(window->dataModel()->remove(stream));
	EXPECT_TRUE(Quellmar::Test::waitFor([&]() { return window->displayOptionsWidget() == nullptr; }));
	EXPECT_FALSE(window->displayOptionsData());
}

// The display options of the selected stream get the height of their content, whatever the
// window's size, and give it back to the panels when nothing is selected.
TEST_F(ImageStreamDisplayHandlerGui, TheDisplayOptionsGetTheHeightOfTheirContent)
{
	for (const QSize size : {QSize(1280, 800), QSize(1632, 1020), QSize(1632, 1500)})
	{
		SCOPED_TRACE(std::to_string(size.width()) + " x " + std::to_string(size.height()));
		ImageStream* stream = openFromMenu(size);
		ASSERT_TRUE(stream);
		auto* scroll = window->displayOptionsDock()->findChild<QScrollArea*>(QStringLiteral("displayOptionsScrollArea"));
		ASSERT_TRUE(scroll);
		QDockWidget* options = window->displayOptionsDock();
		window->setSelectedData(DataList());
		ASSERT_TRUE(Quellmar::Test::waitFor([&]() {
			return window->displayOptionsWidget() == nullptr && options->height() <= options->minimumSizeHint().height() + 10;
		})) << options->height();
		const int panelsWithout = window->panelDock()->height();

		window->setSelectedData(DataList{stream});
		ASSERT_TRUE(Quellmar::Test::waitFor([&]() { return window->displayOptionsWidget() != nullptr; }));
		QWidget* editor = window->displayOptionsWidget();
		EXPECT_TRUE(Quellmar::Test::waitFor([&]() {
			return editor->height() >= editor->sizeHint().height() && !scroll->verticalScrollBar()->isVisible();
		})) << "editor " << editor->height() << " of " << editor->sizeHint().height() << " in a dock of " << window->displayOptionsDock()->height();
		EXPECT_GE(editor->sizeHint().height(), 100) << "more than a name and one box";
		EXPECT_LT(window->panelDock()->height(), panelsWithout);
		EXPECT_GE(window->panelDock()->height(), 150) << "the panels keep room";

		window->setSelectedData(DataList());
		EXPECT_TRUE(Quellmar::Test::waitFor([&]() { return window->panelDock()->height() >= panelsWithout; }))
			<< window->panelDock()->height() << " of " << panelsWithout;
		window.reset();
		QCoreApplication::processEvents();
	}
}
