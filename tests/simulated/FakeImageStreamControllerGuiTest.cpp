// The control panel of the simulated image stream inside the host's main window: opening the IO
// algorithm from the menu, every control reaching the running stream, the start/stop button, the
// one-time re-arrangement of the views when the stream turns into a volume stream and back, and
// a panel whose stream is gone.
#include "host/algorithm/AlgorithmFactory.h"
#include "support/TestPaths.h"
#include "host/algorithm/DataModel.h"
#include "host/algorithm/FactoryRegistry.h"
#include "host/core/Properties.h"
#include "host/core/SignalReceiver.h"
#include "host/core/VitalsDataComponent.h"
#include "host/gui/DataWidget.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/ImageView3D.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/ViewObject.h"
#include "host/image/MemImage.h"
#include "host/image/PixelType.h"
#include "host/image/SharedImage.h"
#include "plugin/StreamAlgorithmControllerFactory.h"
#include "plugin/StreamAlgorithmFactory.h"
#include "simulated/CreateStreamIoFakeImage.h"
#include "simulated/FakeImageStream.h"
#include "simulated/FakeImageStreamController.h"
#include "stream/ImageStreamData.h"

#include "support/GuiTestApp.h"
#include "support/LogCapture.h"
#include "support/TestWait.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

using namespace Quellmar;
using namespace std::chrono_literals;

namespace FakeImageStreamControllerGuiTests
{
	/// Records the frames a stream emits.
	class FrameProbe : public SignalReceiver
	{
	public:
		// The mutex lets the callback run on a different thread from the test that reads the
		// results. A frame that is not an ImageStreamData leaves m_last null but is still counted,
		// so count() tells only that something was emitted.
		explicit FrameProbe(Stream* stream)
		{
			stream->signalNewData.connect(this, [this](std::shared_ptr<const StreamData> data) {
				std::lock_guard<std::mutex> lock(m_mutex);
				m_last = std::dynamic_pointer_cast<const ImageStreamData>(data);
				++m_count;
			});
		}
		// Disconnecting has to happen in this destructor: the mutex and the last frame are
		// destroyed before the base destructor runs, and a late callback would then use dead
		// members.
		~FrameProbe() override { disconnectAll(); }

