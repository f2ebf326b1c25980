// The poly-data display path: a sphere stream at 1000 packets/s (a copy of the simulated
// stream's sphere per packet, as the simulated stream emits it) shown in a 3D view through the
// poly-data display handler, offscreen.
// - Producer time per packet inside `signalNewData` (the emission alone, timed on the producing
//   thread) with the handler's record connected, against the same emission with no receiver.
// - Transfers (and view paints) per second on the GUI thread against packets per second.
#include "display/PolyDataStreamDisplayHandler.h"
#include "host/geometry/Mesh.h"
#include "host/geometry/MeshCreator.h"
#include "host/gui/ImageView3D.h"
#include "stream/PolyDataStream.h"
#include "stream/PolyDataStreamData.h"
#include "support/PassiveStream.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

namespace
{
	using namespace Quellmar;
	using Clock = std::chrono::steady_clock;

	constexpr int kSecondsPerRun = 3;
	constexpr int kPacketsPerSecond = 1000;

	void ensureApplication()
	{
		if (QApplication::instance())
			return;
		setenv("QT_QPA_PLATFORM", "offscreen", 0);
		static int argc = 1;
		static char name[] = "polydata_display_bench";
		static char* argv[] = {name, nullptr};
		new QApplication(argc, argv);   // lives until the process ends
	}

	class BenchPolyDataStream : public Test::PassiveStream<PolyDataStream>
	{
	public:
		BenchPolyDataStream()
			: PassiveStream<PolyDataStream>("Sphere")
		{
		}
	};

	struct ProducerFigures
	{
		std::atomic<long long> packets{0};
		std::atomic<long long> emitNs{0};
	};

	/// Emits a fresh copy of the sphere every millisecond until `stop`, timing each emission.
	void produce(BenchPolyDataStream& stream, const Mesh& sphere, ProducerFigures& figures, const std::atomic<bool>& stop)
	{
		auto next = Clock::now();
		while (!stop.load())
		{
			auto packet = std::make_shared<PolyDataStreamData>(&stream);
			packet->setMeshes({std::make_shared<const Mesh>(sphere)});
			std::shared_ptr<const StreamData> data = std::move(packet);
			const auto t0 = Clock::now();
			stream.signalNewData.emitSignal(data);
			const auto t1 = Clock::now();
			data.reset();   // the last share of a packet nobody kept frees its mesh here
			figures.emitNs += std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
			++figures.packets;
			next += std::chrono::microseconds(1000000 / kPacketsPerSecond);
			std::this_thread::sleep_until(next);
		}
	}

	void runLoop(int seconds)
	{
		QEventLoop loop;
		QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
		loop.exec();
	}

	void run(benchmark::State& state, bool withHandler)
	{
		ensureApplication();
		const std::unique_ptr<Mesh> sphere = MeshCreator::createSphere(10.0, 32, false);
		for (auto _ : state)
		{
			auto stream = std::make_unique<BenchPolyDataStream>();
			ImageView3D view;
			view.resize(640, 480);
			view.show();
			auto handler = std::make_unique<PolyDataStreamDisplayHandler>();
			if (withHandler)
				handler->show(stream.get(), view);
			auto figures = std::make_unique<ProducerFigures>();
			std::atomic<bool> stop{false};
			std::thread producer([&] { produce(*stream, *sphere, *figures, stop); });
			runLoop(1);   // warm up
			const long long packets0 = figures->packets.load();
			const long long ns0 = figures->emitNs.load();
			const int paints0 = view.paintCount();
			const int transfers0 = withHandler ? handler->records().begin()->second.transferCount() : 0;
			const auto start = Clock::now();
			runLoop(kSecondsPerRun);
			const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
			const long long packets = figures->packets.load() - packets0;
			const long long ns = figures->emitNs.load() - ns0;
			const int transfers = withHandler ? handler->records().begin()->second.transferCount() - transfers0 : 0;
			stop = true;
			producer.join();
			state.counters["emit_us_per_packet"] = packets > 0 ? static_cast<double>(ns) / 1000.0 / static_cast<double>(packets) : 0.0;
			state.counters["packets_per_s"] = static_cast<double>(packets) / seconds;
			state.counters["transfers_per_s"] = static_cast<double>(transfers) / seconds;
			state.counters["paints_per_s"] = static_cast<double>(view.paintCount() - paints0) / seconds;
			handler.reset();
			stream.reset();
		}
	}

	/// Baseline: the same emissions with nothing connected.
	void BM_SphereEmitNoReceiver(benchmark::State& state) { run(state, false); }
	BENCHMARK(BM_SphereEmitNoReceiver)->Unit(benchmark::kSecond)->Iterations(1);

	void BM_SphereEmitThroughDisplayHandler(benchmark::State& state) { run(state, true); }
	BENCHMARK(BM_SphereEmitThroughDisplayHandler)->Unit(benchmark::kSecond)->Iterations(1);
}
