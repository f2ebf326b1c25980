// Tracking packets of 10 instruments, as fast as they go, over loopback. Measured in the same run:
// - the plug-in's devices: a tracking out-stream on a client connection sends each packet, a
//   tracking input stream on the server connection publishes what arrives; once as TDATA (one
//   message per packet) and once as TRACKING_QLM (one message per instrument);
// - a raw-library pair written like the library's examples, sending the same TDATA messages: a
//   client socket packs and sends them, a server thread receives header and body with `Unpack(1)`
//   and reads every element's name and matrix.
// Reported: packets per second; the last benchmark gives the ratios of the devices' figures to
// the raw pair's.

#include "host/core/Log.h"
#include "host/tracking/TrackingInstrument.h"
#include "igtl/Connection.h"
#include "igtl/IgtlCompat.h"
#include "igtl/IgtlTrackingOutStream.h"
#include "igtl/IgtlTrackingStream.h"
#include "stream/TrackingStreamData.h"

#include <benchmark/benchmark.h>
#include <igtlClientSocket.h>
#include <igtlMessageHeader.h>
#include <igtlServerSocket.h>
#include <igtlTrackingDataMessage.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace Quellmar;
using Quellmar::IGTL::Connection;
using Clock = std::chrono::steady_clock;

namespace
{
	constexpr int packetsPerRun = 5000;
	constexpr int instrumentsPerPacket = 10;

	struct QuietLog
	{
		QuietLog() { Log::setGlobalLevel(Log::Error); }
	} quietLog;

	std::vector<TrackingInstrument> instruments(int sequence)
	{
		std::vector<TrackingInstrument> list;
		for (int i = 0; i < instrumentsPerPacket; ++i)
		{
			Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
			pose(0, 3) = sequence;
			pose(1, 3) = i;
			list.emplace_back(TrackerID("id" + std::to_string(i), "", "tool" + std::to_string(i)), pose, 0.9, 1000 + sequence);
		}
		return list;
	}

