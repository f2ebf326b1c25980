// The image stream display path on the GUI thread, offscreen:
// - a 30 fps 640 x 480 u8 simulated stream shown in a 2D view through the display handler:
//   displayed frames/s against the stream's rate, GUI CPU time per displayed frame, and the
//   longest event-loop stall seen by a 1 ms probe timer; baseline: the same stream with each
//   frame converted to a QImage and painted directly; idle: the probe alone;
// - the stream control panel with a 1 kHz tracking stream: quality-bar updates/s and GUI CPU
//   against packets/s.
#include "GuiBenchSupport.h"
#include "display/ImageStreamDisplayHandler.h"
#include "display/StreamController.h"
#include "host/algorithm/DataModel.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/MainWindowBase.h"
#include "host/image/SharedImage.h"
#include "simulated/FakeImageStream.h"
#include "stream/ImageStreamData.h"
#include "support/TrackingTestStream.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

namespace
{
	using namespace Quellmar;

	constexpr int kSecondsPerRun = 3;

	using Bench::ensureApplication;
	using Bench::runLoop;
	using Bench::threadCpuSeconds;

	/// The simulated stream, opened and started; null, with the benchmark ended with the reason,
	/// when either was refused.
	std::unique_ptr<FakeImageStream> startStream(benchmark::State& state)
	{
		auto stream = std::make_unique<FakeImageStream>(640, 480, 1, 1);
		if (!stream->openAsync().get())
		{
			state.SkipWithError("the simulated stream did not open");
			return nullptr;
		}
		if (!stream->start())
		{
			state.SkipWithError("the simulated stream did not start");
			return nullptr;
		}
		return stream;
	}

	void report(benchmark::State& state, double displayed, double cpu, double stall, double rate)
	{
		state.counters["displayed_fps"] = displayed / kSecondsPerRun;
		state.counters["stream_fps"] = rate;
		state.counters["gui_cpu_ms_per_frame"] = displayed > 0 ? cpu * 1000.0 / displayed : 0.0;
		state.counters["longest_stall_ms"] = stall;
	}

	void BM_DisplayHandler2D(benchmark::State& state)
	{
		ensureApplication();
		for (auto _ : state)
		{
			auto stream = startStream(state);
			if (!stream)
				return;
			ImageView2D view;
			view.resize(640, 480);
			view.show();
			auto handler = std::make_unique<ImageStreamDisplayHandler>();
			handler->show(stream.get(), view);
			runLoop(1);   // warm up
			const int paints = view.paintCount();
			const double cpu = threadCpuSeconds();
			const double stall = runLoop(kSecondsPerRun);
			report(state, view.paintCount() - paints, threadCpuSeconds() - cpu, stall, stream->updateRate());
			handler->hide(stream.get(), view);
			handler.reset();
			// The figures are taken: a refused close changes none, and the destruction closes it anyway.
			(void)stream->closeAsync().get();
		}
	}
	BENCHMARK(BM_DisplayHandler2D)->Unit(benchmark::kSecond)->Iterations(1);

	/// Paints the newest frame it was handed, converted to a QImage, straight onto itself.
	class DirectView : public QWidget
	{
	public:
		void setFrame(const std::shared_ptr<const SharedImage>& frame)
		{
			m_picture = ImageView2D::toQImage(*frame);
			update();
		}
		int paints = 0;

	protected:
		void paintEvent(QPaintEvent*) override
		{
			++paints;
			QPainter painter(this);
			painter.drawImage(rect(), m_picture);
		}

	private:
		QImage m_picture;
	};

	void BM_DirectQImageBaseline(benchmark::State& state)
	{
		ensureApplication();
		for (auto _ : state)
		{
			auto stream = startStream(state);
			if (!stream)
				return;
			DirectView view;
			view.resize(640, 480);
			view.show();
			auto mutex = std::make_unique<std::mutex>();
			std::shared_ptr<const SharedImage> newest;
			std::atomic<bool> pending{false};
			auto connection = stream->signalNewData.connect([&](std::shared_ptr<const StreamData> data) {
				auto frame = std::dynamic_pointer_cast<const ImageStreamData>(data);
				if (!frame || frame->images().empty())
					return;
				{
					std::lock_guard<std::mutex> lock(*mutex);
					newest = frame->images().front();
				}
				if (!pending.exchange(true))
					QMetaObject::invokeMethod(&view, [&]() {
						pending = false;
						std::shared_ptr<const SharedImage> take;
						{
							std::lock_guard<std::mutex> lock(*mutex);
							take = newest;
						}
						if (take)
							view.setFrame(take);
					}, Qt::QueuedConnection);
			});
			runLoop(1);
			const int paints = view.paints;
			const double cpu = threadCpuSeconds();
			const double stall = runLoop(kSecondsPerRun);
			report(state, view.paints - paints, threadCpuSeconds() - cpu, stall, stream->updateRate());
			// The figures are taken: a refused close changes none, and the destruction closes it anyway.
			(void)stream->closeAsync().get();
			stream.reset();
			QCoreApplication::processEvents();
		}
	}
	BENCHMARK(BM_DirectQImageBaseline)->Unit(benchmark::kSecond)->Iterations(1);

	void BM_IdleEventLoop(benchmark::State& state)
	{
		ensureApplication();
		for (auto _ : state)
		{
			const double cpu = threadCpuSeconds();
			const double stall = runLoop(kSecondsPerRun);
			state.counters["gui_cpu_ms_per_s"] = (threadCpuSeconds() - cpu) * 1000.0 / kSecondsPerRun;
			state.counters["longest_stall_ms"] = stall;
		}
	}
	BENCHMARK(BM_IdleEventLoop)->Unit(benchmark::kSecond)->Iterations(1);

	void BM_QualityBars1kHz(benchmark::State& state)
	{
		ensureApplication();
		for (auto _ : state)
		{
			auto window = std::make_unique<MainWindowBase>();
			window->show();
			auto owned = std::make_unique<Test::TestTrackingStream>("bench tracking");
			Test::TestTrackingStream* stream = owned.get();
			window->dataModel()->add(std::move(owned));
			stream->addInstruments(4);
			if (!stream->start())
			{
				state.SkipWithError("the tracking stream did not start");
				return;
			}
			auto panel = std::make_unique<StreamController>(std::vector<Stream*>{stream});
			panel->setMainWindow(window.get());
			panel->setDisplayWidget(window->displayWidget());
			panel->init();
			stream->startProducing(1000.0);
			runLoop(1);
			const int updates = panel->qualityOverlayUpdates();
			const std::uint64_t packets = stream->packetsProduced();
			const double cpu = threadCpuSeconds();
			const double stall = runLoop(kSecondsPerRun);
			const double seconds = kSecondsPerRun;
			state.counters["packets_per_s"] = static_cast<double>(stream->packetsProduced() - packets) / seconds;
			state.counters["bar_updates_per_s"] = (panel->qualityOverlayUpdates() - updates) / seconds;
			state.counters["gui_cpu_ms_per_s"] = (threadCpuSeconds() - cpu) * 1000.0 / seconds;
			state.counters["longest_stall_ms"] = stall;
			stream->stopProducing();
			panel.reset();
			// The figures are taken: a refused close changes none, and its destruction with the window closes it anyway.
			(void)stream->closeAsync().get();
			window.reset();
		}
	}
	BENCHMARK(BM_QualityBars1kHz)->Unit(benchmark::kSecond)->Iterations(1);
}