		int count() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_count;
		}
		// Returns a shared pointer copied under the lock, so the caller's frame stays alive when
		// the stream emits the next one.
		std::shared_ptr<const ImageStreamData> last() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_last;
		}
		/// Waits (pumping events) for a frame that passes `check`.
		std::shared_ptr<const ImageStreamData> waitFor(const std::function<bool(const ImageStreamData&)>& check)
		{
			// The matching frame is kept apart from m_last, which a newer frame may replace before
			// the wait returns. Polling sees only the latest frame each time, so `check` should
			// describe a state that lasts, not a single frame. The result is null when 10 seconds
			// pass without a match.
			std::shared_ptr<const ImageStreamData> found;
			Quellmar::Test::waitFor(
				[&]() {
					auto frame = last();
					if (frame && check(*frame))
						found = frame;
					return found != nullptr;
				},
				10s);
			return found;
		}
		/// Waits for `n` more frames.
		bool waitFrames(int n)
		{
			// The target counts from the moment of the call: with 7 frames seen and n = 5 the wait
			// ends at 12. Frames recorded earlier do not help.
			const int target = count() + n;
			return Quellmar::Test::waitFor([&]() { return count() >= target; }, 10s);
		}

	private:
		mutable std::mutex m_mutex;
		std::shared_ptr<const ImageStreamData> m_last;
		int m_count = 0;
	};

	/// A simulated stream whose start waits until the test lets it go.
	class SlowStartStream : public FakeImageStream
	{
	public:
		SlowStartStream()
			: FakeImageStream(16, 16, 1, 1)
		{
		}
		~SlowStartStream() override
		{
			// The release comes first so that a start still waiting in startImpl() ends now and
			// not at its 10 s limit. Closing follows here, while the mutex and the condition
			// variable that startImpl() uses still exist.
			release();
			closeForDestruction();
		}

		void release()
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			// The flag is not reset, so a start after the release passes without waiting.
			m_released = true;
			m_cv.notify_all();
		}
		int starts() const
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			return m_starts;
		}

	protected:
		bool startImpl() override
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			// Counted before the wait, so a test can see that the start has been entered while it
			// is still held back.
			++m_starts;
			// The wait gives up the mutex, which lets starts() and release() lock it meanwhile.
			// The predicate covers a release that came before the wait began, and the time limit
			// keeps a failing test from hanging: after 10 s the start goes on anyway.
			m_cv.wait_for(lock, 10s, [this]() { return m_released; });
			// Unlocked before the real start, so that starts() and release() are not blocked for
			// as long as it takes.
			lock.unlock();
			return FakeImageStream::startImpl();
		}

	private:
		mutable std::mutex m_mutex;
		std::condition_variable m_cv;
		bool m_released = false;
		int m_starts = 0;
	};

	class FakeImageStreamControllerGui : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			// Qt needs its application object before the first widget is constructed.
			Quellmar::Test::guiApp();
			// The registry outlives a single test, so it is emptied before the two factories are
			// added. Both are in place before the window is built: one provides the algorithms,
			// the other their panels.
			FactoryRegistry::get().clear();
			FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmFactory>(new StreamAlgorithmFactory()));
			FactoryRegistry::get().registerFactory(std::unique_ptr<AlgorithmControllerFactory>(new StreamAlgorithmControllerFactory()));
			window = std::make_unique<MainWindowBase>();
			window->resize(1200, 800);
			window->show();
		}
		void TearDown() override
		{
			// The window goes first, then the events still queued are delivered, and the factories
			// are removed only when no window is left that could ask for them.
			window.reset();
			QCoreApplication::processEvents();
			FactoryRegistry::get().clear();
		}

		/// Chooses "IO;Streaming;Fake Image Stream" from the main window's menu and returns its panel.
		FakeImageStreamController* openFromMenu()
		{
			// The menu path serves only to find the descriptor; the action is then looked up by
			// the descriptor's id. Each failing step returns null, which the tests assert on.
			const AlgorithmFactory::Descriptor* d = FactoryRegistry::get().algorithmDescriptor("IO;Streaming;Fake Image Stream", false);
			if (!d)
				return nullptr;
			QAction* action = window->algorithmAction(d->id);
			if (!action)
				return nullptr;
			action->trigger();
			// The list is read straight after trigger(), so the algorithm has to be added within
			// that call. The newest one is at the back, and a panel of another type turns into
			// null in the cast.
			if (window->algorithms().empty())
				return nullptr;
			return dynamic_cast<FakeImageStreamController*>(window->controller(window->algorithms().back()));
		}

		template <typename W>
		W* child(QWidget* panel, const char* name)
		{
			// The search goes by object name through all levels of the panel, so renaming a widget
			// in the form makes the tests fail here. A missing widget is recorded as a failure
			// under its name and null is returned.
			W* w = panel->findChild<W*>(name);
			EXPECT_TRUE(w) << name;
			return w;
		}

		std::unique_ptr<MainWindowBase> window;
	};

	bool isRunning(Stream* s) { return s->currentState() == Stream::Running; }

	/// True when the image's memory copy has more than one value (the pattern was drawn).
	bool probeDrawn(const SharedImage& image)
	{
		std::shared_ptr<MemImage> mem = image.sharedMem();
		if (!mem || mem->byteSize() == 0)
			return false;
		const auto* p = static_cast<const unsigned char*>(mem->data());
		// One byte that differs from the first is enough, and a one-byte image counts as not
		// drawn. The comparison is by byte, not by pixel, so it suits one-byte pixel types: a
		// constant 16-bit image of value 256 consists of the bytes 0 and 1 and would pass.
		for (std::size_t i = 1; i < mem->byteSize(); ++i)
			if (p[i] != p[0])
				return true;
		return false;
	}

	/// Draws a picture into a view, fitted with its aspect ratio (the host's 2D view draws image
	/// sets only; the screenshot test shows the stream's latest frame through this object).
	class PictureObject : public GUI::ViewObject
	{
	public:
		void paint(QPainter& painter, const GUI::View& view) const override
		{
			if (picture.isNull())
				return;
			// The picture is fitted into 90 % of the view and centred. For example, a 160 x 120
			// picture in an 800 x 800 view gets a box of 720 x 720, is scaled by 4.5 to 720 x 540
			// and is drawn at (40, 130).
			const QSizeF size = QSizeF(picture.size()).scaled(QSizeF(view.size()) * 0.9, Qt::KeepAspectRatio);
			const QRectF target(QPointF((view.width() - size.width()) / 2, (view.height() - size.height()) / 2), size);
			painter.drawImage(target, picture);
		}
		QImage picture;
	};
}
using namespace FakeImageStreamControllerGuiTests;

