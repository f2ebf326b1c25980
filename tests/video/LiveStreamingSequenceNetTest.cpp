// The live-streaming server's coded sequences against WebSocket clients in this process: the
// restarts that the control channel asks for.
#include "LiveStreamingTestSupport.h"

#include "network/WebsocketClient.h"

using namespace Quellmar;
using namespace Quellmar::Test;
using namespace std::chrono_literals;

namespace LiveStreamingTests
{
	/// What the in-process clients received; on the heap, shared with their slots.
	struct SequenceClientLog
	{
		std::mutex mutex;
		std::vector<std::int32_t> frameIds;
		std::vector<std::string> replies;   ///< control texts other than the heartbeat
		std::size_t firstIdsAfter(std::size_t index) const
		{
			std::size_t starts = 0;
			for (std::size_t i = index; i < frameIds.size(); ++i)
				starts += frameIds[i] == 0;
			return starts;
		}
	};

	// A control client that asks for a new sequence every 20 ms for 2 s gets one a second at most:
	// each request is taken, dropped as too soon, or found a new sequence pending already, and the
	// codec opens no more often than the requests taken (plus the restarts for packets dropped for
	// a slow client, which a reading client does not cause on an idle machine).
	TEST(LiveStreamingAlgorithmNet, ABurstOfSequenceRequestsRestartsTheEncoderAtMostOnceASecond)
	{
		auto source = makeSource();
		ASSERT_TRUE(source->openAsync().get());
		ASSERT_TRUE(source->startAsync().get());
		LogCapture log(Log::Debug);
		auto serverOnHeap = std::make_unique<Server>(*source);
		Server& s = *serverOnHeap;
		s.algorithm.compute();
		ASSERT_EQ(s.algorithm.status(), 0);

		auto received = std::make_shared<SequenceClientLog>();
		auto video = std::make_unique<Network::WebsocketClient<ByteBuffer>>("127.0.0.1", s.videoPort);
		video->signalMessageReceived.connect([received](std::shared_ptr<const ByteBuffer> message) {
			const auto header = message ? VideoPacketHeader::read(message->view()) : std::nullopt;
			if (!header)
				return;
			std::lock_guard<std::mutex> lock(received->mutex);
			received->frameIds.push_back(header->frameId);
		});
		auto control = std::make_unique<Network::WebsocketClient<std::string>>("127.0.0.1", s.controlPort);
		control->signalMessageReceived.connect([received](std::shared_ptr<const std::string> text) {
			if (!text || *text == "a")
				return;
			std::lock_guard<std::mutex> lock(received->mutex);
			received->replies.push_back(*text);
		});
		ASSERT_TRUE(control->connect(10000));
		ASSERT_TRUE(video->connect(10000));
		const auto packets = [&] {
			std::lock_guard<std::mutex> lock(received->mutex);
			return received->frameIds.size();
		};
		ASSERT_TRUE(waitFor([&] { return packets() >= 5; }, 30s)) << log.dump();
		const int openingsBefore = codecOpenings(log);
		const std::size_t packetsBefore = packets();
		const auto dropBursts = [&] {
			int bursts = 0;
			for (const auto& entry : log.entries())
				bursts += entry.message.find("over its limit of 30 messages: dropped") != std::string::npos;
			return bursts;
		};
		const int dropBurstsBefore = dropBursts();

		const auto burstStart = std::chrono::steady_clock::now();
		for (int i = 0; i < 100; ++i)
		{
			std::this_thread::sleep_until(burstStart + i * 20ms);   // the pace of the burst: 100 in 2 s
			control->sendMessage(block("requestKeyFrame"));
		}
		// The reply to a request sent after the burst: every request of it has been handled.
		control->sendMessage(block("configuration"));
		ASSERT_TRUE(waitFor([&] {
			std::lock_guard<std::mutex> lock(received->mutex);
			return !received->replies.empty();
		}, 30s)) << log.dump();
		const auto burstTime = std::chrono::steady_clock::now() - burstStart;
		const int openings = codecOpenings(log) - openingsBefore;
		const int allowed = 1 + static_cast<int>(burstTime / 1s);   // one a second

		const int taken = log.count(Log::Debug, kStreamingCategory, "A new coded sequence was requested by the viewer");
		const int tooSoon = log.count(Log::Debug, kStreamingCategory, "Request for a new coded sequence dropped: one was taken less than 1 s ago");
		const int pending = log.count(Log::Debug, kStreamingCategory, "Request for a new coded sequence: one is pending already");
		const std::string counts = "taken " + std::to_string(taken) + ", too soon " + std::to_string(tooSoon) + ", pending " + std::to_string(pending) +
			", codec openings " + std::to_string(openings) + " (" + std::to_string(openingsBefore) + " before) within " +
			std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(burstTime).count()) + " ms";
		std::cout << "[          ] " << counts << std::endl;
		EXPECT_EQ(taken + tooSoon + pending, 100) << counts;
		EXPECT_GE(taken, 1) << counts;
		EXPECT_LE(taken, allowed) << counts;
		const int droppedFor = dropBursts() - dropBurstsBefore;
		EXPECT_LE(openings, taken + droppedFor) << counts << "\n" << log.dump();
		EXPECT_LE(openings, allowed + droppedFor) << counts;

		// A request taken begins a new sequence for the client.
		ASSERT_TRUE(waitFor([&] {
			std::lock_guard<std::mutex> lock(received->mutex);
			return received->firstIdsAfter(packetsBefore) >= 1;
		}, 30s)) << counts;

		video.reset();
		control.reset();
		s.algorithm.stopServers();
		ASSERT_TRUE(source->closeAsync().get());
	}
}
