// The poly-data stream visualization with the simulated sphere stream at 1000 frames/s, offscreen:
// GUI updates/s and deep copies/s of the visualization's coalescing hand-over (one update pending
// at most, newest packet only), against the baseline of one deep copy and one queued update per
// packet into the same panel, both in the same run for the same time. Also the GUI thread's CPU
// time per second and the packets the stream delivered per second.
#include "GuiBenchSupport.h"
#include "display/PolyDataStreamVisualizationAlgorithm.h"
#include "display/PolyDataStreamVisualizationController.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/MainWindowBase.h"
#include "simulated/FakePolyDataStream.h"
#include "stream/PolyDataStreamData.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QTimer>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace
{
	using namespace Quellmar;

	constexpr int kSecondsPerRun = 3;

	using Bench::ensureApplication;
	using Bench::runLoop;
	using Bench::threadCpuSeconds;

	/// Counts the packets a stream emits.
	struct PacketCounter : SignalReceiver
	{
		explicit PacketCounter(Stream& s)
		{
			s.signalNewData.connect(this, [this](std::shared_ptr<const StreamData>) { ++packets; });
		}
		~PacketCounter() override { disconnectAll(); }
		std::atomic<long long> packets{0};
	};

	/// coalescing = true: the visualization's own hand-over. false: the baseline, a deep copy and a
	/// queued update of the same panel per packet.
	void run(benchmark::State& state, bool coalescing)
	{
		ensureApplication();
		MainWindowBase window;
		window.resize(1200, 800);
		window.show();
		auto stream = std::make_unique<FakePolyDataStream>();
		stream->setFPS(1000);
		stream->setDataType(FakePolyDataType::Mesh);
		PolyDataStreamVisualizationAlgorithm algorithm(stream.get());
		WholePanel<PolyDataStreamVisualizationController> controller(coalescing ? &algorithm : nullptr);
		controller.setMainWindow(&window);
		controller.setDisplayWidget(window.displayWidget());
		controller.init();
		std::atomic<long long> baselineCopies{0};
		std::shared_ptr<SignalConnection> baseline;
		if (!coalescing)
			baseline = algorithm.signalOutputChanged.connect([&]() {
				std::shared_ptr<PolyDataStreamData> copy(algorithm.polyDataStreamData());
				++baselineCopies;
				QMetaObject::invokeMethod(&controller, "updatePolyDataVisualization", Qt::QueuedConnection, Q_ARG(std::shared_ptr<PolyDataStreamData>, copy));
			});
		PacketCounter counter(*stream);
		if (!stream->start())
		{
			state.SkipWithError("the simulated poly-data stream did not start");
			return;
		}
		double seconds = 0.0;
		double guiCpu = 0.0;
		for (auto _ : state)
		{
			const double cpu = threadCpuSeconds();
			runLoop(kSecondsPerRun);
			guiCpu += threadCpuSeconds() - cpu;
			seconds += kSecondsPerRun;
		}
		// The close ends the counted run: a stream still running would add packets and copies to it.
		const bool closed = stream->closeAsync().get();
		if (baseline)
			baseline->disconnect();
		if (!closed)
		{
			state.SkipWithError("the simulated poly-data stream did not close");
			return;
		}
		QCoreApplication::processEvents();
		const long long copies = coalescing ? controller.copyCount() : baselineCopies.load();
		state.counters["packets_per_s"] = static_cast<double>(counter.packets.load()) / seconds;
		state.counters["gui_updates_per_s"] = static_cast<double>(controller.updateCount()) / seconds;
		state.counters["deep_copies_per_s"] = static_cast<double>(copies) / seconds;
		state.counters["gui_cpu_per_s"] = guiCpu / seconds;
		// Queued updates the loop had not run yet when the stream closed.
		state.counters["backlog"] = static_cast<double>(copies - controller.updateCount());
	}

	void BM_PolyDataVisualization_Coalescing(benchmark::State& state) { run(state, true); }
	void BM_PolyDataVisualization_BaselinePerPacket(benchmark::State& state) { run(state, false); }
}

BENCHMARK(BM_PolyDataVisualization_BaselinePerPacket)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_PolyDataVisualization_Coalescing)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