TEST_F(FakeImageStreamControllerGui, OpeningFromTheMenuShowsTheBoundPanelOfTheRunningStream)
{
	FakeImageStreamController* panel = openFromMenu();
	ASSERT_TRUE(panel);
	FakeImageStream* stream = panel->fakeImageStream();
	ASSERT_TRUE(stream);
	EXPECT_EQ(static_cast<Stream*>(stream), panel->controlledStream());
	EXPECT_TRUE(window->dataModel()->contains(stream));
	EXPECT_TRUE(Quellmar::Test::waitFor([&]() { return isRunning(stream); }, 10s));
	EXPECT_TRUE(panel->isVisibleTo(window.get()));
	EXPECT_TRUE(panel->isEnabled());
	EXPECT_EQ(panel->objectName(), "FakeImageStreamController");

	// The result is left unused on purpose: the wait only gives the panel time to catch up with
	// the running stream, and a wrong text is reported by the checks that follow.
	Quellmar::Test::waitFor([&]() { return child<QPushButton>(panel, "buttonStartStop")->text() == "Stop"; }, 5s);
	EXPECT_EQ(child<QLabel>(panel, "labelCurrentSize")->text(), "Current size: 100x100x1, 1 channels, 1 images");
	EXPECT_EQ(child<QPushButton>(panel, "buttonStartStop")->text(), "Stop");
	EXPECT_TRUE(child<QPushButton>(panel, "buttonStartStop")->isEnabled());
	EXPECT_EQ(child<QSpinBox>(panel, "spinWidth")->value(), 100);
	EXPECT_EQ(child<QSpinBox>(panel, "spinHeight")->value(), 100);
	EXPECT_EQ(child<QSpinBox>(panel, "spinSlices")->value(), 1);
	EXPECT_EQ(child<QSpinBox>(panel, "spinChannels")->value(), 1);
	EXPECT_EQ(child<QSpinBox>(panel, "spinNumImages")->value(), 1);
	EXPECT_EQ(child<QComboBox>(panel, "comboBoxPixelType")->currentText(), "UByte");
	EXPECT_EQ(child<QComboBox>(panel, "comboBoxImageType")->currentText(), "GlImage");
	EXPECT_DOUBLE_EQ(child<QDoubleSpinBox>(panel, "spinFramerate")->value(), 30.0);
	EXPECT_FALSE(child<QCheckBox>(panel, "checkBoxAddVitals")->isChecked());
}

