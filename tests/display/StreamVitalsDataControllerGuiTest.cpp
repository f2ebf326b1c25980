// The ECG plot over the views: which data lists get the controller, how the ECG of crafted frames
// is merged (shifted to the arrival clock, repeated samples once, the last 5 seconds), how the plot
// follows the image stream visible in the main window's display, and what it leaves behind.
#include "display/StreamVitalsDataController.h"
#include "host/algorithm/AlgorithmControllerFactory.h"
#include "host/algorithm/AlgorithmFactory.h"
#include "host/algorithm/DataModel.h"
#include "host/algorithm/FactoryRegistry.h"
#include "host/core/DataList.h"
#include "host/core/VitalsDataComponent.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/GlVitalsOverlay.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/ImageView3D.h"
#include "host/gui/InteractiveOverlay.h"
#include "host/gui/MainWindowBase.h"
#include "host/gui/View.h"
#include "host/image/SharedImage.h"
#include "host/image/ImageDescriptor.h"
#include "plugin/StreamAlgorithmControllerFactory.h"
#include "plugin/StreamAlgorithmFactory.h"
#include "stream/ImageStream.h"
#include "stream/ImageStreamData.h"
#include "support/GuiTestApp.h"
#include "support/PassiveStream.h"
#include "support/TestWait.h"
#include "support/TrackingTestStream.h"

#include <QApplication>
#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

using namespace Quellmar;
using namespace std::chrono_literals;

namespace StreamVitalsDataControllerGuiTests
{
	using TimePoint = VitalsDataComponent::TimePoint;
	using VitalsStream = Quellmar::Test::PassiveStream<ImageStream>;

	unsigned long long nowMs()
	{
		return static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
	}

	TimePoint atMs(unsigned long long ms) { return TimePoint(std::chrono::milliseconds(ms)); }

	/// A frame of `stream` stamped as given, carrying `ecg` (when given) and a pulse series.
	std::shared_ptr<const StreamData> frame(Stream* stream, unsigned long long arrival, unsigned long long device,
		const std::optional<VitalsDataComponent::TimeSeries>& ecg, bool withVitals = true)
	{
		auto data = std::make_shared<ImageStreamData>(stream, std::make_unique<SharedImage>(ImageDescriptor(5121, 4, 4)));
		data->setTimestampArrival(arrival);
		data->setTimestampDevice(device);
		if (withVitals)
		{
			auto vitals = std::make_unique<VitalsDataComponent>();
			vitals->addTimeSeries({{atMs(device), 98.0}}, VitalsDataComponent::Kind::PulseOximetry);
			if (ecg)
				vitals->addTimeSeries(*ecg, VitalsDataComponent::Kind::Ecg);
			data->components().add(std::move(vitals));
		}
		return data;
	}

	/// The ECG samples held by the controller (times in ms relative to `base`).
	std::vector<std::pair<long long, double>> held(const StreamVitalsDataController& c, unsigned long long base)
	{
		std::vector<std::pair<long long, double>> result;
		const auto vitals = c.accumulatedVitals();
		if (!vitals || vitals->timeSeries(VitalsDataComponent::Kind::Ecg).empty())
			return result;
		for (const auto& s : vitals->timeSeries(VitalsDataComponent::Kind::Ecg).front())
			result.emplace_back(std::chrono::duration_cast<std::chrono::milliseconds>(s.first - atMs(base)).count(), s.second);
		return result;
	}

	/// The wrappers of the view that place `overlay`.
	std::vector<GUI::InteractiveOverlay*> wrappersOf(GUI::View& view, const GlOverlay* overlay)
	{
		std::vector<GUI::InteractiveOverlay*> result;
		for (GUI::ViewOverlay* o : view.overlays())
			if (auto* w = dynamic_cast<GUI::InteractiveOverlay*>(o); w && w->glOverlay() == overlay)
				result.push_back(w);
		return result;
	}

	/// Pixels of the trace's green in the view's picture.
	int tracePixels(GUI::View& view)
	{
		const QImage picture = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
		int count = 0;
		for (int y = 0; y < picture.height(); ++y)
			for (int x = 0; x < picture.width(); ++x)
			{
				const QColor c(picture.pixel(x, y));
				count += c.green() > 150 && c.red() < 120 && c.blue() < 150 ? 1 : 0;
			}
		return count;
	}

	class StreamVitalsDataControllerGui : public ::testing::Test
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

		/// A main window whose data model holds `count` image streams (shown in the 2D view by
		/// the image display handler) and a vitals controller made for the first one.
		StreamVitalsDataController* openWindow(int count = 1)
		{
			window = std::make_unique<MainWindowBase>();
			window->resize(1200, 800);
			window->show();
			for (int i = 0; i < count; ++i)
			{
				auto stream = std::make_unique<VitalsStream>("Vitals stream " + std::to_string(i));
				streams.push_back(stream.get());
				window->dataModel()->add(std::move(stream));
			}
			return dynamic_cast<StreamVitalsDataController*>(window->addDataController("Streaming;Vitals Data Component", DataList{streams[0]}));
		}

