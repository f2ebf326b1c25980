// Pose round trip at 1 kHz over loopback: a client sends one TRANSFORM every millisecond, the
// server echoes it, the client takes the time until the echo is back. Measured in the same run:
// - two IGTL::Connection objects (client and server, CRC check on), the server echoing from its
//   `messageReceived` slot;
// - a raw-library pair written like the library's examples: a client socket with a send loop and
//   a reader of the echoes, a server socket receiving header and body with `Unpack(1)` and
//   sending the message back.
// Reported per benchmark: p50 and p99 of the round trip in microseconds; the last benchmark
// gives the ratios of the connection's figures to the raw pair's.

#include "host/core/Log.h"
#include "igtl/Connection.h"
#include "igtl/IgtlCompat.h"

#include <benchmark/benchmark.h>
#include <igtlClientSocket.h>
#include <igtlMessageHeader.h>
#include <igtlServerSocket.h>
#include <igtlTransformMessage.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace Quellmar;
using Quellmar::IGTL::Connection;
using Quellmar::IGTL::ParsedMessage;
using Clock = std::chrono::steady_clock;

namespace
{
	constexpr int posesPerRun = 2000;
	constexpr auto period = std::chrono::microseconds(1000);

	struct QuietLog
	{
		QuietLog() { Log::setGlobalLevel(Log::Error); }
	} quietLog;

	/// Send times by sequence number, echo times as they arrive.
	class RoundTrips
	{
	public:
		explicit RoundTrips(int count)
			: m_sent(count)
			, m_back(count)
		{
		}
		void sent(int sequence) { m_sent[sequence] = Clock::now(); }
		void back(int sequence)
		{
			const auto now = Clock::now();
			std::lock_guard<std::mutex> lock(m_mutex);
			if (sequence >= 0 && sequence < static_cast<int>(m_back.size()))
				m_back[sequence] = now;
			++m_received;
			m_changed.notify_all();
		}
		bool waitAll(std::chrono::seconds timeout)
		{
			std::unique_lock<std::mutex> lock(m_mutex);
			return m_changed.wait_for(lock, timeout, [&] { return m_received >= static_cast<int>(m_back.size()); });
		}
		/// Round trips in microseconds, sorted.
		std::vector<double> sortedMicroseconds()
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			std::vector<double> result;
			for (std::size_t i = 0; i < m_sent.size(); ++i)
				if (m_back[i] != Clock::time_point())
					result.push_back(std::chrono::duration<double, std::micro>(m_back[i] - m_sent[i]).count());
			std::sort(result.begin(), result.end());
			return result;
		}