TEST_F(FakeImageStreamControllerGui, FormHoldsTheItemDataAndRanges)
{
	FakeImageStreamController* panel = openFromMenu();
	ASSERT_TRUE(panel);
	struct Item
	{
		const char* box;
		const char* text;
		int data;
	};
	const Item items[] = {
		{"comboBoxPixelType", "UByte", 5121},
		{"comboBoxPixelType", "Byte", 5120},
		{"comboBoxPixelType", "UShort", 5123},
		{"comboBoxPixelType", "Short", 5122},
		{"comboBoxPixelType", "UInt", 5125},
		{"comboBoxPixelType", "Int", 5124},
		{"comboBoxPixelType", "Float", 5126},
		{"comboBoxImageType", "MemImage", 0},
		{"comboBoxImageType", "GlImage", 1},
		{"comboBoxImageType", "MemImage + GlImage", 2},
	};
	for (const Item& item : items)
	{
		auto* box = child<QComboBox>(panel, item.box);
		ASSERT_TRUE(box);
		// Exact matching matters because "MemImage" is also the beginning of "MemImage + GlImage".
		// Entries are found by text, so their order in the box is not part of the test.
		const int index = box->findText(item.text, Qt::MatchExactly);
		ASSERT_GE(index, 0) << item.text;
		EXPECT_EQ(box->itemData(index, Qt::UserRole).toInt(), item.data) << item.text;
	}
	// Together with the table above, the two counts rule out further entries: 7 pixel types and 3
	// representations are its 10 rows.
	EXPECT_EQ(child<QComboBox>(panel, "comboBoxPixelType")->count(), 7);
	EXPECT_EQ(child<QComboBox>(panel, "comboBoxImageType")->count(), 3);

	struct Range
	{
		const char* spin;
		int min;
		int max;
	};
	for (const Range& r : {Range{"spinWidth", 1, 9999}, Range{"spinHeight", 1, 9999}, Range{"spinSlices", 1, 9999},
			 Range{"spinChannels", 1, 4}, Range{"spinNumImages", 1, 99}})
	{
		auto* spin = child<QSpinBox>(panel, r.spin);
		ASSERT_TRUE(spin);
		EXPECT_EQ(spin->minimum(), r.min) << r.spin;
		EXPECT_EQ(spin->maximum(), r.max) << r.spin;
	}
	auto* rate = child<QDoubleSpinBox>(panel, "spinFramerate");
	ASSERT_TRUE(rate);
	// The single decimal also decides what rates the panel can show, as the refresh with 25.04 in
	// the next test relies on.
	EXPECT_EQ(rate->decimals(), 1);
	// Only the sign of the minimum is fixed: a rate of zero cannot be entered.
	EXPECT_GT(rate->minimum(), 0.0);
	EXPECT_DOUBLE_EQ(rate->maximum(), 1000.0);
	EXPECT_EQ(child<QCheckBox>(panel, "checkBoxAddVitals")->toolTip(),
		"Add a simulated Vitals Data Component to the stream image data components");
}

