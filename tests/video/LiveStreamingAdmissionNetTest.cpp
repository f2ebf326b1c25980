// The live servers' one viewer slot against peers on plain sockets of the test that never show
// themselves a viewer (a port scan, a viewer whose machine died right after its connect), that send
// a message over the channel's read limit, that stop reading, or that leave by a reset or a close.
// Each row: the next good viewer is served within the limit that applies to the row plus one second,
// memory grows by no more than the channel's read limit (beyond what streaming itself holds), and
// the descriptors come back to where they were. Every row again on two cores that two busy loops share.
#include "LiveStreamingRawViewer.h"
#include "LiveStreamingTestSupport.h"

#include "support/BusyCore.h"
#include "video/RemoteVideoStream.h"

#include <algorithm>
#include <atomic>
#include <thread>

using namespace Quellmar;
using namespace Quellmar::Test;
using namespace std::chrono_literals;

namespace LiveStreamingAdmissionTests
{
	using namespace LiveStreamingTests;

	enum class Channel
	{
		Video,
		Control
	};

	enum class Misbehaviour
	{
		Silent,          ///< connects and sends nothing
		HalfHandshake,   ///< sends half of its upgrade request, then nothing
		OverLimit,       ///< after its handshake: one message of 1 GiB - 1 bytes (64 MiB of it sent)
		StopsReading,    ///< after its handshake: reads nothing (and so answers nothing)
		Reset,           ///< after its handshake: resets the connection
		GracefulClose    ///< after its handshake: a WebSocket close, then the socket's
	};

	struct Row
	{
		Channel channel;
		Misbehaviour peer;
		bool busy;
	};

	const char* channelName(Channel channel) { return channel == Channel::Video ? "Video" : "Control"; }

	const char* peerName(Misbehaviour peer)
	{
		switch (peer)
		{
		case Misbehaviour::Silent: return "Silent";
		case Misbehaviour::HalfHandshake: return "HalfHandshake";
		case Misbehaviour::OverLimit: return "OverLimit";
		case Misbehaviour::StopsReading: return "StopsReading";
		case Misbehaviour::Reset: return "Reset";
		case Misbehaviour::GracefulClose: return "GracefulClose";
		}
		return "?";
	}

	/// How long the slot may stay taken once the peer has done what it does: the answer limit
	/// (which bounds the handshake) for a peer that never completes its handshake, the stall limit
	/// that the warning states for one that stops reading, none for a message over the limit (the
	/// connection ends once the frame's header is read) and for a departure.
	std::chrono::milliseconds slotLimit(Misbehaviour peer)
	{
		switch (peer)
		{
		case Misbehaviour::Silent:
		case Misbehaviour::HalfHandshake: return LiveStreamingAlgorithm::defaultViewerAnswerLimit;
		case Misbehaviour::StopsReading: return LiveStreamingAlgorithm::stalledClientTimeout;
		default: return 0ms;
		}
	}

	std::size_t readLimit(Channel channel)
	{
		return channel == Channel::Video ? LiveStreamingAlgorithm::maxVideoChannelMessageSize : LiveStreamingAlgorithm::maxControlMessageSize;
	}

	/// What streaming itself may take beyond the baseline (the encoder, its frames and packets,
	/// the sockets' buffers of the server): the read limit comes on top.
	constexpr std::size_t kStreamingAllowance = std::size_t(8) << 20;

	/// The highest memory figure while it lives, sampled on a thread of its own (the test thread
	/// may be blocked in a send).
	class MemoryPeak
	{
	public:
		MemoryPeak()
			: m_peak(memoryInUse())
			, m_sampler([this] {
				while (!m_done)
				{
					const std::size_t now = memoryInUse();
					std::size_t seen = m_peak.load();
					while (now > seen && !m_peak.compare_exchange_weak(seen, now))
					{
					}
					std::this_thread::sleep_for(5ms);
				}
			})
		{
		}
		~MemoryPeak() { stop(); }
		std::size_t stop()
		{
			m_done = true;
			if (m_sampler.joinable())
				m_sampler.join();
			return m_peak.load();
		}

	private:
		std::atomic<bool> m_done{false};
		std::atomic<std::size_t> m_peak;
		std::thread m_sampler;
	};

