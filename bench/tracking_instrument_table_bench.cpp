// GUI-thread time of one packet refresh of a 10-row tracking instrument table, against setting
// the same Name, Active and Quality cells directly on a bare QTableWidget of the same shape.
// Consecutive packets alternate between two sets of qualities and active flags, so every
// refresh changes every Quality text and every Active box; the names stay the same.
//
//   BM_InstrumentTableOnStreamData: the table's per-packet slot, called directly.
//   BM_InstrumentTablePacketHandOver: the whole road on the GUI thread: the packet emitted on the
//       stream's data signal, the queued call posted, delivered and the rows refreshed.
//   BM_BareTableWidgetCells: the baseline, setting the cells by hand (signals blocked, unchanged
//       names not touched).

#include "processing/TrackingInstrumentTable.h"
#include "stream/TrackingStream.h"
#include "stream/TrackingStreamData.h"
#include "support/PassiveStream.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCheckBox>
#include <QTableWidget>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace
{
	using namespace Quellmar;

	constexpr int kInstruments = 10;

	void ensureApplication()
	{
		if (QCoreApplication::instance())
			return;
		if (!std::getenv("QT_QPA_PLATFORM"))
			setenv("QT_QPA_PLATFORM", "offscreen", 1);
		static int argc = 1;
		static char name[] = "tracking_instrument_table_bench";
		static char* argv[] = {name, nullptr};
		new QApplication(argc, argv);   // lives until the process ends
	}

	class BenchTrackingStream : public Test::PassiveStream<TrackingStream>
	{
	public:
		BenchTrackingStream()
			: PassiveStream("Bench tracking")
		{
			Flags<InstrumentModification> changed;
			for (int i = 0; i < kInstruments; ++i)
				changed |= instrumentStore().create(TrackerID("tool" + std::to_string(i), "M", "Instrument " + std::to_string(i)), true);
			emitSignals(changed);
		}
	};

	/// Two packets of the stream's instruments with different qualities and active flags.
	std::vector<std::vector<TrackingInstrument>> makePackets(const TrackingStream& stream)
	{
		std::vector<std::vector<TrackingInstrument>> packets(2, stream.instruments());
		for (int p = 0; p < 2; ++p)
			for (int i = 0; i < kInstruments; ++i)
			{
				TrackingInstrument& instrument = packets[static_cast<size_t>(p)][static_cast<size_t>(i)];
				instrument.quality = p == 0 ? 0.1 + 0.01 * i : 0.9 - 0.01 * i;
				instrument.active = (i + p) % 2 == 0;
			}
		return packets;
	}

	void BM_InstrumentTableOnStreamData(benchmark::State& state)
	{
		ensureApplication();
		BenchTrackingStream stream;
		TrackingInstrumentTable widget(stream, 0xffff);
		widget.resize(600, 400);
		widget.show();
		QCoreApplication::processEvents();
		const auto packets = makePackets(stream);
		size_t n = 0;
		for (auto _ : state)
			widget.onStreamData(packets[n++ % 2]);
		state.SetItemsProcessed(state.iterations());
	}
	BENCHMARK(BM_InstrumentTableOnStreamData)->Unit(benchmark::kMicrosecond);

	void BM_InstrumentTablePacketHandOver(benchmark::State& state)
	{
		ensureApplication();
		BenchTrackingStream stream;
		TrackingInstrumentTable widget(stream, 0xffff);
		widget.resize(600, 400);
		widget.show();
		QCoreApplication::processEvents();
		const auto packets = makePackets(stream);
		std::vector<std::shared_ptr<const StreamData>> records;
		for (const auto& packet : packets)
			records.push_back(std::make_shared<TrackingStreamData>(&stream, packet));
		size_t n = 0;
		for (auto _ : state)
		{
			stream.signalNewData.emitSignal(records[n++ % 2]);
			QCoreApplication::sendPostedEvents(&widget, QEvent::MetaCall);
		}
		state.SetItemsProcessed(state.iterations());
	}
	BENCHMARK(BM_InstrumentTablePacketHandOver)->Unit(benchmark::kMicrosecond);

	void BM_BareTableWidgetCells(benchmark::State& state)
	{
		ensureApplication();
		BenchTrackingStream stream;
		const auto packets = makePackets(stream);
		QTableWidget table(kInstruments, 5);
		std::vector<QCheckBox*> boxes;
		for (int r = 0; r < kInstruments; ++r)
		{
			const TrackingInstrument& instrument = packets[0][static_cast<size_t>(r)];
			table.setCellWidget(r, 0, new QCheckBox(&table));
			table.setItem(r, 1, new QTableWidgetItem(QString::fromStdString(instrument.id.ID())));
			table.setItem(r, 2, new QTableWidgetItem(QString::fromStdString(instrument.id.name())));
			boxes.push_back(new QCheckBox(&table));
			table.setCellWidget(r, 3, boxes.back());
			table.setItem(r, 4, new QTableWidgetItem(QString()));
		}
		table.resize(600, 400);
		table.show();
		QCoreApplication::processEvents();
		size_t n = 0;
		for (auto _ : state)
		{
			const std::vector<TrackingInstrument>& packet = packets[n++ % 2];
			table.blockSignals(true);
			for (int r = 0; r < kInstruments; ++r)
			{
				const TrackingInstrument& instrument = packet[static_cast<size_t>(r)];
				QTableWidgetItem* name = table.item(r, 2);
				const QString text = QString::fromUtf8(instrument.id.name().c_str());
				if (name->text() != text)
					name->setText(text);
				QCheckBox* box = boxes[static_cast<size_t>(r)];
				const bool blocked = box->blockSignals(true);
				box->setChecked(instrument.active);
				box->blockSignals(blocked);
				table.item(r, 4)->setText(QString::number(instrument.quality, 'g', 3));
			}
			table.blockSignals(false);
			table.viewport()->update();
		}
		state.SetItemsProcessed(state.iterations());
	}
	BENCHMARK(BM_BareTableWidgetCells)->Unit(benchmark::kMicrosecond);
}