// Size, number of images, pixel type, representation, frame rate and the ECG switch each reach
// the running stream and show in its frames.
TEST_F(FakeImageStreamControllerGui, EveryControlReachesTheRunningStream)
{
	FakeImageStreamController* panel = openFromMenu();
	ASSERT_TRUE(panel);
	FakeImageStream* stream = panel->fakeImageStream();
	ASSERT_TRUE(stream);
	ASSERT_TRUE(Quellmar::Test::waitFor([&]() { return isRunning(stream); }, 10s));
	FrameProbe probe(stream);

	// Size and number of images, applied together.
	child<QSpinBox>(panel, "spinWidth")->setValue(64);
	child<QSpinBox>(panel, "spinHeight")->setValue(48);
	child<QSpinBox>(panel, "spinChannels")->setValue(3);
	child<QSpinBox>(panel, "spinNumImages")->setValue(2);
	EXPECT_EQ(stream->width(), 100) << "the spin boxes apply nothing by themselves";
	child<QPushButton>(panel, "buttonApply")->click();
	// The click applies the form before it returns, so the descriptor can be read without waiting.
	// Frames are a different matter: one with the old size may still arrive, so the new size is
	// waited for further down.
	ImageDescriptor d = stream->descriptor();
	EXPECT_EQ(d.width, 64);
	EXPECT_EQ(d.height, 48);
	EXPECT_EQ(d.slices, 1);
	EXPECT_EQ(d.channels, 3);
	EXPECT_EQ(d.pixelType, PixelTypes::UByte);
	EXPECT_EQ(stream->numImages(), 2);
	EXPECT_EQ(child<QLabel>(panel, "labelCurrentSize")->text(), "Current size: 64x48x1, 3 channels, 2 images");
	auto frame = probe.waitFor([](const ImageStreamData& f) {
		const auto images = f.images();
		// The size check has to stand first, since it keeps images[1] from being read in a frame
		// of one image.
		return images.size() == 2 && images[0]->width() == 64 && images[1]->channels() == 3;
	});
	EXPECT_TRUE(frame) << "no frame of two 64 x 48 images";

	// A new pixel type applies at once, with the spin values edited but not applied.
	child<QSpinBox>(panel, "spinWidth")->setValue(32);
	auto* pixelType = child<QComboBox>(panel, "comboBoxPixelType");
	pixelType->setCurrentIndex(pixelType->findText("Float"));
	d = stream->descriptor();
	EXPECT_EQ(d.pixelType, PixelTypes::Float);
	// Choosing a pixel type applies the whole form, so the edited width of 32 replaces 64 without
	// the Apply button. Height, channels and the number of images keep the values applied before.
	EXPECT_EQ(d.width, 32);
	EXPECT_EQ(d.spacing, Eigen::Vector3d::Ones());
	EXPECT_EQ(child<QLabel>(panel, "labelCurrentSize")->text(), "Current size: 32x48x1, 3 channels, 2 images");
	EXPECT_TRUE(probe.waitFor([](const ImageStreamData& f) {
		const auto images = f.images();
		return !images.empty() && images[0]->pixelType() == PixelTypes::Float && images[0]->width() == 32;
	}));

	// Representation: memory images only.
	auto* imageType = child<QComboBox>(panel, "comboBoxImageType");
	imageType->setCurrentIndex(imageType->findText("MemImage"));
	EXPECT_EQ(stream->emittedImageRepresentation(), FakeImageStream::EmittedImageRepresentation::MemImage);
	EXPECT_TRUE(probe.waitFor([](const ImageStreamData& f) {
		const auto images = f.images();
		// Asking for the absence of a GL image is what tells this choice from "MemImage +
		// GlImage", whose frames have memory as well.
		return !images.empty() && images[0]->hasMem() && !images[0]->hasGl();
	}));
	imageType->setCurrentIndex(imageType->findText("MemImage + GlImage"));
	EXPECT_EQ(stream->emittedImageRepresentation(), FakeImageStream::EmittedImageRepresentation::MemAndGlImage);
	// The box must still show the chosen entry after the stream has taken it over.
	EXPECT_EQ(imageType->currentText(), "MemImage + GlImage");

	// Frame rate.
	child<QDoubleSpinBox>(panel, "spinFramerate")->setValue(12.5);
	EXPECT_DOUBLE_EQ(stream->fps.value(), 12.5);
	child<QDoubleSpinBox>(panel, "spinFramerate")->setValue(60.0);
	EXPECT_DOUBLE_EQ(stream->fps.value(), 60.0);

	// ECG switch: the frames carry vitals.
	child<QCheckBox>(panel, "checkBoxAddVitals")->setChecked(true);
	EXPECT_TRUE(stream->getEmitVitalsData());
	EXPECT_TRUE(probe.waitFor([](const ImageStreamData& f) { return f.components().get<VitalsDataComponent>() != nullptr; }))
		<< "no frame with vitals";
	child<QCheckBox>(panel, "checkBoxAddVitals")->setChecked(false);
	EXPECT_FALSE(stream->getEmitVitalsData());

	// Changes made elsewhere show after a refresh.
	stream->setNumImages(3);
	stream->setEmitVitalsData(true);
	// The value has one digit more than the spin box can hold, so the refresh shows 25.0.
	stream->fps.setValue(25.04);
	panel->updateGUI();
	EXPECT_EQ(child<QSpinBox>(panel, "spinNumImages")->value(), 3);
	EXPECT_TRUE(child<QCheckBox>(panel, "checkBoxAddVitals")->isChecked());
	EXPECT_DOUBLE_EQ(child<QDoubleSpinBox>(panel, "spinFramerate")->value(), 25.0);
	// The shown rate differs from the stream's, so it is written back.
	EXPECT_DOUBLE_EQ(stream->fps.value(), 25.0);
	// Filling in the check box during the refresh must not switch the vitals off again in the
	// stream.
	EXPECT_TRUE(stream->getEmitVitalsData());
	EXPECT_EQ(child<QLabel>(panel, "labelCurrentSize")->text(), "Current size: 32x48x1, 3 channels, 3 images");
}