	/// Plays the row's peer on `bad`; returns once it has done what it does (the moment from
	/// which the slot's limit counts). False when it could not get that far.
	::testing::AssertionResult misbehave(const Row& row, RawSocket& bad, unsigned short port)
	{
		const std::string request = websocketUpgradeRequest(port);
		switch (row.peer)
		{
		case Misbehaviour::Silent:
			bad = RawSocket::connectTo(port);
			break;
		case Misbehaviour::HalfHandshake:
			bad = RawSocket::connectTo(port);
			if (!bad.isValid() || !bad.sendAll(request.substr(0, request.size() / 2)))
				return ::testing::AssertionFailure() << "half a request not sent";
			break;
		case Misbehaviour::StopsReading:
		{
			bad = RawSocket::connectTo(port);
			bad.setSmallReceiveBuffer();
			if (!bad.isValid() || !bad.sendAll(request) || bad.readUntil("\r\n\r\n", 20s).rfind("HTTP/1.1 101", 0) != 0)
				return ::testing::AssertionFailure() << "no handshake";
			break;
		}
		default:
			if (!openViewer(bad, port, 20s))
				return ::testing::AssertionFailure() << "no handshake";
			if (row.peer == Misbehaviour::Reset)
				bad.reset();
			else if (row.peer == Misbehaviour::GracefulClose)
			{
				bad.sendAll(clientFrameHeader(8, 2) + std::string("\x03\xe8", 2));
				bool closed = false;
				bad.readToEnd(closed, 5s);
				bad.close();
			}
			else
			{
				// The header announces 1 GiB - 1 bytes; 64 MiB of them follow (a server that reads them
				// holds them). The send fails once the server has ended the connection.
				bad.sendAll(clientFrameHeader(row.channel == Channel::Video ? 2 : 1, (std::uint64_t(1) << 30) - 1));
				const std::string chunk(std::size_t(1) << 20, 'x');
				for (int i = 0; i < 64 && bad.sendAll(chunk); ++i)
				{
				}
			}
			break;
		}
		if (row.peer == Misbehaviour::Silent && !bad.isValid())
			return ::testing::AssertionFailure() << "no connection";
		return ::testing::AssertionSuccess();
	}

	/// The first viewer served after `from`, trying again at once after each refusal; the time it
	/// took (a large one when none was served within `giveUp`). A video viewer gets its first
	/// packet too (not timed: the encoder's start).
	std::chrono::milliseconds nextViewerServed(Channel channel, unsigned short port, RawSocket& viewer, std::chrono::steady_clock::time_point from,
		std::chrono::milliseconds giveUp, bool& gotPacket)
	{
		while (std::chrono::steady_clock::now() - from < giveUp)
		{
			std::string rest;
			if (openViewer(viewer, port, 10s, &rest))
			{
				const auto served = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
				gotPacket = channel == Channel::Control || binaryFrameArrives(viewer, rest, std::chrono::steady_clock::now() + 20s);
				return served;
			}
			viewer.close();
			std::this_thread::sleep_for(10ms);
		}
		return giveUp;
	}

	int countLines(const LogCapture& log, Log::Level level, const std::string& fragment)
	{
		int count = 0;
		for (const auto& entry : log.entries())
			count += entry.level == level && entry.message.find(fragment) != std::string::npos;
		return count;
	}

	class LiveStreamingAdmission : public ::testing::TestWithParam<Row>
	{
	};
}

using namespace LiveStreamingAdmissionTests;

TEST_P(LiveStreamingAdmission, TheNextViewerIsServedWithinTheRowsLimitAndNothingIsLeftHeld)
{
	const Row row = GetParam();
	LogCapture log;
	// Two busy loops on two cores, shared with the test's threads and the server's.
	std::optional<BusyCore> busy;
	if (row.busy)
		busy.emplace(2, 2, BusyCore::Spin::Normal);
	ServerWithSource s;
	ASSERT_TRUE(s.start()) << log.dump();
	const unsigned short port = row.channel == Channel::Video ? s.videoPort() : s.controlPort();
	// A first viewer served and gone: what the first admission allocates once is in the baseline.
	{
		RawSocket warm;
		ASSERT_TRUE(servedAt(warm, s.videoPort())) << log.dump();
		warm.close();
		ASSERT_TRUE(waitFor([&] { return !s.algorithm.isCurrentlyStreaming(); }, 20s)) << log.dump();
	}
	const std::size_t descriptors = openDescriptors();
	const std::size_t limit = readLimit(row.channel);
	MemoryPeak peak;
	const std::size_t baseline = memoryInUse();

	RawSocket bad;
	ASSERT_TRUE(misbehave(row, bad, port)) << log.dump();
	const auto done = std::chrono::steady_clock::now();
	RawSocket viewer;
	bool gotPacket = false;
	const std::chrono::milliseconds allowed = slotLimit(row.peer) + 1s;
	const auto served = nextViewerServed(row.channel, port, viewer, done, allowed + 40s, gotPacket);
	EXPECT_LE(served, allowed) << log.dump();
	EXPECT_TRUE(gotPacket) << log.dump();
	const std::size_t highest = peak.stop();
	RecordProperty("servedMs", static_cast<int>(served.count()));
	RecordProperty("memoryGrowthKiB", static_cast<int>((highest - std::min(highest, baseline)) >> 10));
	EXPECT_LE(highest - std::min(highest, baseline), limit + kStreamingAllowance) << "baseline " << baseline << ", peak " << highest;

	switch (row.peer)
	{
	case Misbehaviour::Silent:
	case Misbehaviour::HalfHandshake:
		EXPECT_EQ(countLines(log, Log::Warning, " has not completed its WebSocket handshake within 2000 ms: closing its connection"), 1) << log.dump();
		break;
	case Misbehaviour::OverLimit:
		EXPECT_EQ(countLines(log, Log::Warning, " sent a message over the read limit of " + std::to_string(limit) + " bytes: closing its connection"), 1)
			<< log.dump();
		break;
	default:
		break;
	}
	// Every refusal of the next viewer says why, at the default level; an ordinary departure is no error.
	EXPECT_EQ(countLines(log, Log::Info, " refused: ") + countLines(log, Log::Debug, " refused: "), 0) << log.dump();
	if (row.peer == Misbehaviour::Reset || row.peer == Misbehaviour::GracefulClose)
	{
		for (const auto& entry : log.entries())
			EXPECT_FALSE(entry.level == Log::Error && entry.category == "WebsocketServer") << entry.message;
	}

	bad.close();
	viewer.close();
	EXPECT_TRUE(waitFor([&] { return !s.algorithm.isCurrentlyStreaming(); }, 20s)) << log.dump();
	EXPECT_TRUE(waitFor([&] { return openDescriptors() <= descriptors; }, 15s)) << openDescriptors() << " descriptors open, " << descriptors << " before";
	ASSERT_TRUE(s.finish());
}