	/// Counts what arrived; waits for a number.
	class Arrivals
	{
	public:
		void add(int count)
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_count += count;
			m_changed.notify_all();
		}
		bool waitFor(int count, std::chrono::seconds timeout)
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			return m_changed.wait_for(lock, timeout, [&] { return m_count >= count; });
		}

	private:
		std::mutex m_mutex;
		std::condition_variable m_changed;
		int m_count = 0;
	};

	/// One run's seconds, or why it has none.
	struct RunResult
	{
		double seconds = 0.0;
		/// Null when the run was made and every packet arrived; else the reason, for `SkipWithError`.
		const char* failure = nullptr;
	};

	/// Seconds for `packetsPerRun` packets through the devices.
	RunResult devicesRun(const std::string& type)
	{
		RunResult result;
		Connection server("server", "localhost", 0, true, true, false);
		server.setListenAddress("127.0.0.1");
		if (!server.openAsync().get())
		{
			result.failure = "the server connection did not open";
			return result;
		}
		while (server.boundPort() == 0)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		Connection client("client", "127.0.0.1", server.boundPort(), false, true, false);
		if (!client.openAsync().get())
		{
			result.failure = "the client connection did not open";
			return result;
		}
		while (!server.isConnected() || !client.isConnected())
			std::this_thread::sleep_for(std::chrono::milliseconds(1));

		IGTL::IgtlTrackingStream in(server, "Tracker", type);
		if (!in.startAsync().get())
		{
			result.failure = "the tracking stream did not start";
			return result;
		}
		Arrivals arrivals;
		auto handle = in.signalNewData.connect([&arrivals](std::shared_ptr<const StreamData> data) {
			if (const auto* packet = dynamic_cast<const TrackingStreamData*>(data.get()))
				arrivals.add(static_cast<int>(packet->numInstruments()));
		});
		IGTL::IgtlTrackingOutStream out(client, "Tracker", type);
		std::vector<std::unique_ptr<TrackingStreamData>> packets;
		for (int i = 0; i < packetsPerRun; ++i)
		{
			packets.push_back(std::make_unique<TrackingStreamData>(&out, instruments(i)));
			packets.back()->setTimestampDevice(1000 + i);
		}

		const auto start = Clock::now();
		for (const auto& packet : packets)
			out.sendStreamData(*packet);
		const bool all = arrivals.waitFor(packetsPerRun * instrumentsPerPacket, std::chrono::seconds(60));
		const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
		handle->disconnect();
		// The time is taken: a refused close changes no figure, and the destructions close them anyway.
		(void)in.closeAsync().get();
		(void)out.closeAsync().get();
		if (!all)
			result.failure = "not every packet arrived";
		result.seconds = seconds;
		return result;
	}

	bool receiveTData(igtl::Socket& socket, igtl::MessageHeader& header, igtl::TrackingDataMessage& message)
	{
		header.InitPack();
		if (socket.Receive(header.GetPackPointer(), header.GetPackSize()) != header.GetPackSize())
			return false;
		header.Unpack();
		message.SetMessageHeader(&header);
		message.AllocatePack();
		if (socket.Receive(message.GetPackBodyPointer(), message.GetPackBodySize()) != message.GetPackBodySize())
			return false;
		return (message.Unpack(1) & igtl::MessageHeader::UNPACK_BODY) != 0;
	}

	/// Seconds for the same TDATA messages through the raw library.
	RunResult rawLibraryRun()
	{
		RunResult result;
		IGTL::Compat::initializeLibrary();
		igtl::ServerSocket::Pointer listening = igtl::ServerSocket::New();
		if (listening->CreateServer(0) < 0)
		{
			result.failure = "the library's server socket was not made";
			return result;
		}
		const int port = listening->GetServerPort();
		Arrivals arrivals;
		std::atomic<double> checksum{0.0};
		std::thread server([&] {
			igtl::Socket::Pointer socket;
			while (socket.IsNull())
				socket = listening->WaitForConnection(1000);
			igtl::MessageHeader::Pointer header = igtl::MessageHeader::New();
			igtl::TrackingDataMessage::Pointer message = igtl::TrackingDataMessage::New();
			double sum = 0.0;
			for (int i = 0; i < packetsPerRun; ++i)
			{
				if (!receiveTData(*socket, *header, *message))
					break;
				const int elements = message->GetNumberOfTrackingDataElements();
				for (int e = 0; e < elements; ++e)
				{
					igtl::TrackingDataElement::Pointer element;
					message->GetTrackingDataElement(e, element);
					igtl::Matrix4x4 matrix;
					element->GetMatrix(matrix);
					sum += matrix[0][3] + static_cast<double>(std::char_traits<char>::length(element->GetName()));
				}
				arrivals.add(elements);
			}
			checksum = sum;
			socket->CloseSocket();
		});

		igtl::ClientSocket::Pointer client = igtl::ClientSocket::New();
		client->ConnectToServer("127.0.0.1", port);
		std::vector<std::vector<TrackingInstrument>> packets;
		for (int i = 0; i < packetsPerRun; ++i)
			packets.push_back(instruments(i));

		const auto start = Clock::now();
		for (int i = 0; i < packetsPerRun; ++i)
		{
			igtl::TrackingDataMessage::Pointer message = igtl::TrackingDataMessage::New();
			message->SetDeviceName("Tracker");
			for (const TrackingInstrument& instrument : packets[i])
			{
				igtl::TrackingDataElement::Pointer element = igtl::TrackingDataElement::New();
				igtl::Matrix4x4 matrix;
				for (int r = 0; r < 4; ++r)
					for (int c = 0; c < 4; ++c)
						matrix[r][c] = static_cast<float>(instrument.pose(r, c));
				element->SetMatrix(matrix);
				element->SetName(instrument.id.name().c_str());
				message->AddTrackingDataElement(element);
			}
			igtl::TimeStamp::Pointer stamp = igtl::TimeStamp::New();
			stamp->SetTime((1000 + i) / 1000.0);
			message->SetTimeStamp(stamp);
			message->Pack();
			client->Send(message->GetPackPointer(), message->GetPackSize());
		}
		const bool all = arrivals.waitFor(packetsPerRun * instrumentsPerPacket, std::chrono::seconds(60));
		const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
		server.join();
		client->CloseSocket();
		listening->CloseSocket();
		benchmark::DoNotOptimize(checksum.load());
		if (!all)
			result.failure = "not every packet arrived";
		result.seconds = seconds;
		return result;
	}

	double g_raw = 0.0, g_tdata = 0.0, g_qlm = 0.0;

	template <typename Run>
	void measure(benchmark::State& state, Run&& run, double& rate)
	{
		double total = 0.0;
		int runs = 0;
		for (auto _ : state)
		{
			const RunResult result = run();
			state.SetIterationTime(result.failure ? 1.0 : result.seconds);
			if (result.failure)
			{
				state.SkipWithError(result.failure);
				return;
			}
			total += result.seconds;
			++runs;
		}
		rate = runs * packetsPerRun / total;
		state.counters["packets_per_s"] = rate;
		state.counters["instruments_per_s"] = rate * instrumentsPerPacket;
	}

	void BM_TrackingPackets_RawLibraryTdata(benchmark::State& state) { measure(state, rawLibraryRun, g_raw); }
	void BM_TrackingPackets_DevicesTdata(benchmark::State& state) { measure(state, [] { return devicesRun("TDATA"); }, g_tdata); }
	void BM_TrackingPackets_DevicesTrackingQlm(benchmark::State& state)
	{
		measure(state, [] { return devicesRun("TRACKING_QLM"); }, g_qlm);
		if (g_raw > 0.0)
		{
			state.counters["tdata_ratio_to_raw"] = g_tdata / g_raw;
			state.counters["qlm_ratio_to_raw"] = g_qlm / g_raw;
			state.counters["qlm_ratio_to_tdata"] = g_tdata > 0.0 ? g_qlm / g_tdata : 0.0;
		}
	}
}

BENCHMARK(BM_TrackingPackets_RawLibraryTdata)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_TrackingPackets_DevicesTdata)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_TrackingPackets_DevicesTrackingQlm)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();