TEST_F(FakeImageStreamControllerGui, StartStopButtonFollowsTheStream)
{
	FakeImageStreamController* panel = openFromMenu();
	ASSERT_TRUE(panel);
	FakeImageStream* stream = panel->fakeImageStream();
	ASSERT_TRUE(stream);
	ASSERT_TRUE(Quellmar::Test::waitFor([&]() { return isRunning(stream); }, 10s));
	auto* button = child<QPushButton>(panel, "buttonStartStop");

	// This click stops the stream and the next one starts it again. Both waits ask for state, text
	// and enabled button together, because the stream can reach its state before the panel shows
	// it.
	button->click();
	// The final state reaches the panel through a queued refresh.
	EXPECT_TRUE(Quellmar::Test::waitFor(
		[&]() { return stream->currentState() == Stream::Open && button->text() == "Start" && button->isEnabled(); }, 10s))
		<< Stream::stateToString(stream->currentState()) << " / " << button->text().toStdString();

	button->click();
	EXPECT_TRUE(Quellmar::Test::waitFor([&]() { return isRunning(stream) && button->text() == "Stop" && button->isEnabled(); }, 10s))
		<< Stream::stateToString(stream->currentState()) << " / " << button->text().toStdString();
	// Created after the restart, so it starts at zero and frames from the first run cannot satisfy
	// the wait.
	FrameProbe probe(stream);
	EXPECT_TRUE(probe.waitFrames(2)) << "the restarted stream emits no frames";
}

// While a start is under way the button reads "Stop" but is disabled, and the panel requests
// neither a stop nor a second start.
TEST_F(FakeImageStreamControllerGui, WhileStartingTheButtonRequestsNothing)
{
	auto algorithm = std::make_unique<CreateStreamIoFakeImage>();
	Properties config;
	// Without this the algorithm would start the stream itself; here it has to stay Open so that
	// the first start comes from the button.
	config.setParam("start", false);
	algorithm->configure(&config);
	auto* slow = new SlowStartStream();
	algorithm->setStream(slow);
	ASSERT_EQ(slow->currentState(), Stream::Open);
	// The stream passes from the algorithm to the data model before the panel is made, and the
	// panel is then expected to hold this very stream. The test keeps only a plain pointer to it.
	window->dataModel()->add(algorithm->takeOutput());
	auto* panel = dynamic_cast<FakeImageStreamController*>(window->addAlgorithm(std::move(algorithm)));
	ASSERT_TRUE(panel);
	ASSERT_EQ(panel->fakeImageStream(), slow);
	auto* button = child<QPushButton>(panel, "buttonStartStop");
	EXPECT_EQ(button->text(), "Start");
	EXPECT_TRUE(button->isEnabled());

	button->click();
	// The state holds still for the checks because startImpl() waits for release().
	EXPECT_EQ(slow->currentState(), Stream::Starting);
	EXPECT_EQ(button->text(), "Stop");
	EXPECT_FALSE(button->isEnabled());
	// Starting may be reported before startImpl() has been entered. Waiting for the count makes
	// sure that the start is really being held when the next requests come.
	ASSERT_TRUE(Quellmar::Test::waitFor([&]() { return slow->starts() == 1; }, 10s));

	button->click();       // disabled: nothing
	panel->onStartStop();  // even when called directly
	EXPECT_EQ(slow->currentState(), Stream::Starting);

	slow->release();
	EXPECT_TRUE(Quellmar::Test::waitFor([&]() { return isRunning(slow) && button->isEnabled(); }, 10s));
	EXPECT_EQ(button->text(), "Stop");
	EXPECT_EQ(slow->starts(), 1);
	// Delivers what is still queued before the last check, so that a stop requested during the
	// start would show up now.
	QCoreApplication::processEvents();
	EXPECT_TRUE(isRunning(slow)) << "the start was undone";
}