		std::unique_ptr<MainWindowBase> window;
		std::vector<VitalsStream*> streams;
	};
}
using namespace StreamVitalsDataControllerGuiTests;

TEST_F(StreamVitalsDataControllerGui, OfferedForExactlyOneImageStream)
{
	auto a = std::make_unique<VitalsStream>("a");
	auto b = std::make_unique<VitalsStream>("b");
	auto tracking = std::make_unique<Quellmar::Test::TestTrackingStream>();
	struct Case
	{
		const char* name;
		DataList list;
		bool offered;
	};
	const std::vector<Case> cases = {
		{"one image stream", DataList{a.get()}, true},
		{"two image streams", DataList{a.get(), b.get()}, false},
		{"a tracking stream", DataList{tracking.get()}, false},
		{"nothing", DataList{}, false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		DataController* out = nullptr;
		EXPECT_EQ(StreamVitalsDataController::createCompatible(c.list, &out), c.offered);
		EXPECT_EQ(out != nullptr, c.offered);
		const auto names = FactoryRegistry::get().compatibleDataControllers(c.list);
		EXPECT_EQ(std::count(names.begin(), names.end(), "Streaming;Vitals Data Component"), c.offered ? 1 : 0);
		delete out;
	}
	StreamVitalsDataController controller(*a);
	EXPECT_EQ(controller.title(), "Base;Vitals Signal Stream Display");
	EXPECT_EQ(controller.preferredLocation(), 0);
	EXPECT_EQ(controller.supportedLocations(), std::vector<int>{0});
	EXPECT_FALSE(controller.supportsToolBar());
	EXPECT_EQ(controller.currentStream(), a.get());
	EXPECT_DOUBLE_EQ(controller.windowSeconds(), 5.0);
}

TEST_F(StreamVitalsDataControllerGui, MergesShiftedNewerSamplesAndKeepsFiveSeconds)
{
	auto stream = std::make_unique<VitalsStream>("ecg");
	StreamVitalsDataController controller(*stream);
	const unsigned long long base = nowMs();

	// Frames without vitals, or with vitals but no ECG, change nothing.
	stream->signalNewData.emitSignal(frame(stream.get(), base, base, std::nullopt, false));
	stream->signalNewData.emitSignal(frame(stream.get(), base, base, std::nullopt));
	EXPECT_EQ(controller.accumulatedVitals(), nullptr);

	// The first frame is taken whole (an old sample included), moved 40 ms to the arrival clock.
	stream->signalNewData.emitSignal(frame(stream.get(), base, base - 40, VitalsDataComponent::TimeSeries{{atMs(base - 9000), 0.1}, {atMs(base - 50), 0.2}, {atMs(base - 45), 0.3}}));
	EXPECT_EQ(held(controller, base), (std::vector<std::pair<long long, double>>{{-8960, 0.1}, {-10, 0.2}, {-5, 0.3}}));
	const auto first = controller.accumulatedVitals();
	EXPECT_EQ(first->numTimeSeries(VitalsDataComponent::Kind::PulseOximetry), 1);

	// A later frame lagging 40 ms: shifted alike, what is not newer than the held samples is
	// dropped, and the series is trimmed to the last 5 seconds.
	const auto second = frame(stream.get(), base + 10, base - 30, VitalsDataComponent::TimeSeries{{atMs(base - 50), 9.0}, {atMs(base - 45), 9.0}, {atMs(base - 40), 0.4}, {atMs(base - 35), 0.5}});
	stream->signalNewData.emitSignal(second);
	EXPECT_EQ(held(controller, base), (std::vector<std::pair<long long, double>>{{-10, 0.2}, {-5, 0.3}, {0, 0.4}, {5, 0.5}}));

	// The same samples again add nothing.
	stream->signalNewData.emitSignal(second);
	EXPECT_EQ(held(controller, base).size(), 4u);

	// The plot gets the newest series on the GUI thread, shown over 5 seconds.
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return controller.vitalsOverlay()->trace().size() == 4; }));
	EXPECT_EQ(controller.vitalsOverlay()->span(), std::optional<double>(5.0));
	EXPECT_EQ(controller.vitalsOverlay()->trace().back().first, atMs(base + 5));
}

TEST_F(StreamVitalsDataControllerGui, OneHandOverPendingWithTheNewestSeries)
{
	auto stream = std::make_unique<VitalsStream>("ecg");
	StreamVitalsDataController controller(*stream);
	const unsigned long long base = nowMs();
	for (unsigned long long i = 0; i < 50; ++i)
		stream->signalNewData.emitSignal(frame(stream.get(), base + i, base + i, VitalsDataComponent::TimeSeries{{atMs(base + i), double(i)}}));
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return controller.vitalsOverlay()->trace().size() == 50; }));
	QCoreApplication::processEvents();
	EXPECT_EQ(controller.vitalsOverlay()->updateCount(), 1);
	EXPECT_DOUBLE_EQ(controller.vitalsOverlay()->trace().back().second, 49.0);
}