namespace LiveStreamingAdmissionTests
{
	std::vector<Row> allRows()
	{
		std::vector<Row> rows;
		for (bool busy : {false, true})
			for (Channel channel : {Channel::Video, Channel::Control})
				for (Misbehaviour peer : {Misbehaviour::Silent, Misbehaviour::HalfHandshake, Misbehaviour::OverLimit, Misbehaviour::StopsReading,
						 Misbehaviour::Reset, Misbehaviour::GracefulClose})
					rows.push_back({channel, peer, busy});
		return rows;
	}
}

INSTANTIATE_TEST_SUITE_P(Rows, LiveStreamingAdmission, ::testing::ValuesIn(allRows()), [](const ::testing::TestParamInfo<Row>& info) {
	return std::string(channelName(info.param.channel)) + peerName(info.param.peer) + (info.param.busy ? "OnBusyCores" : "");
});

// The project's own viewer, refused on the video channel (another viewer is served), holds nothing
// of the server's: its control channel is closed too, and the next viewer's control channel is
// admitted at once. The viewer stays open, not connected.
TEST(LiveStreamingAdmissionNet, AViewerWhoseVideoChannelIsRefusedKeepsNoControlChannel)
{
	LogCapture log;
	RemoteVideoStream viewer;
	ASSERT_TRUE(viewer.openAsync().get());
	ServerWithSource s;
	ASSERT_TRUE(s.start()) << log.dump();
	RawSocket served;
	ASSERT_TRUE(servedAt(served, s.videoPort())) << log.dump();
	// Right after the stream's start, before its rate was measured: the encoder opens at the stream's
	// nominal rate (the simulated source's 30 fps), not at one frame per second.
	EXPECT_TRUE(log.containsFragment("start streaming: Host: 127.0.0.1 | FPS: 30 | ")) << log.dump();

	const auto connecting = std::chrono::steady_clock::now();
	EXPECT_FALSE(viewer.tryConnect("127.0.0.1", s.videoPort(), s.controlPort()));
	const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - connecting).count();
	// The server shut the refused video channel at once: the viewer learns of it then, not at the
	// end of its connect time-out (half of it as the bound: far above what the refusal takes).
	EXPECT_LT(took, RemoteVideoStream::connectTimeoutMs / 2) << log.dump();
	EXPECT_EQ(log.count(Log::Warning, "WebsocketClient", "Server 127.0.0.1:" + std::to_string(s.videoPort()) + " refused the connection: it closed the connection before answering the handshake") +
			log.count(Log::Warning, "WebsocketClient", "Server 127.0.0.1:" + std::to_string(s.videoPort()) + " refused the connection: it reset the connection before answering the handshake"),
		1) << log.dump();
	EXPECT_EQ(viewer.currentState(), Stream::Open);
	EXPECT_FALSE(viewer.hasChannels()) << "neither channel is kept";
	EXPECT_EQ(countLines(log, Log::Warning, " refused: another viewer is being served ("), 1) << log.dump();

	RawSocket control;
	const auto asked = std::chrono::steady_clock::now();
	EXPECT_TRUE(openViewer(control, s.controlPort(), 10s)) << "the control slot is free\n" << log.dump();
	EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
	ASSERT_TRUE(viewer.closeAsync().get());
	ASSERT_TRUE(s.finish());
}