// A volume size switches the views once, at the next frame; back to one slice shows the 2D view.
TEST_F(FakeImageStreamControllerGui, AVolumeSizeSwitchesTheViewsOnce)
{
	FakeImageStreamController* panel = openFromMenu();
	ASSERT_TRUE(panel);
	FakeImageStream* stream = panel->fakeImageStream();
	ASSERT_TRUE(stream);
	ASSERT_TRUE(Quellmar::Test::waitFor([&]() { return isRunning(stream); }, 10s));
	DisplayWidgetMulti* display = window->displayWidget();
	ASSERT_TRUE(display && display->view2D(0) && display->view3D(0));
	FrameProbe probe(stream);

	// Both kinds of view are hidden first, so the wait below can succeed only if the stream's
	// change brings them back.
	display->showMPRViews(false);
	display->show3DView(false);
	child<QSpinBox>(panel, "spinSlices")->setValue(8);
	child<QPushButton>(panel, "buttonApply")->click();
	// A frame cloned before the change may still switch the kind back for a moment.
	EXPECT_TRUE(Quellmar::Test::waitFor([&]() { return stream->kind() == Data::Kind::VolumeStream; }, 10s));
	// The kind alone is not enough to wait for, since the views follow with a later frame.
	EXPECT_TRUE(Quellmar::Test::waitFor([&]() { return display->mprViewsRequested() && !display->view3D(0)->isHidden(); }, 10s));

	// Once: later frames leave the views alone.
	display->showMPRViews(false);
	// The MPR views have just been hidden by hand. Five more volume frames must not bring them
	// back, and the queued events are delivered before looking, in case a switch is still pending.
	EXPECT_TRUE(probe.waitFrames(5));
	QCoreApplication::processEvents();
	EXPECT_FALSE(display->mprViewsRequested());

	// Back to one slice: the 2D view.
	display->show2DView(false);
	// The 2D view is hidden at this point, so its return proves that the change to one slice was
	// acted on.
	child<QSpinBox>(panel, "spinSlices")->setValue(1);
	child<QPushButton>(panel, "buttonApply")->click();
	EXPECT_TRUE(Quellmar::Test::waitFor([&]() { return stream->kind() == Data::Kind::ImageStream; }, 10s));
	EXPECT_TRUE(Quellmar::Test::waitFor([&]() { return !display->view2D(0)->isHidden(); }, 10s));
	// They were last switched off by hand, and going back to a single slice must not request them
	// again.
	EXPECT_FALSE(display->mprViewsRequested());

	// Changes that keep the kind re-arrange nothing.
	display->show2DView(false);
	// Only the width changes and the stream stays an image stream, so the 2D view that was just
	// hidden has to remain hidden through the next frames.
	child<QSpinBox>(panel, "spinWidth")->setValue(50);
	child<QPushButton>(panel, "buttonApply")->click();
	EXPECT_TRUE(probe.waitFrames(5));
	QCoreApplication::processEvents();
	EXPECT_TRUE(display->view2D(0)->isHidden());
}

// A stream that leaves the data model takes the panel's binding with it: the panel is disabled
// and its slots do nothing; the panel is then closed with its algorithm.
TEST_F(FakeImageStreamControllerGui, RemovedStreamDisablesThePanelAndItsSlotsDoNothing)
{
	FakeImageStreamController* panel = openFromMenu();
	ASSERT_TRUE(panel);
	FakeImageStream* stream = panel->fakeImageStream();
	ASSERT_TRUE(stream);
	// Turns null by itself when the panel is destroyed, which the plain pointer cannot show.
	QPointer<FakeImageStreamController> guard(panel);

	// The test does not dereference `stream` after this call.
	window->dataWidget()->deleteData(DataList{stream});
	EXPECT_FALSE(window->dataModel()->contains(stream));
	// The panel outlives its stream for a while, as it is closed later from the event loop. The
	// direct calls below need it alive, hence the assertion.
	ASSERT_TRUE(guard);
	EXPECT_EQ(panel->fakeImageStream(), nullptr);
	panel->updateGUI();
	EXPECT_FALSE(panel->isEnabled());
	// The slots are called directly because the controls of a disabled panel would not emit their
	// signals. Each has to cope with a missing stream by itself.
	panel->onStartStop();
	panel->onDescriptorApply(true);
	panel->onImageTypeChanged(0);
	panel->onFramerateChanged(10.0);
	panel->onAddVitalsToggled(true);
	child<QPushButton>(panel, "buttonApply")->click();

	// The wait pumps events, and that is what lets the panel be closed.
	EXPECT_TRUE(Quellmar::Test::waitFor([&]() { return guard.isNull(); }, 5s)) << "the panel was not closed";
}