TEST_F(StreamVitalsDataControllerGui, PlotOverBothViewsFollowsTheVisibleImageStream)
{
	StreamVitalsDataController* controller = openWindow(2);
	ASSERT_NE(controller, nullptr);
	DisplayWidgetMulti& display = *window->displayWidget();
	VitalsStream* first = streams[0];
	VitalsStream* second = streams[1];
	// Handler-shown streams count as visible data of the display.
	ASSERT_TRUE(display.visibleData().contains(first));
	ASSERT_EQ(display.view2D(0)->visibleData().size(), 0u);

	for (GUI::View* view : {static_cast<GUI::View*>(display.view2D(0)), static_cast<GUI::View*>(display.view3D(0))})
	{
		const auto wrappers = wrappersOf(*view, controller->vitalsOverlay());
		ASSERT_EQ(wrappers.size(), 1u);
		EXPECT_EQ(wrappers[0]->anchorPoint(), 5);
	}
	EXPECT_EQ(controller->vitalsOverlay()->width(), 2000);
	EXPECT_EQ(controller->vitalsOverlay()->height(), 100);

	// Frames fill the plot, which is drawn as a trace (green beyond what the view shows anyway).
	const int greenWithoutTrace = tracePixels(*display.view3D(0));
	const unsigned long long base = nowMs();
	VitalsDataComponent::TimeSeries wave;
	for (int i = 0; i < 300; ++i)
		wave.emplace_back(atMs(base - 3000 + 10 * i), (i % 50) < 25 ? 0.0 : 1.0);
	first->signalNewData.emitSignal(frame(first, base, base, wave));
	ASSERT_TRUE(Quellmar::Test::waitFor([&] { return controller->vitalsOverlay()->trace().size() == 300; }));
	EXPECT_TRUE(Quellmar::Test::waitFor([&] { return tracePixels(*display.view3D(0)) > greenWithoutTrace + 200; }));

	// Showing the same stream again changes nothing.
	controller->onVisibleDataChanged(display.visibleData());
	EXPECT_EQ(controller->vitalsOverlay()->trace().size(), 300u);

	// The first stream leaves the views: the plot follows the second, empty.
	display.hideData(first);
	EXPECT_EQ(controller->currentStream(), second);
	EXPECT_TRUE(controller->vitalsOverlay()->isVisible());
	EXPECT_TRUE(controller->vitalsOverlay()->trace().empty());
	EXPECT_TRUE(held(*controller, base).empty());
	first->signalNewData.emitSignal(frame(first, base + 100, base + 100, VitalsDataComponent::TimeSeries{{atMs(base + 100), 1.0}}));
	EXPECT_TRUE(held(*controller, base).empty());

	// No image stream visible: hidden and emptied; frames are not merged.
	display.hideData(second);
	EXPECT_EQ(controller->currentStream(), nullptr);
	EXPECT_FALSE(controller->vitalsOverlay()->isVisible());
	second->signalNewData.emitSignal(frame(second, base + 200, base + 200, VitalsDataComponent::TimeSeries{{atMs(base + 200), 1.0}}));
	EXPECT_TRUE(held(*controller, base).empty());
	EXPECT_EQ(tracePixels(*display.view3D(0)), greenWithoutTrace);

	// Shown again: the plot reappears and fills from the next frame.
	display.showData(second);
	EXPECT_EQ(controller->currentStream(), second);
	EXPECT_TRUE(controller->vitalsOverlay()->isVisible());
	EXPECT_TRUE(controller->vitalsOverlay()->trace().empty());
	second->signalNewData.emitSignal(frame(second, base + 300, base + 300, VitalsDataComponent::TimeSeries{{atMs(base + 300), 1.0}, {atMs(base + 310), 2.0}}));
	EXPECT_TRUE(Quellmar::Test::waitFor([&] { return controller->vitalsOverlay()->trace().size() == 2; }));
}

TEST_F(StreamVitalsDataControllerGui, ForgetsADeletedStreamAndLeavesNoOverlayBehind)
{
	StreamVitalsDataController* controller = openWindow(2);
	ASSERT_NE(controller, nullptr);
	DisplayWidgetMulti& display = *window->displayWidget();
	VitalsStream* second = streams[1];
	display.hideData(streams[0]);
	ASSERT_EQ(controller->currentStream(), second);

	// A controller following a stream that is destroyed forgets it at once.
	auto loose = std::make_unique<VitalsStream>("loose");
	StreamVitalsDataController orphan(*loose);
	loose.reset();
	EXPECT_EQ(orphan.currentStream(), nullptr);

	// Removing the window's controller takes its wrappers out of both views.
	ASSERT_TRUE(window->removeDataController(controller));
	for (GUI::View* view : display.views())
		for (GUI::ViewOverlay* o : view->overlays())
			EXPECT_EQ(dynamic_cast<GUI::InteractiveOverlay*>(o), nullptr);
	// A stream that is still running its frames meets no controller any more.
	second->signalNewData.emitSignal(frame(second, nowMs(), nowMs(), VitalsDataComponent::TimeSeries{{atMs(nowMs()), 1.0}}));
	QCoreApplication::processEvents();
}