	private:
		std::vector<Clock::time_point> m_sent;
		std::vector<Clock::time_point> m_back;
		std::mutex m_mutex;
		std::condition_variable m_changed;
		int m_received = 0;
	};

	double percentile(const std::vector<double>& sorted, double p)
	{
		if (sorted.empty())
			return 0.0;
		return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
	}

	void setPose(igtl::TransformMessage& message, int sequence)
	{
		igtl::Matrix4x4 matrix;
		igtl::IdentityMatrix(matrix);
		matrix[0][3] = static_cast<float>(sequence);
		matrix[1][3] = 20.0f;
		message.SetMatrix(matrix);
	}

	int sequenceOf(igtl::TransformMessage& message)
	{
		igtl::Matrix4x4 matrix;
		message.GetMatrix(matrix);
		return static_cast<int>(matrix[0][3]);
	}

	/// Sends `posesPerRun` poses, one per period, through `send`.
	template <typename Send>
	void paced(RoundTrips& trips, Send&& send)
	{
		auto next = Clock::now();
		for (int i = 0; i < posesPerRun; ++i)
		{
			std::this_thread::sleep_until(next);
			next += period;
			trips.sent(i);
			send(i);
		}
	}

	std::vector<double> connectionRun()
	{
		Connection server("server", "localhost", 0, true, true, false);
		server.setListenAddress("127.0.0.1");
		server.openConnection();
		while (server.boundPort() == 0)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		auto echo = server.messageReceived.connect([&server](const ParsedMessage& parsed) { server.sendMessage(*parsed.message); });

		Connection client("client", "127.0.0.1", server.boundPort(), false, true, false);
		RoundTrips trips(posesPerRun);
		auto back = client.messageReceived.connect([&trips](const ParsedMessage& parsed) {
			if (auto* transform = dynamic_cast<igtl::TransformMessage*>(parsed.message))
				trips.back(sequenceOf(*transform));
		});
		client.openConnection();
		while (!server.isConnected())
			std::this_thread::sleep_for(std::chrono::milliseconds(1));

		igtl::TransformMessage::Pointer message = igtl::TransformMessage::New();
		message->SetDeviceName("Tracker");
		paced(trips, [&](int i) {
			setPose(*message, i);
			client.sendMessage(*message);
		});
		trips.waitAll(std::chrono::seconds(10));
		back->disconnect();
		echo->disconnect();
		client.closeConnection();
		server.closeConnection();
		return trips.sortedMicroseconds();
	}

	/// Receives one TRANSFORM as the examples do: header, then body, `Unpack(1)`.
	bool receiveTransform(igtl::Socket& socket, igtl::MessageHeader& header, igtl::TransformMessage& message)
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

	std::vector<double> rawLibraryRun()
	{
		IGTL::Compat::initializeLibrary();
		igtl::ServerSocket::Pointer listening = igtl::ServerSocket::New();
		// Port 0: the system chooses (the library listens on every interface).
		if (listening->CreateServer(0) < 0)
			return {};
		const int port = listening->GetServerPort();
		std::thread server([&] {
			igtl::Socket::Pointer socket;
			while (socket.IsNull())
				socket = listening->WaitForConnection(1000);
			igtl::MessageHeader::Pointer header = igtl::MessageHeader::New();
			igtl::TransformMessage::Pointer message = igtl::TransformMessage::New();
			for (int i = 0; i < posesPerRun; ++i)
			{
				if (!receiveTransform(*socket, *header, *message))
					break;
				message->Pack();
				socket->Send(message->GetPackPointer(), message->GetPackSize());
			}
			socket->CloseSocket();
		});

		igtl::ClientSocket::Pointer client = igtl::ClientSocket::New();
		client->ConnectToServer("127.0.0.1", port);
		RoundTrips trips(posesPerRun);
		std::thread reader([&] {
			igtl::MessageHeader::Pointer header = igtl::MessageHeader::New();
			igtl::TransformMessage::Pointer message = igtl::TransformMessage::New();
			for (int i = 0; i < posesPerRun; ++i)
			{
				if (!receiveTransform(*client, *header, *message))
					break;
				trips.back(sequenceOf(*message));
			}
		});
		igtl::TransformMessage::Pointer message = igtl::TransformMessage::New();
		message->SetDeviceName("Tracker");
		paced(trips, [&](int i) {
			setPose(*message, i);
			message->Pack();
			client->Send(message->GetPackPointer(), message->GetPackSize());
		});
		trips.waitAll(std::chrono::seconds(10));
		reader.join();
		server.join();
		client->CloseSocket();
		listening->CloseSocket();
		return trips.sortedMicroseconds();
	}

	struct Figures
	{
		double p50 = 0.0;
		double p99 = 0.0;
	};
	Figures g_connection, g_raw;

	void report(benchmark::State& state, const std::vector<double>& all, Figures& figures)
	{
		figures.p50 = percentile(all, 0.50);
		figures.p99 = percentile(all, 0.99);
		state.counters["p50_us"] = figures.p50;
		state.counters["p99_us"] = figures.p99;
		state.counters["echoes"] = static_cast<double>(all.size());
	}

	void BM_PoseRoundTrip_RawLibrary(benchmark::State& state)
	{
		std::vector<double> all;
		for (auto _ : state)
		{
			std::vector<double> run = rawLibraryRun();
			all.insert(all.end(), run.begin(), run.end());
		}
		std::sort(all.begin(), all.end());
		report(state, all, g_raw);
	}

	void BM_PoseRoundTrip_Connection(benchmark::State& state)
	{
		std::vector<double> all;
		for (auto _ : state)
		{
			std::vector<double> run = connectionRun();
			all.insert(all.end(), run.begin(), run.end());
		}
		std::sort(all.begin(), all.end());
		report(state, all, g_connection);
		if (g_raw.p50 > 0.0 && g_raw.p99 > 0.0)
		{
			state.counters["p50_ratio_to_raw"] = g_connection.p50 / g_raw.p50;
			state.counters["p99_ratio_to_raw"] = g_connection.p99 / g_raw.p99;
		}
	}
}

BENCHMARK(BM_PoseRoundTrip_RawLibrary)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PoseRoundTrip_Connection)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