TEST_F(FakeImageStreamControllerGui, FailedInitLeavesADisabledPanel)
{
	CreateStreamIoFakeImage algorithm;
	// Installed before the panel exists, so that the message from init() is captured.
	Quellmar::Test::LogCapture cap;
	{
		// Without a main window the base finds no stream.
		WholePanel<FakeImageStreamController> panel(&algorithm);
		panel.init();
		// Exactly one message: the failure is reported once and not repeated.
		EXPECT_EQ(cap.count(Log::Error, "FakeImageStreamController", "Input stream must be a FakeImageStream"), 1) << cap.dump();
		EXPECT_FALSE(panel.isEnabled());
		EXPECT_EQ(panel.fakeImageStream(), nullptr);
		// Every slot is tried without a stream, and the refresh after them must not enable the
		// panel again.
		panel.onStartStop();
		panel.onDescriptorApply(false);
		panel.onImageTypeChanged(1);
		panel.onFramerateChanged(5.0);
		panel.onAddVitalsToggled(true);
		panel.updateGUI();
		EXPECT_FALSE(panel.isEnabled());
	}
	// Counted after the panel is destroyed, so its whole life is covered. The message would mean
	// that onDescriptorApply() had gone on to the pixel type although there is no stream.
	EXPECT_EQ(cap.count(Log::Error, "FakeImageStreamController", "Unhandled pixel type in combobox: UByte"), 0);
}

// The main window with the simulated stream running, its panel and its latest frame in the 2D
// view, grabbed to build/fake_image_stream_gui.png.
TEST_F(FakeImageStreamControllerGui, ScreenshotOfTheRunningStream)
{
	window->resize(1400, 800);
	FakeImageStreamController* panel = openFromMenu();
	ASSERT_TRUE(panel);
	FakeImageStream* stream = panel->fakeImageStream();
	ASSERT_TRUE(stream);
	ASSERT_TRUE(Quellmar::Test::waitFor([&]() { return isRunning(stream); }, 10s));
	auto* imageType = child<QComboBox>(panel, "comboBoxImageType");
	// Requests a memory copy next to the GL image, because probeDrawn() reads the pixels from
	// memory.
	imageType->setCurrentIndex(imageType->findText("MemImage + GlImage"));
	child<QSpinBox>(panel, "spinWidth")->setValue(160);
	child<QSpinBox>(panel, "spinHeight")->setValue(120);
	child<QPushButton>(panel, "buttonApply")->click();

	FrameProbe probe(stream);
	auto frame = probe.waitFor([](const ImageStreamData& f) {
		const auto images = f.images();
		// The width rules out frames from before the Apply click, and only then are the pixels
		// compared.
		return !images.empty() && images[0]->width() == 160 && probeDrawn(*images[0]);
	});
	ASSERT_TRUE(frame) << "no drawn 160 x 120 frame";
	ImageView2D* view = window->displayWidget()->view2D(0);
	ASSERT_TRUE(view);
	PictureObject picture;
	picture.picture = ImageView2D::toQImage(*frame->images()[0]);
	ASSERT_FALSE(picture.picture.isNull());
	// The view is given the address of a local object, so it has to be removed before the test
	// returns. No ASSERT may stand between adding and removing, since a failing one would leave at
	// once; the file is therefore saved only after the removal.
	view->addObject(&picture);
	view->requestUpdate();
	QCoreApplication::processEvents();

	const QPixmap shot = window->grab();
	// The view is grabbed on its own, so that the grey levels of menus and panels do not count in
	// the check below.
	const QImage inView = view->grab().toImage();
	view->removeObject(&picture);
	const QString path = QString::fromStdString(Quellmar::Test::buildDir()) + "/fake_image_stream_gui.png";
	ASSERT_TRUE(shot.save(path, "PNG")) << path.toStdString();

	// The 2D view shows the pattern: many grey levels, dark and bright.
	std::set<int> greys;
	// Every second pixel in both directions is enough, a quarter of the image.
	for (int y = 0; y < inView.height(); y += 2)
		for (int x = 0; x < inView.width(); x += 2)
			greys.insert(qGray(inView.pixel(x, y)));
	// A view without the picture would have only a few levels. The set is sorted, so its first
	// element is the darkest grey and its last the brightest.
	EXPECT_GT(greys.size(), 20u);
	EXPECT_TRUE(greys.count(0) || *greys.begin() < 20);
	EXPECT_GT(*greys.rbegin(), 200);
}
